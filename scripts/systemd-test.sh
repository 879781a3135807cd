#!/usr/bin/env bash
# The systemd stage: our real .deb and tarball, built to talk to fake services on the loopback,
# installed and self-updated in Debian 12 containers with systemd as PID 1 (tests/systemd/).
# Installs what it needs (systemd-container, mmdebstrap), builds build-systemd/ (a release
# build whose update-service and download-site addresses are 127.0.0.1 ports) at version V and
# V+1, packs both with scripts/package.sh -t and runs tests/systemd/run.py. Root only. The
# packages trust a throwaway minisign key pair made for this run, whose secret key signs the
# manifests that the cases publish.
#
#   scripts/systemd-test.sh [run.py options, e.g. --cases apt_install,purge --lanes 1]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
[ "$(id -u)" -eq 0 ] || exec sudo "$repo/scripts/systemd-test.sh" "$@"

scripts/apt-install.sh systemd-container mmdebstrap cmake ninja-build dpkg-dev rpm minisign

work=$(mktemp -d)
# Whatever a killed earlier run or this one leaves: containers, their cgroups and processes.
trap 'python3 tests/systemd/run.py --cleanup; rm -rf "$work"' EXIT
python3 tests/systemd/run.py --cleanup

mkdir -m 0700 "$work/keys"
minisign -G -W -p "$work/keys/test.pub" -s "$work/keys/test.key" >/dev/null
export OMBRELYTE_UPDATE_PUBLIC_KEYS
OMBRELYTE_UPDATE_PUBLIC_KEYS=$(sed -n 2p "$work/keys/test.pub")
export OMBRELYTE_TEST_SIGNING_KEY="$work/keys/test.key"

version=$(sed -n 's/^set(OMBRELYTE_VERSION "\([^"]*\)" CACHE .*/\1/p' CMakeLists.txt)
next="${version%.*}.$((${version##*.} + 1))"
build="$repo/build-systemd"
for v in "$version" "$next"; do
  # Only the settings object is rebuilt when the version changes. The ports are the ones
  # tests/systemd/fakes.py serves inside each container.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOMBRELYTE_VERSION="$v" \
    -DOMBRELYTE_UPDATE_SERVICE_URL=https://127.0.0.1:39481 \
    -DOMBRELYTE_DOWNLOAD_SITE_URL=https://127.0.0.1:39482 >/dev/null
  scripts/package.sh -t -o "$work/$v" "$build" >/dev/null
done

# In the background, so that a signal to this script reaches the driver at once (its own
# handlers stop the containers); the EXIT trap then removes whatever is left.
TMPDIR="$work" python3 tests/systemd/run.py --old "$work/$version" --new "$work/$next" "$@" &
driver=$!
trap 'kill -TERM "$driver" 2>/dev/null || true' TERM INT HUP
status=0
wait "$driver" || status=$?
# A signal ends the first wait early; the second waits for the driver's own end.
kill -0 "$driver" 2>/dev/null && { wait "$driver" || status=$?; }
exit "$status"
