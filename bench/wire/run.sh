#!/usr/bin/env bash
# What the daemon's cycles cost on the wire: per cycle the connections, full and resumed TLS
# handshakes, bytes each way (IP packets on loopback, counted by a packet socket), the
# connections the daemon still holds in the middle of its wait, and its CPU. Unchanged and
# changed cycles, IPv4 and dual-stack, at a 2-minute interval and at the 1-minute one.
# Runs in a network namespace of its own (so only its own packets are counted), hence root.
# Takes about three minutes.
# Usage: bench/wire/run.sh [build dir] [client executable]
#   (default: build, and that build's test client; a second argument measures another
#   test build of the client, e.g. a copy of an older one)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
[ "$(id -u)" -eq 0 ] || { echo "bench/wire/run.sh needs root (network namespace)" >&2; exit 1; }
cmake --build "$build" -j2 --target ombrelyte-client-test >/dev/null
scripts/apt-install.sh openssl iproute2 util-linux
export OMBRELYTE_TEST_CLIENT="${2:-$PWD/$build/ombrelyte-client-test}"
. bench/build_env.sh "$build"
exec unshare --net sh -c 'ip link set lo up && exec python3 bench/wire/wire_bench.py'
