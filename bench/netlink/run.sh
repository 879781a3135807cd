#!/usr/bin/env bash
# Figures of the daemon's network watch, in a network namespace of its own (needs root): time
# from `ip addr add` to the update request arriving at the fake service, with the release's
# timing (a copy of the test build with 60-s minutes, in <build dir>-release-timing), and
# wake-ups over a minute in which nothing changes. Takes about six minutes.
# Usage: bench/netlink/run.sh [build dir] [figure function]   (default: build, all figures)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
scripts/apt-install.sh iproute2
. bench/build_env.sh "$build"
timed="$(release_timing_build "$build")"
export OMBRELYTE_TEST_CLIENT="$PWD/$timed/ombrelyte-client-test"
exec python3 bench/netlink/netlink_bench.py "${@:2}"
