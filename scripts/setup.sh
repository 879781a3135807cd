#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12 / Ubuntu) and builds the client into
# build/. Safe to run again; works as root without a terminal.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ pkg-config ninja-build libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
          libarchive-dev libgtest-dev libgmock-dev libcpp-httplib-dev python3 openssl ca-certificates
          dpkg-dev rpm lintian man-db systemd
          # The record check: the DNS library, whose sockets join the daemon's one wait.
          libc-ares-dev
          # The record-check tests: a real authoritative server under a real resolver, and dig.
          knot knot-dnsutils unbound bind9-dnsutils
          # The network-change tests: ip in a network namespace of their own.
          iproute2
          # The router-announcement tests: a real gateway daemon, just its binary (no service).
          miniupnpd-nftables
          # The privacy-address tests: a real router-advertisement daemon, just its binary.
          radvd
          # Release manifests are signed with minisign; the self-update tests sign with it too.
          minisign
          # The naming check: clang-tidy-16 parses C++23 only against libc++.
          clang-tidy-16 libc++-16-dev libc++abi-16-dev
          # The layout check: the one layout of .clang-format.
          clang-format)
scripts/apt-install.sh "${packages[@]}"

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRELYTE_WERROR="$werror" >/dev/null
cmake --build build
