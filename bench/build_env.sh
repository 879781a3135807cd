# Sourced by the benchmarks' run.sh: what the black-box test support reads from a build's
# cache, exported for the build directory given as the first argument.
cache_value() { sed -n "s/^$1:STRING=//p" "$2/CMakeCache.txt"; }
OMBRELYTE_TEST_UPDATE_PORT="$(cache_value OMBRELYTE_TEST_UPDATE_PORT "$1")"
OMBRELYTE_VERSION="$(cache_value OMBRELYTE_VERSION "$1")"
export OMBRELYTE_TEST_UPDATE_PORT OMBRELYTE_VERSION

# The figures of a change-started cycle need the release's timing (its spread is a sixth of the
# build's minute): a copy of the test build with 60-s minutes, beside the given build and on
# its ports. Prints the copy's folder.
release_timing_build() {
  local timed="${1%/}-release-timing"
  cmake -S . -B "$timed" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRELYTE_TEST_SECONDS_PER_MINUTE=60 \
        -DOMBRELYTE_TEST_UPDATE_PORT="$(cache_value OMBRELYTE_TEST_UPDATE_PORT "$1")" \
        -DOMBRELYTE_TEST_DOWNLOAD_PORT="$(cache_value OMBRELYTE_TEST_DOWNLOAD_PORT "$1")" >/dev/null
  cmake --build "$timed" -j2 --target ombrelyte-client-test >/dev/null
  echo "$timed"
}
