#!/usr/bin/env bash
# Figures of one `once` cycle: time against curl making the same two HTTPS requests, peak
# resident memory, and shutdown latency on SIGTERM while the update request hangs. Takes
# about half a minute.
# Usage: bench/once/run.sh [build dir] [figure function]   (default: build, all figures)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
cmake --build "$build" -j2 --target ombrelyte-client-test >/dev/null
for tool in curl:curl time:/usr/bin/time; do
  if ! command -v "${tool#*:}" >/dev/null; then
    echo "installing ${tool%%:*} for the comparison" >&2
    apt-get install -y -qq "${tool%%:*}" </dev/null >/dev/null 2>&1 || echo "${tool%%:*} not available" >&2
  fi
done
export OMBRELYTE_TEST_CLIENT="$PWD/$build/ombrelyte-client-test"
. bench/build_env.sh "$build"
grep -q '^CMAKE_BUILD_TYPE:STRING=\(Release\|RelWithDebInfo\)$' "$build/CMakeCache.txt" ||
  echo "note: $build is not an optimised build" >&2
exec python3 bench/once/once_bench.py "${@:2}"
