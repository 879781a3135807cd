#!/usr/bin/env bash
# Installs what building for arm64 (cmake/aarch64-linux-gnu.cmake) and running its tests under
# emulation need: the cross compiler, the :arm64 development packages and qemu-user-static.
set -euo pipefail

exec "$(dirname "$0")/apt-install.sh" g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static \
  libcurl4-openssl-dev:arm64 libc-ares-dev:arm64 libssl-dev:arm64 libarchive-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 \
  libcpp-httplib-dev:arm64 nlohmann-json3-dev
