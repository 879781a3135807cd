#!/usr/bin/env bash
# The fleet model: a million clients on the daemon's own schedule code (core/cycle_schedule)
# and the self-update's timing, on a virtual clock with seeded random sources; per event and
# endpoint the mean, the 1-s and 60-s peaks and how long the disturbance lasts. About four minutes
# on one core; with --sweep also the candidate rules the daemon's were chosen from (3 min more).
# Usage: bench/fleet/run.sh [build dir] [--sweep]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
cmake --build "$build" -j2 --target fleet_bench >/dev/null
exec "$build/bench/fleet_bench" "${@:2}"
