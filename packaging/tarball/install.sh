#!/bin/sh
# Puts ombrelyte-client from this folder in place. With DESTDIR set, everything goes below
# that folder instead of / and systemd is left alone.
set -eu

here=$(cd "$(dirname "$0")" && pwd)

# scripts/package.sh puts in the processor this folder's program was built for (as uname -m
# names it). A program for another processor would not even start, so nothing is touched.
machine=@MACHINE@
if [ "$(uname -m)" != "$machine" ]; then
  echo "Dieses Paket ist für $machine-Rechner gebaut, dieser Rechner ist $(uname -m)." \
    "Bitte das Paket für diese Architektur verwenden; es wurde nichts installiert." >&2
  exit 1
fi

dest="${DESTDIR:-}"
marker="$dest/usr/lib/ombrelyte/install-source"

# An installation without the marker had its self-update switched off; keep it that way.
keep_off=
if [ -e "$dest/usr/bin/ombrelyte-client" ] && [ ! -e "$marker" ]; then keep_off=1; fi

install -D -m 0755 "$here/ombrelyte-client" "$dest/usr/bin/ombrelyte-client"
install -D -m 0644 "$here/ombrelyte-client.service" "$dest/etc/systemd/system/ombrelyte-client.service"
install -m 0644 "$here/ombrelyte-client@.service" "$dest/etc/systemd/system/ombrelyte-client@.service"
install -D -m 0644 "$here/ombrelyte-client.1.gz" "$dest/usr/share/man/man1/ombrelyte-client.1.gz"
install -d -m 0755 "$dest/usr/share/doc/ombrelyte-client/examples"
install -m 0644 "$here"/examples/* "$dest/usr/share/doc/ombrelyte-client/examples/"
# The hooks the administrator put there stay, and so do the directory's owner and mode.
[ -d "$dest/etc/ombrelyte/hooks.d" ] || install -d -m 0755 "$dest/etc/ombrelyte/hooks.d"
if [ -z "$keep_off" ]; then install -D -m 0644 "$here/install-source" "$marker"; fi

if [ -z "$dest" ] && [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl enable ombrelyte-client.service
  systemctl restart ombrelyte-client.service
  # The instances (ombrelyte-client@NAME) that run move to the new version as well.
  systemctl try-restart 'ombrelyte-client@*.service'
fi
echo "ombrelyte-client installiert. Einrichten mit: sudo ombrelyte-client configure"
