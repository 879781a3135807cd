#!/usr/bin/env bash
# Builds and runs every test, then does the same again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
ctest --test-dir build --output-on-failure -j "$jobs"

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBRELYTE_SANITIZE=ON \
      -DOMBRELYTE_WERROR="$werror" >/dev/null
cmake --build build-sanitize
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

# Every fuzz target for a short while from its seeds; any finding fails the run.
scripts/fuzz.sh 20
