#!/usr/bin/env python3
"""Writes the release manifests that installed clients read to find a new version.

    scripts/release-manifests.py [-o out-dir] [--notes text] <base-url> <package>...

The packages are the six that scripts/package.sh builds (deb, rpm and tar.gz, each for amd64
and arm64), in any order; each is known by its file name and expected at <base-url>/<its file
name>. The version comes from the file names, and all six must agree. out-dir defaults to the
current folder; it receives latest-deb-amd64.json, latest-rpm-x86_64.json,
latest-tarball-amd64.json, latest-deb-arm64.json, latest-rpm-aarch64.json and
latest-tarball-arm64.json.
"""

import argparse
import hashlib
import json
import os
import re
import sys
import urllib.parse

VERSION = r"(?P<version>[0-9][0-9.]*)"

# (manifest name, pattern of the package file name) per install source and architecture.
PACKAGES = tuple(
    (f"latest-{source}-{arch}.json", re.compile(pattern.format(v=VERSION, arch=re.escape(arch))))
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


def manifest_text(version, url, sha256, notes):
    # Member order and names as the client reads them; empty notes are left out.
    record = {"version": version, "url": url, "sha256": sha256, "mandatory": False}
    if notes:
        record["notes"] = notes
    return json.dumps(record, indent=2, ensure_ascii=False) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("base_url", help="https address of the folder that will hold the packages")
    parser.add_argument("packages", nargs="+", metavar="package")
    parser.add_argument("-o", "--out-dir", default=".", help="folder for the manifests")
    parser.add_argument("--notes", default="", help="release notes carried in every manifest")
    args = parser.parse_args(argv)

    base = args.base_url.rstrip("/")
    if urllib.parse.urlsplit(base).scheme.lower() != "https" or not urllib.parse.urlsplit(base).netloc:
        parser.error("die Basis-URL muss eine https-Adresse sein (Clients laden nur über https)")

    found = {}
    for path in args.packages:
        name = os.path.basename(path)
        matches = [(manifest, m) for manifest, pattern in PACKAGES if (m := pattern.match(name))]
        if not matches:
            parser.error(f"unerwarteter Paketname: {name} (erwartet wie "
                         f"{' oder '.join(p.pattern for _, p in PACKAGES)})")
        manifest, match = matches[0]
        if manifest in found:
            parser.error(f"zwei Pakete für {manifest}: {found[manifest][1]} und {name}")
        found[manifest] = (path, name, match.group("version"))
    missing = [manifest for manifest, _ in PACKAGES if manifest not in found]
    if missing:
        parser.error("es fehlen Pakete für " + ", ".join(missing))
    versions = {version for _, _, version in found.values()}
    if len(versions) != 1:
        parser.error("die Pakete haben verschiedene Versionen: " + ", ".join(sorted(versions)))

    os.makedirs(args.out_dir, exist_ok=True)
    for manifest, _ in PACKAGES:
        path, name, version = found[manifest]
        url = base + "/" + urllib.parse.quote(name)
        target = os.path.join(args.out_dir, manifest)
        with open(target + ".tmp", "w", encoding="utf-8") as f:
            f.write(manifest_text(version, url, sha256_of(path), args.notes))
        os.replace(target + ".tmp", target)
        print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
