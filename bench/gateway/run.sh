#!/usr/bin/env bash
# Figures of the daemon's ear for gateway announcements, behind the real gateway daemon in
# network namespaces of its own (needs root): time from the gateway's WAN change and from its
# first announcement to the update request at the fake service, with the release's timing (a
# copy of the test build with 60-s minutes, in <build dir>-release-timing), wake-ups over a
# minute in which nothing is announced, and the daemon's private memory. Takes about a quarter
# of an hour: the spread of up to 10 s needs 60 rounds for a steady median.
# Usage: bench/gateway/run.sh [build dir] [figure function]   (default: build, all figures)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
scripts/apt-install.sh iproute2 util-linux miniupnpd-nftables
. bench/build_env.sh "$build"
timed="$(release_timing_build "$build")"
export OMBRELYTE_TEST_CLIENT="$PWD/$timed/ombrelyte-client-test"
exec python3 bench/gateway/gateway_bench.py "${@:2}"
