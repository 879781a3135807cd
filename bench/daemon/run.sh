#!/usr/bin/env bash
# Daemon figures: wake-ups while waiting, shutdown latency on SIGTERM, CPU while waiting the
# largest interval, cycles after a wall-clock jump, and with the system's trust store (a copy
# with the test CA added, mounted over /etc/ssl/certs in a private mount namespace, so root is
# needed): start-up and first cycle, 1000 cycles of memory and CPU, SIGTERM during a hanging
# request. Takes about four minutes.
# Usage: bench/daemon/run.sh [build dir] [figure function]   (default: build, all figures)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
[ "$(id -u)" -eq 0 ] || { echo "bench/daemon/run.sh needs root (mount namespace)" >&2; exit 1; }
cmake --build "$build" -j2 --target ombrelyte-client ombrelyte-client-test ombrelyte-client-bench-fast >/dev/null
scripts/apt-install.sh openssl ca-certificates util-linux mount
if ! ls /usr/lib/*/faketime/libfaketime.so.1 >/dev/null 2>&1; then
  echo "installing faketime for the clock-jump figure" >&2
  apt-get install -y -qq faketime </dev/null >/dev/null 2>&1 || echo "faketime not available" >&2
fi
export OMBRELYTE_CLIENT="$PWD/$build/ombrelyte-client"
export OMBRELYTE_TEST_CLIENT="$PWD/$build/ombrelyte-client-test"
export OMBRELYTE_FAST_CLIENT="$PWD/$build/ombrelyte-client-bench-fast"
. bench/build_env.sh "$build"
exec unshare --mount --propagation private python3 bench/daemon/daemon_bench.py "${@:2}"
