#!/usr/bin/env bash
# Builds the fuzz targets into build-fuzz/ and runs each for the given number of seconds
# (default 60) from its seed corpus in fuzz/corpus/ (the signature target's seeds are made for
# each run, with a key pair of its own). Fails on the first finding; the input that found it is
# kept in build-fuzz/findings/<target>/.
#   scripts/fuzz.sh [seconds per target] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

scripts/apt-install.sh clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev zlib1g-dev cmake \
  ninja-build pkg-config libcurl4-openssl-dev libc-ares-dev nlohmann-json3-dev libssl-dev libarchive-dev \
  minisign
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build-fuzz

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/*_fuzz.cc; do
    name=$(basename "$source" .cc)
    targets+=("${name%_fuzz}")
  done
fi

# The signature target's key pair, message and signature, made anew for each run so that no key
# is ever kept in the repository; the secret key is gone once it has signed. Its seeds (the
# signature, a cut one, the public key file) go to its scratch corpus.
signature_seeds() {
  local keys=build-fuzz/signature-keys corpus=$1
  rm -rf "$keys"
  mkdir -p "$keys" "$corpus"
  printf '{"version":"0.11.0"}\n' >"$keys/message"
  minisign -G -W -p "$keys/key.pub" -s "$keys/key.sec" >/dev/null
  minisign -S -s "$keys/key.sec" -m "$keys/message" -t "timestamp:1" >/dev/null
  rm "$keys/key.sec"
  cp "$keys/message.minisig" "$corpus/valid.minisig"
  head -c 100 "$keys/message.minisig" >"$corpus/truncated.minisig"
  cp "$keys/key.pub" "$corpus/public-key.minisig"
  export OMBRELYTE_FUZZ_SIGNATURE_DIR=$PWD/$keys
}

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  work=build-fuzz/corpus/$target
  findings=build-fuzz/findings/$target
  mkdir -p "$work" "$findings"
  [ "$target" = signature ] && signature_seeds "$work"
  seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds=("fuzz/corpus/$target")
  echo "== $target: ${seconds}s"
  if ! "build-fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$findings/" "$work" "${seeds[@]}" \
      >"build-fuzz/$target.log" 2>&1; then
    tail -n 60 "build-fuzz/$target.log"
    echo "fuzz target $target found a fault; input kept in $findings/" >&2
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added)|cov: ' "build-fuzz/$target.log" | tail -n 3
done
