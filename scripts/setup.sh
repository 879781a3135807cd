#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12 / Ubuntu) and builds the client into
# build/. Safe to run again; works as root without a terminal.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ pkg-config ninja-build libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libcpp-httplib-dev
          libarchive-dev libgtest-dev libgmock-dev python3 openssl ca-certificates)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRELYTE_WERROR="$werror" >/dev/null
cmake --build build
