#!/usr/bin/env bash
# Hook figures: with no hooks the system calls a cycle adds (no process, at most one look at
# the hooks directory), with one `cycle` hook the daemon's own CPU per cycle, the cycles' timing
# beside a hook that hangs, and a stop while a hook runs. Root (root-owned hooks, a network
# namespace of its own).
# Takes about three minutes.
# Usage: bench/hooks/run.sh [build dir] [figure function]   (default: build, all figures)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
[ "$(id -u)" -eq 0 ] || { echo "bench/hooks/run.sh needs root (root-owned hooks)" >&2; exit 1; }
cmake --build "$build" -j2 --target ombrelyte-client ombrelyte-client-test >/dev/null
scripts/apt-install.sh openssl strace iproute2 util-linux
export OMBRELYTE_CLIENT="$PWD/$build/ombrelyte-client"
export OMBRELYTE_TEST_CLIENT="$PWD/$build/ombrelyte-client-test"
. bench/build_env.sh "$build"
# A network namespace of its own: the fixed port of the fake update service is nobody else's.
exec unshare --net sh -c 'ip link set lo up && exec python3 bench/hooks/hooks_bench.py "$@"' - "${@:2}"
