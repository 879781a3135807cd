#!/usr/bin/env bash
# Builds and runs every test and checks the naming convention; then builds the release, runs
# the tests again under AddressSanitizer and UndefinedBehaviorSanitizer, fuzzes every parser
# briefly, builds for arm64 and runs that build's tests under emulation, and last puts our
# packages under a real systemd.
#   scripts/test.sh          everything
#   scripts/test.sh quick    the inner loop: build, tests and naming check only
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
case "$mode" in
  all | quick) ;;
  *) echo "usage: scripts/test.sh [quick]" >&2; exit 64 ;;
esac

# A relative include would reach around the layer include directories that keep each layer
# from seeing the ones above it.
if grep -rn --include='*.h' --include='*.cc' '#include "\.\./' src; then
  echo "Relative include in src/: include through the layer folder instead." >&2
  exit 1
fi

scripts/setup.sh

# One layout, .clang-format's, for every C++ file.
find src tests bench fuzz \( -name '*.h' -o -name '*.cc' \) -print0 |
  xargs -0 clang-format --dry-run -Werror
# A GoogleTest suite is named for what it tests and ends in Test, so that a test's name says
# where it lives and one pattern (-R 'Test\.') finds every unit test.
if grep -rnE '^\s*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(' tests bench fuzz |
    grep -vE '\(\s*[A-Za-z0-9_]*Test\s*,'; then
  echo "Test suite names above: end them in Test." >&2
  exit 1
fi

jobs=$(nproc)
ctest --test-dir build --output-on-failure -j "$jobs"

# The naming convention of .clang-tidy, over every translation unit of src/, tests/ and bench/
# once (an executable's shared sources appear several times in the database); headers are
# checked through the HeaderFilterRegex there. Any finding fails.
python3 -c 'import json
print("\n".join(sorted({e["file"] for e in json.load(open("build/compile_commands.json"))})))' |
  xargs -P "$jobs" -n 4 clang-tidy-16 -p build --quiet \
    --extra-arg=-std=c++2b --extra-arg=-stdlib=libc++
# What that check cannot see: borrowed Go forms. A record is encoded and decoded
# (encodeJson, decodeJson), defaults are defaultX(), and a type is made by its constructor.
if grep -rnE --include='*.h' --include='*.cc' '\b(new[A-Z][A-Za-z0-9]*|[a-z]*[mM]arshal[A-Za-z]*)\(' \
    src tests bench fuzz; then
  echo "Go forms above: encode/decode, defaultX() or a constructor instead." >&2
  exit 1
fi

# The inner loop ends here; every stage below is for the whole run only.
[ "$mode" = quick ] && exit 0

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

# The release build as scripts/package.sh packs it: -O3 meets warnings the other builds do not.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DOMBRELYTE_WERROR="$werror" >/dev/null
cmake --build build-release

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBRELYTE_SANITIZE=ON \
      -DOMBRELYTE_WERROR="$werror" >/dev/null
cmake --build build-sanitize
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

# Every fuzz target for a short while from its seeds; any finding fails the run.
scripts/fuzz.sh 20

# arm64: the cross build with its tests under user-mode emulation (qemu-user-static), then its
# packages. Left out there are the tests labelled no-arm64 (tests/CMakeLists.txt says why).
scripts/apt-install-arm64.sh
cmake -S . -B build-arm64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DOMBRELYTE_WERROR="$werror" >/dev/null
cmake --build build-arm64
ctest --test-dir build-arm64 --output-on-failure -j "$jobs" -LE no-arm64
OMBRELYTE_ARM64_BUILD="$PWD/build-arm64" ctest --test-dir build --output-on-failure -R '^blackbox_test_packaging$'

# Our real packages under a real systemd (Debian 12 containers): tests/systemd/.
scripts/systemd-test.sh
