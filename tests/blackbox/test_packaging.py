"""The packages built by scripts/package.sh and the manifests of scripts/release-manifests.py.

The release executable of the test build is packed once per run. The .deb goes through a whole
install, upgrade, remove and purge cycle in a throwaway root (its own dpkg database, maintainer
scripts run outside a chroot with DPKG_ROOT set), with a fake systemctl on PATH that records
what the scripts ask of systemd. Nothing is installed into the machine itself.
"""

import hashlib
import io
import json
import os
import pathlib
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
CLIENT = os.environ.get("OMBRELYTE_CLIENT", "")
VERSION = os.environ.get("OMBRELYTE_VERSION", "")
UNIT = "ombrelyte-client.service"
BASE_URL = "https://download.ombrelyte.net/downloads/linux/" + VERSION

_missing = [t for t in ("dpkg-deb", "dpkg", "rpmbuild", "rpm", "rpm2archive") if not shutil.which(t)]
_skip_reason = (
    "packaging tools missing: " + ", ".join(_missing) + " (scripts/setup.sh installs dpkg-dev and rpm)"
    if _missing
    else ""
)

_built = {}


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


def setUpModule():
    if _skip_reason:
        raise unittest.SkipTest(_skip_reason)
    tmp = tempfile.TemporaryDirectory(prefix="ombrelyte-packaging-")
    _built["tmp"] = tmp
    out = pathlib.Path(tmp.name) / "dist"
    # The test build's own directory: its release executable is already built.
    lines = run([str(REPO / "scripts/package.sh"), os.path.dirname(CLIENT), str(out)]).stdout.split()
    _built["deb"], _built["rpm"], _built["tarball"] = (pathlib.Path(p) for p in lines)


def tearDownModule():
    if "tmp" in _built:
        _built["tmp"].cleanup()


def tar_members(data):
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:*") as archive:
        return {m.name.lstrip("./"): (m, archive.extractfile(m).read() if m.isfile() else None)
                for m in archive.getmembers()}


class PackageContentsTest(unittest.TestCase):
    def assert_files(self, members, expected):
        """members: path -> (mode, content or None); expected: path -> (mode, marker or None)."""
        for path, (mode, content) in expected.items():
            with self.subTest(path=path):
                self.assertIn(path, members)
                self.assertEqual(oct(members[path][0]), oct(mode))
                if content is not None:
                    self.assertEqual(members[path][1], content)
        self.assertTrue(members["usr/bin/ombrelyte-client"][1].startswith(b"\x7fELF"))

    def test_deb_control_and_files(self):
        deb = _built["deb"]
        self.assertEqual(deb.name, f"ombrelyte-client_{VERSION}_amd64.deb")
        fields = run(["dpkg-deb", "-f", str(deb), "Package", "Version", "Architecture", "Depends"]).stdout
        self.assertIn("Package: ombrelyte-client\n", fields)
        self.assertIn(f"Version: {VERSION}\n", fields)
        self.assertIn("Architecture: amd64\n", fields)
        self.assertIn("libc6", fields)
        self.assertIn("ca-certificates", fields)

        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True,
                              capture_output=True).stdout
        members = tar_members(data)
        self.assertTrue(all(m.uid == 0 and m.gid == 0 for m, _ in members.values()))
        self.assert_files({k: (m.mode, c) for k, (m, c) in members.items()}, {
            "usr/bin/ombrelyte-client": (0o755, None),
            f"lib/systemd/system/{UNIT}": (0o644, (REPO / "packaging" / UNIT).read_bytes()),
            "usr/share/man/man1/ombrelyte-client.1.gz": (0o644, None),
            "usr/lib/ombrelyte/install-source": (0o644, b"deb\n"),
            "usr/share/doc/ombrelyte-client/copyright": (0o644, None),
        })
        control = run(["dpkg-deb", "-I", str(deb)]).stdout
        for script in ("preinst", "postinst", "prerm", "postrm"):
            self.assertIn(script, control)

    @unittest.skipUnless(shutil.which("lintian"), "lintian not installed")
    def test_deb_has_no_lintian_errors(self):
        result = subprocess.run(["lintian", "--no-tag-display-limit", str(_built["deb"])],
                                capture_output=True, text=True)
        errors = [l for l in result.stdout.splitlines() if l.startswith("E:")]
        self.assertEqual(errors, [], result.stdout)

    def test_rpm_header_files_and_scripts(self):
        rpm = str(_built["rpm"])
        self.assertEqual(run(["rpm", "-qp", "--qf", "%{NAME} %{VERSION} %{ARCH}", rpm]).stdout,
                         f"ombrelyte-client {VERSION} x86_64")
        with open(rpm, "rb") as package:
            archive = subprocess.run(["rpm2archive", "-"], stdin=package, check=True,
                                     capture_output=True).stdout
        members = tar_members(archive)
        self.assert_files({k: (stat.S_IMODE(m.mode), c) for k, (m, c) in members.items()}, {
            "usr/bin/ombrelyte-client": (0o755, None),
            f"usr/lib/systemd/system/{UNIT}": (0o644, (REPO / "packaging" / UNIT).read_bytes()),
            "usr/share/man/man1/ombrelyte-client.1.gz": (0o644, None),
            "usr/lib/ombrelyte/install-source": (0o644, b"rpm\n"),
        })
        owners = run(["rpm", "-qp", "--qf", "[%{FILEUSERNAME}:%{FILEGROUPNAME}\n]", rpm]).stdout
        self.assertEqual(set(owners.split()), {"root:root"})

        # Each scriptlet must at least be valid shell, since it cannot run outside a real system.
        for tag in ("PREIN", "POSTIN", "PREUN", "POSTUN"):
            with self.subTest(scriptlet=tag):
                body = run(["rpm", "-qp", "--qf", "%{" + tag + "}", rpm]).stdout
                self.assertNotIn("(none)", body)
                run(["sh", "-n"], input=body)
        scripts = run(["rpm", "-qp", "--scripts", rpm]).stdout
        for expected in (f"systemctl enable {UNIT}", f"systemctl start {UNIT}",
                         f"systemctl try-restart {UNIT}", 'OMBRELYTE_SELF_UPDATE:-}" != 1',
                         f"systemctl stop {UNIT}", f"systemctl disable {UNIT}", "[ -d /run/systemd/system ]"):
            self.assertIn(expected, scripts)

    def test_man_page_renders_without_warnings(self):
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(_built["deb"])], check=True,
                              capture_output=True).stdout
        page = tar_members(data)["usr/share/man/man1/ombrelyte-client.1.gz"][1]
        with tempfile.NamedTemporaryFile(suffix=".1.gz") as f:
            f.write(page)
            f.flush()
            result = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", f.name], capture_output=True,
                                    text=True, env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
        if result.returncode != 0 and "man" in result.stderr and not result.stdout:
            self.skipTest("man not usable here: " + result.stderr.strip())
        self.assertEqual(result.stderr, "")
        for section in ("BEFEHLE", "OPTIONEN", "DATEIEN", "UMGEBUNG", "EXIT-STATUS", "--api-key-stdin",
                        f"ombrelyte-client {VERSION}"):
            self.assertIn(section, result.stdout)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze not installed")
    def test_unit_passes_systemd_verify(self):
        with tempfile.TemporaryDirectory() as root:
            subprocess.run(["dpkg-deb", "-x", str(_built["deb"]), root], check=True)
            # The targets the unit refers to come from the machine's own unit folder.
            shutil.copytree("/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"),
                            symlinks=True, ignore=shutil.ignore_patterns(UNIT))
            result = subprocess.run(
                ["systemd-analyze", "verify", f"--root={root}", f"/lib/systemd/system/{UNIT}"],
                capture_output=True, text=True,
                env={**os.environ, "MANPATH": os.path.join(root, "usr/share/man")})
        self.assertEqual((result.returncode, result.stderr), (0, ""))


FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$SYSTEMCTL_LOG"
exit "${SYSTEMCTL_EXIT:-0}"
"""


class DebLifecycleTest(unittest.TestCase):
    """dpkg itself, on a root of its own, with the package's real maintainer scripts."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ombrelyte-root-")
        base = pathlib.Path(self.tmp.name)
        self.root = base / "root"
        admin = self.root / "var/lib/dpkg"
        for sub in ("info", "updates", "triggers"):
            (admin / sub).mkdir(parents=True)
        (admin / "status").touch()
        (admin / "available").touch()
        bin_dir = base / "bin"
        bin_dir.mkdir()
        (bin_dir / "systemctl").write_text(FAKE_SYSTEMCTL)
        (bin_dir / "systemctl").chmod(0o755)
        self.log = base / "systemctl.log"
        self.env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "SYSTEMCTL_LOG": str(self.log)}
        self.env.pop("OMBRELYTE_SELF_UPDATE", None)
        self.host_has_package = self.host_knows_package()

    def tearDown(self):
        # The machine's own dpkg database must not have learnt about the package.
        self.assertEqual(self.host_knows_package(), self.host_has_package)
        self.tmp.cleanup()

    def host_knows_package(self):
        return subprocess.run(["dpkg-query", "-W", "ombrelyte-client"], capture_output=True).returncode == 0

    def dpkg(self, *args, **env):
        self.log.write_text("")
        subprocess.run(["dpkg", f"--root={self.root}", "--force-script-chrootless", "--force-depends",
                        f"--log={self.root}/dpkg.log", *args],
                       check=True, capture_output=True, env={**self.env, **env})
        return [line for line in self.log.read_text().splitlines()]

    def systemd_running(self):
        (self.root / "run/systemd/system").mkdir(parents=True, exist_ok=True)

    def test_install_upgrade_remove_purge_with_systemd(self):
        self.systemd_running()
        deb = str(_built["deb"])
        enable = f"--root={self.root} enable {UNIT}"
        disable = f"--root={self.root} disable {UNIT}"
        self.assertEqual(self.dpkg("--install", deb), ["daemon-reload", enable, f"start {UNIT}"])
        self.assertEqual((self.root / "usr/lib/ombrelyte/install-source").read_text(), "deb\n")
        self.assertTrue(os.access(self.root / "usr/bin/ombrelyte-client", os.X_OK))

        self.assertEqual(self.dpkg("--install", deb), ["daemon-reload", f"try-restart {UNIT}"])
        # Inside a self-update the daemon ends by itself; a restart would kill the installer's parent.
        self.assertEqual(self.dpkg("--install", deb, OMBRELYTE_SELF_UPDATE="1"), ["daemon-reload"])

        config = self.root / "etc/ombrelyte/config.json"
        config.parent.mkdir(parents=True)
        config.write_text("{}\n")
        (self.root / "var/lib/ombrelyte/status.json").write_text("{}\n")
        self.assertEqual(self.dpkg("--remove", "ombrelyte-client"), [f"stop {UNIT}", disable, "daemon-reload"])
        self.assertFalse((self.root / "usr/bin/ombrelyte-client").exists())
        self.assertTrue(config.exists())
        self.assertTrue((self.root / "var/lib/ombrelyte/status.json").exists())

        # Back from the kept configuration: enabled and started again like a first installation.
        self.assertEqual(self.dpkg("--install", deb), ["daemon-reload", enable, f"start {UNIT}"])
        self.dpkg("--purge", "ombrelyte-client")
        self.assertFalse((self.root / "etc/ombrelyte").exists())
        self.assertFalse((self.root / "var/lib/ombrelyte").exists())

    def test_without_running_systemd_scripts_succeed_and_only_enable(self):
        deb = str(_built["deb"])
        # systemctl answers every request with failure, as it may in a container.
        self.assertEqual(self.dpkg("--install", deb, SYSTEMCTL_EXIT="1"), [f"--root={self.root} enable {UNIT}"])
        self.assertEqual(self.dpkg("--install", deb, SYSTEMCTL_EXIT="1"), [])
        self.assertEqual(self.dpkg("--purge", "ombrelyte-client", SYSTEMCTL_EXIT="1"),
                         [f"--root={self.root} disable {UNIT}"])

    def test_upgrade_keeps_self_update_switched_off(self):
        deb = str(_built["deb"])
        self.dpkg("--install", deb)
        marker = self.root / "usr/lib/ombrelyte/install-source"
        marker.unlink()
        self.dpkg("--install", deb)
        self.assertFalse(marker.exists())
        self.assertFalse((self.root / "var/lib/ombrelyte/.self-update-off").exists())
        # A new installation after purging starts with the self-update on again.
        self.dpkg("--purge", "ombrelyte-client")
        self.dpkg("--install", deb)
        self.assertEqual(marker.read_text(), "deb\n")


class TarballTest(unittest.TestCase):
    def test_layout_and_install_script(self):
        tarball = _built["tarball"]
        self.assertEqual(tarball.name, f"ombrelyte-client-{VERSION}-linux-amd64.tar.gz")
        members = tar_members(tarball.read_bytes())
        folder = f"ombrelyte-client-{VERSION}"
        # The self-update takes the first regular file named ombrelyte-client.
        first = next(m for m, _ in members.values() if m.isfile() and m.name.endswith("/ombrelyte-client"))
        self.assertEqual((first.name, oct(first.mode)), (f"{folder}/ombrelyte-client", "0o755"))
        self.assertEqual(members[f"{folder}/install-source"][1], b"tarball\n")

        with tempfile.TemporaryDirectory() as tmp:
            run(["tar", "-xzf", str(tarball), "-C", tmp])
            dest = pathlib.Path(tmp) / "dest"
            install = [os.path.join(tmp, folder, "install.sh")]
            run(install, env={**os.environ, "DESTDIR": str(dest)})
            for path, mode in (("usr/bin/ombrelyte-client", 0o755), (f"etc/systemd/system/{UNIT}", 0o644),
                               ("usr/share/man/man1/ombrelyte-client.1.gz", 0o644),
                               ("usr/lib/ombrelyte/install-source", 0o644)):
                self.assertEqual(oct(stat.S_IMODE((dest / path).stat().st_mode)), oct(mode), path)
            self.assertEqual((dest / "usr/lib/ombrelyte/install-source").read_text(), "tarball\n")
            self.assertEqual(run([str(dest / "usr/bin/ombrelyte-client"), "version"]).stdout, VERSION + "\n")

            # The marker the script left is what `status` reads; the test build looks for it
            # at a path of its own, since the release path belongs to the machine.
            marker = pathlib.Path(os.environ["OMBRELYTE_TEST_INSTALL_SOURCE"])
            marker.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(dest / "usr/lib/ombrelyte/install-source", marker)
            try:
                report = run([os.environ["OMBRELYTE_TEST_CLIENT"], "status"],
                             env={**os.environ, "OMBRELYTE_CONFIG_DIR": tmp, "OMBRELYTE_STATE_DIR": tmp})
            finally:
                marker.unlink()
            port = os.environ["OMBRELYTE_TEST_DOWNLOAD_PORT"]
            self.assertIn("Self-Update: aktiv (tarball, Manifest "
                          f"https://127.0.0.1:{port}/downloads/linux/latest-tarball-amd64.json)\n",
                          report.stdout)

            # Run again after the marker was removed: the self-update stays off.
            (dest / "usr/lib/ombrelyte/install-source").unlink()
            run(install, env={**os.environ, "DESTDIR": str(dest)})
            self.assertFalse((dest / "usr/lib/ombrelyte/install-source").exists())


class ReleaseManifestsTest(unittest.TestCase):
    SCRIPT = str(REPO / "scripts/release-manifests.py")

    def test_manifests_name_each_package_with_its_digest(self):
        packages = [str(_built[k]) for k in ("deb", "rpm", "tarball")]
        with tempfile.TemporaryDirectory() as out:
            run([self.SCRIPT, BASE_URL + "/", *packages, out])
            for manifest, package in zip(
                    ("latest-deb-amd64.json", "latest-rpm-x86_64.json", "latest-tarball-amd64.json"), packages):
                with self.subTest(manifest=manifest):
                    record = json.loads(pathlib.Path(out, manifest).read_text())
                    self.assertEqual(record, {
                        "version": VERSION,
                        "url": BASE_URL + "/" + os.path.basename(package),
                        "sha256": hashlib.sha256(pathlib.Path(package).read_bytes()).hexdigest(),
                        "mandatory": False,
                    })
            self.assertEqual(sorted(os.listdir(out)),
                             ["latest-deb-amd64.json", "latest-rpm-x86_64.json", "latest-tarball-amd64.json"])

    def test_refuses_what_no_client_could_install(self):
        packages = [str(_built[k]) for k in ("deb", "rpm", "tarball")]
        other = tempfile.TemporaryDirectory()
        self.addCleanup(other.cleanup)
        newer_rpm = os.path.join(other.name, os.path.basename(packages[1]).replace(VERSION, VERSION + ".1"))
        shutil.copy(packages[1], newer_rpm)
        for name, args in (("http base", ["http://download.ombrelyte.net", *packages]),
                           ("versions differ", [BASE_URL, packages[0], newer_rpm, packages[2]]),
                           ("packages swapped", [BASE_URL, packages[1], packages[0], packages[2]])):
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                result = subprocess.run([self.SCRIPT, *args, out], capture_output=True, text=True)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    unittest.main()
