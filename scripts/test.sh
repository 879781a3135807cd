#!/usr/bin/env bash
# Builds and runs every test, checks the naming convention, then runs the tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

# A relative include would reach around the layer include directories that keep each layer
# from seeing the ones above it.
if grep -rn --include='*.h' --include='*.cc' '#include "\.\./' src; then
  echo "Relative include in src/: include through the layer folder instead." >&2
  exit 1
fi

scripts/setup.sh

jobs=$(nproc)
ctest --test-dir build --output-on-failure -j "$jobs"

# The naming convention of .clang-tidy, over every translation unit of src/, tests/ and bench/
# once (an executable's shared sources appear several times in the database); headers are
# checked through the HeaderFilterRegex there. Any finding fails.
python3 -c 'import json
print("\n".join(sorted({e["file"] for e in json.load(open("build/compile_commands.json"))})))' |
  xargs -P "$jobs" -n 4 clang-tidy-16 -p build --quiet \
    --extra-arg=-std=c++2b --extra-arg=-stdlib=libc++

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBRELYTE_SANITIZE=ON \
      -DOMBRELYTE_WERROR="$werror" >/dev/null
cmake --build build-sanitize
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
