#!/usr/bin/env bash
# Builds and runs the cancellation benchmark of the HTTP client: time from cancelling the
# context to the request's return (target: within 50 ms). Usage: bench/http_cancel/run.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" -j2 --target http_cancel_bench >/dev/null
"$build/bench/http_cancel_bench"
