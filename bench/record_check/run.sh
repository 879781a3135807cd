#!/usr/bin/env bash
# Figures of the record check against a real authoritative server (knot) under a real resolver
# (unbound), in network and mount namespaces of its own (needs root): CPU and memory per check
# over 1000 checks, push to confirmation, the daemon's RssAnon with the check on and its
# wake-ups around one check, and a stop while a query hangs. Takes about two minutes.
# Usage: bench/record_check/run.sh [build dir] [figure function]   (default: build, all figures)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
cmake --build "$build" -j2 --target ombrelyte-client-test-dns record_check_bench >/dev/null
scripts/apt-install.sh iproute2 knot unbound bind9-dnsutils
export OMBRELYTE_TEST_DNS_CLIENT="$PWD/$build/ombrelyte-client-test-dns"
export OMBRELYTE_RECORD_CHECK_BENCH="$PWD/$build/bench/record_check_bench"
# The test build's resolver configuration, which the lab mounts its own over.
export OMBRELYTE_TEST_RESOLV_CONF="$PWD/$build/test-resolv.conf"
. bench/build_env.sh "$build"
exec python3 bench/record_check/record_check_bench.py "${@:2}"
