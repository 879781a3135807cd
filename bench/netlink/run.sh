#!/usr/bin/env bash
# Figures of the daemon's network watch, in a network namespace of its own (needs root): time
# from `ip addr add` to the update request arriving at the fake service, and wake-ups over a
# minute in which nothing changes. Takes about a minute and a half.
# Usage: bench/netlink/run.sh [build dir] [figure function]   (default: build, all figures)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
cmake --build "$build" -j2 --target ombrelyte-client-test >/dev/null
scripts/apt-install.sh iproute2
export OMBRELYTE_TEST_CLIENT="$PWD/$build/ombrelyte-client-test"
. bench/build_env.sh "$build"
exec python3 bench/netlink/netlink_bench.py "${@:2}"
