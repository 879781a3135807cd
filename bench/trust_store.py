"""The system's trust store, as production meets it, with the local test CA added.

The benchmarks run in a private mount namespace of their own (their run.sh starts them under
`unshare --mount`). There a copy of /etc/ssl/certs is mounted over the original: the bundle
gains the test CA at its end and the hashed directory a link to it, so the programs parse or
look up the whole system store and still trust the local servers. The machine's own store is
never touched.
"""

import os
import shutil
import subprocess
import tempfile

SYSTEM_DIR = "/etc/ssl/certs"
BUNDLE = "ca-certificates.crt"


def use_system_store_with(ca_file: str) -> tempfile.TemporaryDirectory:
    """Mounts the copy over SYSTEM_DIR; keep the returned directory for as long as it is used."""
    if not os.path.exists(os.path.join(SYSTEM_DIR, BUNDLE)):
        raise SystemExit(f"{SYSTEM_DIR}/{BUNDLE} missing: the ca-certificates package is needed")
    scratch = tempfile.TemporaryDirectory(prefix="ombrelyte-bench-certs-")
    certs = os.path.join(scratch.name, "certs")
    shutil.copytree(SYSTEM_DIR, certs, symlinks=True)
    with open(ca_file) as f:
        ca = f.read()
    with open(os.path.join(certs, BUNDLE), "a") as f:
        f.write(ca)
    shutil.copy(ca_file, os.path.join(certs, "ombrelyte-bench-ca.pem"))
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca_file],
                                  check=True, capture_output=True, text=True).stdout.strip()
    n = 0
    while os.path.lexists(os.path.join(certs, f"{subject_hash}.{n}")):
        n += 1
    os.symlink("ombrelyte-bench-ca.pem", os.path.join(certs, f"{subject_hash}.{n}"))
    subprocess.run(["mount", "--bind", certs, SYSTEM_DIR], check=True)
    return scratch


def store_size() -> str:
    with open(os.path.join(SYSTEM_DIR, BUNDLE)) as f:
        certificates = f.read().count("BEGIN CERTIFICATE")
    hashed = sum(1 for name in os.listdir(SYSTEM_DIR)
                 if len(name) > 9 and name[8] == "." and name[9:].isdigit())
    return f"{SYSTEM_DIR}: {certificates} certificates in {BUNDLE}, {hashed} hashed names"
