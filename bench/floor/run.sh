#!/usr/bin/env bash
# `once --force` of an optimised build against the floor program (floor.c: the same two HTTPS
# requests through libcurl with its defaults), interleaved, both with the system's trust store
# (a copy with the test CA added, mounted over /etc/ssl/certs in a private mount namespace, so
# root is needed). Prints the medians of wall time, CPU time and peak RSS and the ratios per
# pair. Takes about a minute.
# Usage: bench/floor/run.sh [build dir] [pairs]   (default: build-release, 40)
# A build dir that does not exist yet is configured as a Release build.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-release}"
[ "$(id -u)" -eq 0 ] || { echo "bench/floor/run.sh needs root (mount namespace)" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
grep -q '^CMAKE_BUILD_TYPE:STRING=\(Release\|RelWithDebInfo\)$' "$build/CMakeCache.txt" ||
  echo "note: $build is not an optimised build" >&2
cmake --build "$build" -j2 --target ombrelyte-client-test >/dev/null
scripts/apt-install.sh gcc libcurl4-openssl-dev openssl ca-certificates util-linux mount
out="$build/bench/floor"
mkdir -p "$out"
cc -O2 -Wall -Wextra -o "$out/floor" bench/floor/floor.c $(pkg-config --cflags --libs libcurl)
cc -O2 -Wall -Wextra -o "$out/runstat" bench/floor/runstat.c
export OMBRELYTE_TEST_CLIENT="$PWD/$build/ombrelyte-client-test"
. bench/build_env.sh "$build"
exec unshare --mount --propagation private \
  python3 bench/floor/floor_bench.py "$PWD/$out/runstat" "$PWD/$out/floor" "${2:-40}"
