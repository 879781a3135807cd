"""Self-update end to end: the test build, run as the daemon from a copy of its own, finds a
newer release on the local download site, replaces its executable and ends for a restart."""

import hashlib
import io
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tarfile
import unittest

from daemon_process import DaemonProcess
from fixtures import CycleTestCase
from support import Reply, download_port, install_source, run_client, test_client, version

NEXT_VERSION = os.environ["OMBRELYTE_TEST_NEXT_VERSION"]
NEXT_CLIENT = os.environ["OMBRELYTE_TEST_CLIENT_NEXT"]
MANIFEST_PATH = "/downloads/linux/latest-tarball-amd64.json"
RELEASE_SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts/release-manifests.py"


def tarball(members: dict) -> bytes:
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def ended(pid: str) -> bool:
    """Gone, or a zombie of whoever adopted it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return ") Z " in f.read()
    except FileNotFoundError:
        return True


class SelfUpdateTest(CycleTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.site = self.serve(port=download_port())
        self.bin_dir = self.box.bin_dir
        self.exe = os.path.join(self.bin_dir, "ombrelyte-client")
        shutil.copy2(test_client(), self.exe)
        self.tmpdir = os.path.join(self.tmp, "tmp")
        os.makedirs(self.tmpdir)
        self.marker("tarball")

    def marker(self, word: str) -> None:
        os.makedirs(os.path.dirname(install_source()), exist_ok=True)
        with open(install_source(), "w") as f:
            f.write(word + "\n")
        self.addCleanup(lambda: os.path.exists(install_source()) and os.remove(install_source()))

    def publish(self, package: bytes, sha256: str = "") -> None:
        self.site.on("/pkg.tar.gz", Reply(200, package))
        self.site.on(MANIFEST_PATH, Reply(200, json.dumps({
            "version": NEXT_VERSION, "url": self.site.url("/pkg.tar.gz"),
            "sha256": sha256 or hashlib.sha256(package).hexdigest().upper(),
            "mandatory": False, "notes": ""})))

    def start(self) -> DaemonProcess:
        self.write_config()
        daemon = DaemonProcess(self.exe, {**self.client_env(), "TMPDIR": self.tmpdir})
        self.addCleanup(daemon.kill)
        return daemon

    def worker_lines(self, daemon: DaemonProcess) -> list:
        """The lines from the worker's start on, without those of the update cycles."""
        lines = daemon.lines
        first = next(i for i, line in enumerate(lines) if "App-Update-Worker" in line)
        return [line for line in lines[first:] if "DynDNS" not in line]

    def test_tarball_installation_replaces_the_executable_and_ends_the_daemon(self):
        with open(NEXT_CLIENT, "rb") as f:
            self.publish(tarball({f"ombrelyte-client-{NEXT_VERSION}/README": b"lies mich\n",
                                  f"ombrelyte-client-{NEXT_VERSION}/ombrelyte-client": f.read()}))
        daemon = self.start()
        self.assertEqual(daemon.wait(timeout=30), 0)
        manifest = f"https://127.0.0.1:{download_port()}{MANIFEST_PATH}"
        self.assertEqual(self.worker_lines(daemon), [
            f"INFO App-Update-Worker gestartet (aktuelle Version {version()}, Prüfintervall "
            f"12h0m0s, Manifest {manifest}).",
            f"INFO Neue Version {NEXT_VERSION} verfügbar (aktuell {version()}).",
            f"INFO Update {NEXT_VERSION} wird installiert (tarball).",
            f"INFO Update {NEXT_VERSION} installiert.",
            "INFO Update installiert — Daemon beendet sich, systemd startet die neue Version.",
        ])
        self.assertEqual(daemon.lines[-1],
                         "INFO Update installiert — Daemon beendet sich, systemd startet die "
                         "neue Version.")
        self.assertEqual(os.stat(self.exe).st_mode & 0o777, 0o755)
        self.assertEqual(run_client("version", exe=self.exe).stdout.decode(), NEXT_VERSION + "\n")
        self.assertEqual(os.listdir(self.bin_dir), ["ombrelyte-client"])
        self.assertEqual(os.listdir(self.tmpdir), [])
        ua = {r.header("user-agent") for r in self.site.requests}
        self.assertEqual(ua, {f"DynDnsClient-Linux/{version()}"})

    def test_manifest_of_the_release_script_drives_an_installation(self):
        folder = os.path.join(self.tmp, "dist")
        os.makedirs(folder)
        names = (f"ombrelyte-client_{NEXT_VERSION}_amd64.deb",
                 f"ombrelyte-client-{NEXT_VERSION}-1.x86_64.rpm",
                 f"ombrelyte-client-{NEXT_VERSION}-linux-amd64.tar.gz",
                 f"ombrelyte-client_{NEXT_VERSION}_arm64.deb",
                 f"ombrelyte-client-{NEXT_VERSION}-1.aarch64.rpm",
                 f"ombrelyte-client-{NEXT_VERSION}-linux-arm64.tar.gz")
        with open(NEXT_CLIENT, "rb") as f:
            package = tarball({f"ombrelyte-client-{NEXT_VERSION}/ombrelyte-client": f.read()})
        for name in names:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(package if name.endswith(".tar.gz") else b"not used here")
        base = self.site.url(f"/downloads/linux/{NEXT_VERSION}")
        subprocess.run([str(RELEASE_SCRIPT), "-o", folder, base, *(os.path.join(folder, n) for n in names)],
                       check=True, capture_output=True)
        with open(os.path.join(folder, "latest-tarball-amd64.json"), "rb") as f:
            self.site.on(MANIFEST_PATH, Reply(200, f.read()))
        self.site.on(f"/downloads/linux/{NEXT_VERSION}/{names[2]}", Reply(200, package))

        daemon = self.start()
        self.assertEqual(daemon.wait(timeout=30), 0)
        self.assertIn(f"INFO Update {NEXT_VERSION} installiert.", daemon.lines)
        self.assertEqual(run_client("version", exe=self.exe).stdout.decode(), NEXT_VERSION + "\n")

    def test_digest_mismatch_keeps_the_program_and_the_daemon(self):
        package = tarball({"ombrelyte-client": b"#!/bin/sh\necho kaputt\n"})
        self.publish(package, sha256="00" * 32)
        daemon = self.start()
        actual = hashlib.sha256(package).hexdigest()
        daemon.wait_for_line("ERROR SHA-256 des heruntergeladenen Pakets passt nicht zum Manifest "
                             f"(erwartet {'00' * 32}, erhalten {actual}) — Update abgebrochen.")
        daemon.signal()
        self.assertEqual(daemon.wait(), 0)
        self.assertEqual(daemon.lines[-1], "INFO Beende auf Signal.")
        self.assertEqual(run_client("version", exe=self.exe).stdout.decode(), version() + "\n")
        self.assertEqual(os.listdir(self.bin_dir), ["ombrelyte-client"])
        self.assertEqual(os.listdir(self.tmpdir), [])

    def test_program_replaced_on_disk_is_updated_where_it_was_started(self):
        with open(NEXT_CLIENT, "rb") as f:
            self.publish(tarball({"ombrelyte-client": f.read()}))
        daemon = self.start()
        daemon.wait_for_line("INFO Update-Worker gestartet…")
        # Replaced by hand while it runs, long before the first check two (scaled) minutes on.
        by_hand = os.path.join(self.bin_dir, ".by-hand")
        shutil.copy2(test_client(), by_hand)
        os.rename(by_hand, self.exe)
        self.assertEqual(daemon.wait(timeout=30), 0)
        self.assertIn(f"INFO Update {NEXT_VERSION} installiert.", daemon.lines)
        self.assertEqual(run_client("version", exe=self.exe).stdout.decode(), NEXT_VERSION + "\n")
        self.assertEqual(os.listdir(self.bin_dir), ["ombrelyte-client"])

    def test_package_whose_program_does_not_report_the_version_keeps_the_program(self):
        cases = [
            ("empty", b"", "ombrelyte-client aus dem Tarball nicht startbar: Exec format error"),
            ("other version", b"#!/bin/sh\necho 0.0.1\n",
             f'ombrelyte-client aus dem Tarball meldet Version "0.0.1" statt "{NEXT_VERSION}"'),
        ]
        for name, program, error in cases:
            with self.subTest(name):
                self.publish(tarball({"ombrelyte-client": program}))
                daemon = self.start()
                daemon.wait_for_line(f"ERROR Update-Installation fehlgeschlagen: {error}")
                # The update directory goes right after the line is written.
                self.wait_for(lambda: os.listdir(self.tmpdir) == [])
                daemon.signal()
                self.assertEqual(daemon.wait(), 0)
                self.assertEqual(daemon.lines[-1], "INFO Beende auf Signal.")
                self.assertEqual(run_client("version", exe=self.exe).stdout.decode(),
                                 version() + "\n")
                self.assertEqual(os.listdir(self.bin_dir), ["ombrelyte-client"])

    def test_a_candidate_dies_with_a_killed_daemon_and_the_next_start_removes_it(self):
        pid_file = os.path.join(self.tmp, "candidate")
        # The candidate itself hangs in its version answer, the temporary file's lock held.
        self.publish(tarball({"ombrelyte-client": (
            f"#!/bin/sh\necho $$ > {pid_file}.new\nmv {pid_file}.new {pid_file}\nexec sleep 60\n"
        ).encode()}))
        daemon = self.start()
        self.wait_for(lambda: os.path.exists(pid_file), timeout=30)
        self.assertEqual(len(os.listdir(self.bin_dir)), 2, "the candidate beside the program")
        daemon.signal(signal.SIGKILL)
        daemon.wait()
        with open(pid_file) as f:
            candidate = f.read().strip()
        self.wait_for(lambda: ended(candidate), timeout=5)

        self.site.on(MANIFEST_PATH, Reply(404))
        daemon = self.start()
        daemon.wait_for_line("INFO App-Update-Worker gestartet…")
        self.assertEqual(os.listdir(self.bin_dir), ["ombrelyte-client"])
        self.assertEqual(run_client("version", exe=self.exe).stdout.decode(), version() + "\n")
        daemon.signal()
        self.assertEqual(daemon.wait(), 0)

    def test_stop_during_the_version_check_leaves_the_old_program_and_no_candidate(self):
        pids = os.path.join(self.tmp, "candidate")
        # A candidate that hangs in its version answer, with a child of its own.
        self.publish(tarball({"ombrelyte-client": (
            f"#!/bin/sh\nsleep 60 &\necho $$ $! > {pids}.new\nmv {pids}.new {pids}\nwait\n"
        ).encode()}))
        daemon = self.start()
        self.wait_for(lambda: os.path.exists(pids), timeout=30)
        self.assertEqual(len(os.listdir(self.bin_dir)), 2, "the candidate beside the program")
        daemon.signal()
        self.assertEqual(daemon.wait(), 0)
        self.assertEqual(daemon.lines[-2:], [
            "ERROR Update-Installation fehlgeschlagen: ombrelyte-client aus dem Tarball "
            "(version): mit dem Ende des Daemons abgebrochen",
            "INFO Beende auf Signal.",
        ])
        self.assertEqual(os.listdir(self.bin_dir), ["ombrelyte-client"])
        self.assertEqual(run_client("version", exe=self.exe).stdout.decode(), version() + "\n")
        self.assertEqual(os.listdir(self.tmpdir), [])
        with open(pids) as f:
            for pid in f.read().split():
                self.wait_for(lambda: ended(pid))


if __name__ == "__main__":
    unittest.main()
