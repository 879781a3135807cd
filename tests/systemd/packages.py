"""The packages the cases install and publish, all in one folder that the containers see.

From the loopback build's real packages of version V and V+1 (scripts/systemd-test.sh makes
them) it derives:
- a slow .deb: the V+1 .deb whose preinst first touches PREINST_MARK and then sleeps
  PREINST_SECONDS, so that a stop, a restart or a kill can hit a running dpkg;
- a slow tarball of V+1.1 whose ombrelyte-client is a script that, asked for its version,
  touches CANDIDATE_MARK and sleeps (CANDIDATE_SLEEP) before it answers;
- ombrelyte-probe_1_all.deb, an empty package for "apt still installs".
"""

import glob
import io
import os
import re
import shutil
import subprocess
import tarfile

PREINST_MARK = "/run/ombrelyte-test-preinst"
PREINST_SECONDS = 20
CANDIDATE_MARK = "/run/ombrelyte-test-candidate"
# Longer than the daemon gives a candidate (10 s), distinct enough to look for.
CANDIDATE_SLEEP = "sleep 37"


class Packages:
    def __init__(self, old_dir: str, new_dir: str, out: str):
        self.dir = out
        os.makedirs(out, exist_ok=True)
        for path in glob.glob(os.path.join(old_dir, "*.deb")) + glob.glob(os.path.join(new_dir, "*.deb")) + \
                glob.glob(os.path.join(old_dir, "*.tar.gz")) + glob.glob(os.path.join(new_dir, "*.tar.gz")):
            shutil.copy(path, out)
        self.old_version = self._version(old_dir)
        self.new_version = self._version(new_dir)
        v, n = self.old_version, self.new_version
        self.old_deb = f"ombrelyte-client_{v}_amd64.deb"
        self.new_deb = f"ombrelyte-client_{n}_amd64.deb"
        self.old_tarball = f"ombrelyte-client-{v}-linux-amd64.tar.gz"
        self.new_tarball = f"ombrelyte-client-{n}-linux-amd64.tar.gz"
        self.slow_deb = f"ombrelyte-client_{n}_amd64.slow-preinst.deb"
        self.slow_version = n + ".1"
        self.slow_tarball = f"ombrelyte-client-{self.slow_version}-linux-amd64.slow.tar.gz"
        self.probe_deb = "ombrelyte-probe_1_all.deb"
        self._make_slow_deb()
        self._make_slow_tarball()
        self._make_probe()

    @staticmethod
    def _version(folder: str) -> str:
        (deb,) = glob.glob(os.path.join(folder, "*.deb"))
        return re.match(r"ombrelyte-client_(.*)_amd64\.deb", os.path.basename(deb)).group(1)

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)

    def _build_deb(self, root: str, name: str) -> None:
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, self.path(name)],
                       check=True, capture_output=True)
        shutil.rmtree(root)

    def _make_slow_deb(self) -> None:
        root = self.path("slow-deb")
        shutil.rmtree(root, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-R", self.path(self.new_deb), root], check=True)
        preinst = os.path.join(root, "DEBIAN/preinst")
        text = open(preinst).read()
        text = text.replace("set -e\n", f"set -e\n: >{PREINST_MARK}\nsleep {PREINST_SECONDS}\n", 1)
        open(preinst, "w").write(text)
        self._build_deb(root, self.slow_deb)

    def _make_slow_tarball(self) -> None:
        script = (f'#!/bin/sh\nif [ "$1" = version ]; then : >{CANDIDATE_MARK}; {CANDIDATE_SLEEP}; fi\n'
                  f'echo {self.slow_version}\n').encode()
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w:gz") as tar:
            info = tarfile.TarInfo(f"ombrelyte-client-{self.slow_version}/ombrelyte-client")
            info.size, info.mode = len(script), 0o755
            tar.addfile(info, io.BytesIO(script))
        open(self.path(self.slow_tarball), "wb").write(out.getvalue())

    def _make_probe(self) -> None:
        root = self.path("probe")
        os.makedirs(os.path.join(root, "DEBIAN"), exist_ok=True)
        with open(os.path.join(root, "DEBIAN/control"), "w") as f:
            f.write("Package: ombrelyte-probe\nVersion: 1\nArchitecture: all\n"
                    "Maintainer: Ombrelyte <support@ombrelyte.net>\nDescription: apt still installs\n")
        self._build_deb(root, self.probe_deb)

    def depends(self) -> list:
        """The package names the .deb depends on (first of each alternative)."""
        field = subprocess.run(["dpkg-deb", "-f", self.path(self.old_deb), "Depends"], check=True,
                               capture_output=True, text=True).stdout
        return sorted({re.split(r"[\s(]", alt.split("|")[0].strip())[0] for alt in field.split(",")})
