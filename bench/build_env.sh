# Sourced by the benchmarks' run.sh: what the black-box test support reads from a build's
# cache, exported for the build directory given as the first argument.
cache_value() { sed -n "s/^$1:STRING=//p" "$2/CMakeCache.txt"; }
OMBRELYTE_TEST_UPDATE_PORT="$(cache_value OMBRELYTE_TEST_UPDATE_PORT "$1")"
OMBRELYTE_VERSION="$(cache_value OMBRELYTE_VERSION "$1")"
export OMBRELYTE_TEST_UPDATE_PORT OMBRELYTE_VERSION
