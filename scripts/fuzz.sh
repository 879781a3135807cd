#!/usr/bin/env bash
# Builds the fuzz targets into build-fuzz/ and runs each for the given number of seconds
# (default 60) from its seed corpus in fuzz/corpus/. Fails on the first finding; the input
# that found it is kept in build-fuzz/findings/<target>/.
#   scripts/fuzz.sh [seconds per target] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

scripts/apt-install.sh clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev zlib1g-dev cmake \
  ninja-build pkg-config libcurl4-openssl-dev libc-ares-dev nlohmann-json3-dev libssl-dev libarchive-dev
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build-fuzz

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/*_fuzz.cc; do
    name=$(basename "$source" .cc)
    targets+=("${name%_fuzz}")
  done
fi

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  work=build-fuzz/corpus/$target
  findings=build-fuzz/findings/$target
  mkdir -p "$work" "$findings"
  echo "== $target: ${seconds}s"
  if ! "build-fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$findings/" "$work" "fuzz/corpus/$target" \
      >"build-fuzz/$target.log" 2>&1; then
    tail -n 60 "build-fuzz/$target.log"
    echo "fuzz target $target found a fault; input kept in $findings/" >&2
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added)|cov: ' "build-fuzz/$target.log" | tail -n 3
done
