#!/usr/bin/env python3
"""Writes the three release manifests that installed clients read to find a new version.

    scripts/release-manifests.py <base-url> <deb> <rpm> <tar.gz> [out-dir]

Each package is expected at <base-url>/<its file name>. The version comes from the file names
that scripts/package.sh gives the packages, and all three must agree. out-dir defaults to the
current folder; it receives latest-deb-amd64.json, latest-rpm-x86_64.json and
latest-tarball-amd64.json.
"""

import argparse
import hashlib
import json
import os
import re
import sys
import urllib.parse

# (manifest name, pattern of the package file name) per install source.
PACKAGES = (
    ("latest-deb-amd64.json", re.compile(r"^ombrelyte-client_(?P<version>[0-9][0-9.]*)_amd64\.deb$")),
    ("latest-rpm-x86_64.json",
     re.compile(r"^ombrelyte-client-(?P<version>[0-9][0-9.]*)-[^-]+\.x86_64\.rpm$")),
    ("latest-tarball-amd64.json",
     re.compile(r"^ombrelyte-client-(?P<version>[0-9][0-9.]*)-linux-amd64\.tar\.gz$")),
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
    parser.add_argument("deb")
    parser.add_argument("rpm")
    parser.add_argument("tarball")
    parser.add_argument("out_dir", nargs="?", default=".")
    parser.add_argument("--notes", default="", help="release notes carried in every manifest")
    args = parser.parse_args(argv)

    base = args.base_url.rstrip("/")
    if urllib.parse.urlsplit(base).scheme.lower() != "https" or not urllib.parse.urlsplit(base).netloc:
        parser.error("die Basis-URL muss eine https-Adresse sein (Clients laden nur über https)")

    entries = []
    for (manifest, pattern), path in zip(PACKAGES, (args.deb, args.rpm, args.tarball)):
        name = os.path.basename(path)
        match = pattern.match(name)
        if not match:
            parser.error(f"unerwarteter Paketname: {name} (erwartet wie {pattern.pattern})")
        entries.append((manifest, path, name, match.group("version")))
    versions = {version for _, _, _, version in entries}
    if len(versions) != 1:
        parser.error("die Pakete haben verschiedene Versionen: " + ", ".join(sorted(versions)))

    os.makedirs(args.out_dir, exist_ok=True)
    for manifest, path, name, version in entries:
        url = base + "/" + urllib.parse.quote(name)
        target = os.path.join(args.out_dir, manifest)
        with open(target + ".tmp", "w", encoding="utf-8") as f:
            f.write(manifest_text(version, url, sha256_of(path), args.notes))
        os.replace(target + ".tmp", target)
        print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
