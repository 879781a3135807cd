#!/usr/bin/env python3
"""Writes and signs the release manifests that installed clients read to find a new version.

    scripts/release-manifests.py --serial N --secret-key KEY [--days D] [-o out-dir]
                                 [--notes text] <base-url> <package>...
    scripts/release-manifests.py --resign --secret-key KEY [--days D] <manifest>...

The packages are the six that scripts/package.sh builds (deb, rpm and tar.gz, each for amd64
and arm64), in any order; each is known by its file name and expected at <base-url>/<its file
name>. The version comes from the file names, and all six must agree. out-dir defaults to the
current folder; it receives latest-deb-amd64.json, latest-rpm-x86_64.json,
latest-tarball-amd64.json, latest-deb-arm64.json, latest-rpm-aarch64.json and
latest-tarball-arm64.json, each with its signature beside it (<name>.minisig).

The serial is the release manager's: a whole number that no later manifest may go below
(clients refuse a manifest whose serial is lower than that of the release they installed). The
manifests expire D days from now (default 45); a client installs nothing from an expired one.
--resign gives existing manifests a new expiry D days from now and signs them again, without a
new release and with their serial unchanged. Signing runs minisign -S with the secret key file
KEY (it asks for the key's password once).
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse

VERSION = r"(?P<version>[0-9][0-9.]*)"
PRODUCT = "ombrelyte-client"

# (manifest name, pattern of the package file name, source, arch) per install source and
# architecture.
PACKAGES = tuple(
    (f"latest-{source}-{arch}.json", re.compile(pattern.format(v=VERSION, arch=re.escape(arch))),
     source, arch)
    for source, pattern, archs in (
        ("deb", r"^ombrelyte-client_{v}_{arch}\.deb$", ("amd64", "arm64")),
        ("rpm", r"^ombrelyte-client-{v}-[^-]+\.{arch}\.rpm$", ("x86_64", "aarch64")),
        ("tarball", r"^ombrelyte-client-{v}-linux-{arch}\.tar\.gz$", ("amd64", "arm64")),
    )
    for arch in archs
)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def expiry(days):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    return moment.replace(microsecond=0).strftime("%Y-%m-%dT%H:%M:%SZ")


def manifest_text(record):
    return json.dumps(record, indent=2, ensure_ascii=False) + "\n"


def new_manifest(version, url, sha256, notes, source, arch, size, serial, expires):
    # Member order and names as the client reads them; empty notes are left out.
    record = {"version": version, "url": url, "sha256": sha256, "mandatory": False}
    if notes:
        record["notes"] = notes
    record.update(product=PRODUCT, source=source, arch=arch, size=size, serial=serial,
                  expires=expires)
    return record


def write_atomically(path, text):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def sign(paths, secret_key, comment):
    """Signs each file with minisign into <file>.minisig; minisign asks for the password."""
    result = subprocess.run(["minisign", "-S", "-s", secret_key, "-t", comment, "-m", *paths],
                            stdout=subprocess.DEVNULL)
    if result.returncode != 0:
        sys.exit(f"minisign -S ist fehlgeschlagen (Status {result.returncode}); "
                 "die Manifeste sind nicht signiert")


def resign(args, parser):
    records = []
    for path in args.manifests:
        try:
            with open(path, encoding="utf-8") as f:
                record = json.load(f)
        except (OSError, ValueError) as e:
            parser.error(f"{path}: kein lesbares Manifest ({e})")
        if not isinstance(record, dict) or record.get("product") != PRODUCT or \
                not isinstance(record.get("serial"), int):
            parser.error(f"{path}: kein Manifest dieses Produkts mit Seriennummer")
        records.append((path, record))
    expires = expiry(args.days)
    for path, record in records:
        record["expires"] = expires
        write_atomically(path, manifest_text(record))
    sign([path for path, _ in records], args.secret_key, f"{PRODUCT} erneut signiert, gültig bis {expires}")
    for path, _ in records:
        print(path)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("arguments", nargs="+", metavar="argument",
                        help="<base-url> <package>..., or with --resign <manifest>...")
    parser.add_argument("-o", "--out-dir", default=".", help="folder for the manifests")
    parser.add_argument("--notes", default="", help="release notes carried in every manifest")
    parser.add_argument("--serial", type=int, help="the release's serial (whole number, never lowered)")
    parser.add_argument("--days", type=int, default=45, help="days until the manifests expire")
    parser.add_argument("--secret-key", required=True, help="minisign secret key file")
    parser.add_argument("--resign", action="store_true",
                        help="new expiry and signature for existing manifests")
    args = parser.parse_args(argv)
    if args.days < 1:
        parser.error("--days muss mindestens 1 sein")
    if not os.path.isfile(args.secret_key):
        parser.error(f"geheimer Schlüssel nicht gefunden: {args.secret_key}")
    if args.resign:
        args.manifests = args.arguments
        return resign(args, parser)
    if args.serial is None or args.serial < 0:
        parser.error("--serial fehlt (eine ganze Zahl ab 0, nie kleiner als beim letzten Release)")
    if len(args.arguments) < 2:
        parser.error("erwartet: <base-url> <package>...")
    args.base_url, args.packages = args.arguments[0], args.arguments[1:]

    base = args.base_url.rstrip("/")
    if urllib.parse.urlsplit(base).scheme.lower() != "https" or not urllib.parse.urlsplit(base).netloc:
        parser.error("die Basis-URL muss eine https-Adresse sein (Clients laden nur über https)")

    found = {}
    for path in args.packages:
        name = os.path.basename(path)
        matches = [(manifest, m) for manifest, pattern, _, _ in PACKAGES if (m := pattern.match(name))]
        if not matches:
            parser.error(f"unerwarteter Paketname: {name} (erwartet wie "
                         f"{' oder '.join(p.pattern for _, p, _, _ in PACKAGES)})")
        manifest, match = matches[0]
        if manifest in found:
            parser.error(f"zwei Pakete für {manifest}: {found[manifest][1]} und {name}")
        found[manifest] = (path, name, match.group("version"))
    missing = [manifest for manifest, _, _, _ in PACKAGES if manifest not in found]
    if missing:
        parser.error("es fehlen Pakete für " + ", ".join(missing))
    versions = {version for _, _, version in found.values()}
    if len(versions) != 1:
        parser.error("die Pakete haben verschiedene Versionen: " + ", ".join(sorted(versions)))

    os.makedirs(args.out_dir, exist_ok=True)
    expires = expiry(args.days)
    targets = []
    for manifest, _, source, arch in PACKAGES:
        path, name, version = found[manifest]
        url = base + "/" + urllib.parse.quote(name)
        target = os.path.join(args.out_dir, manifest)
        write_atomically(target, manifest_text(new_manifest(
            version, url, sha256_of(path), args.notes, source, arch, os.path.getsize(path),
            args.serial, expires)))
        targets.append(target)
    sign(targets, args.secret_key, f"{PRODUCT} {versions.pop()} Seriennummer {args.serial}, "
                                   f"gültig bis {expires}")
    for target in targets:
        print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
