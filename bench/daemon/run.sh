#!/usr/bin/env bash
# Daemon figures: wake-ups while waiting, shutdown latency on SIGTERM, CPU while waiting the
# largest interval, and cycles after a wall-clock jump. Takes about three minutes.
# Usage: bench/daemon/run.sh [build dir] [figure function]   (default: build, all figures)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
cmake --build "$build" -j2 --target ombrelyte-client ombrelyte-client-test >/dev/null
if ! ls /usr/lib/*/faketime/libfaketime.so.1 >/dev/null 2>&1; then
  echo "installing faketime for the clock-jump figure" >&2
  apt-get install -y -qq faketime </dev/null >/dev/null 2>&1 || echo "faketime not available" >&2
fi
export OMBRELYTE_CLIENT="$PWD/$build/ombrelyte-client"
export OMBRELYTE_TEST_CLIENT="$PWD/$build/ombrelyte-client-test"
export OMBRELYTE_TEST_UPDATE_PORT="$(sed -n 's/^OMBRELYTE_TEST_UPDATE_PORT:STRING=//p' "$build/CMakeCache.txt")"
exec python3 bench/daemon/daemon_bench.py "${@:2}"
