#!/usr/bin/env bash
# CPU per release-manifest signature check (target ≤ 1 ms): a manifest of the release
# script's form, padded to the 64 KiB that a client reads at most, signed with minisign by the
# build's throwaway test key. Takes a few seconds.
# Usage: bench/signature/run.sh [build dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
cmake --build "$build" -j2 --target signature_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/manifest.json" <<'PY'
import json, sys
record = {"version": "0.11.0", "url": "https://download.ombrelyte.net/downloads/linux/0.11.0/"
          "ombrelyte-client_0.11.0_amd64.deb", "sha256": "ab" * 32, "mandatory": False,
          "product": "ombrelyte-client", "source": "deb", "arch": "amd64", "size": 4200000,
          "serial": 2026121801, "expires": "2027-02-01T00:00:00Z"}
text = json.dumps(record, indent=2)
record["notes"] = "n" * (65536 - len(text) - 20)
open(sys.argv[1], "w").write(json.dumps(record, indent=2)[:65536])
PY
minisign -S -s "$build/test-keys/current.key" -m "$work/manifest.json" >/dev/null
"$build/bench/signature_bench" "$work/manifest.json" "$work/manifest.json.minisig" \
  "$build/test-keys/current.pub"
