#!/usr/bin/env bash
# Figures of the daemon's ear for gateway announcements, behind the real gateway daemon in
# network namespaces of its own (needs root): time from the gateway's WAN change to the update
# request at the fake service, wake-ups over a minute in which nothing is announced, and the
# daemon's private memory. Takes about two minutes.
# Usage: bench/gateway/run.sh [build dir] [figure function]   (default: build, all figures)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
cmake --build "$build" -j2 --target ombrelyte-client-test >/dev/null
scripts/apt-install.sh iproute2 util-linux miniupnpd-nftables
export OMBRELYTE_TEST_CLIENT="$PWD/$build/ombrelyte-client-test"
. bench/build_env.sh "$build"
exec python3 bench/gateway/gateway_bench.py "${@:2}"
