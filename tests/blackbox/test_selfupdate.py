"""Self-update end to end: the test build, run as the daemon from a copy of its own, finds a
newer release on the local download site, replaces its executable and ends for a restart; and
refuses every manifest that our key did not sign, or that goes back, is stale or is another
installation's, without running anything from it. Signatures are made with minisign itself."""

import datetime
import hashlib
import io
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tarfile
import tempfile
import unittest

from daemon_process import DaemonProcess
from fixtures import CycleTestCase
from support import (Reply, download_port, install_source, minisign, run_client, test_client,
                     test_keys_dir, version)

NEXT_VERSION = os.environ["OMBRELYTE_TEST_NEXT_VERSION"]
NEXT_CLIENT = os.environ["OMBRELYTE_TEST_CLIENT_NEXT"]
MANIFEST_PATH = "/downloads/linux/latest-tarball-amd64.json"
RELEASE_SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts/release-manifests.py"
# The test builds trust the current and the next key of this folder.
KEYS = pathlib.Path(test_keys_dir())
CURRENT_KEY = KEYS / "current.key"
NEXT_KEY = KEYS / "next.key"
# Not served: the manifest's signature is missing.
UNSIGNED = object()


def key_id(public_key_file: pathlib.Path) -> str:
    """The id that minisign writes into the .pub file's comment."""
    return public_key_file.read_text().split("\n")[0].rsplit(" ", 1)[1]


def sign(data: bytes, key: pathlib.Path = CURRENT_KEY, *options: str) -> bytes:
    return minisign(data, str(key), *options)


def in_days(days: int) -> str:
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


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

    def record(self, package: bytes, **members) -> dict:
        """A complete manifest of the package for this installation; members replace or, when
        None, remove its members."""
        record = {"version": NEXT_VERSION, "url": self.site.url("/pkg.tar.gz"),
                  "sha256": hashlib.sha256(package).hexdigest().upper(), "mandatory": False,
                  "notes": "", "product": "ombrelyte-client", "source": "tarball", "arch": "amd64",
                  "size": len(package), "serial": 1, "expires": in_days(30)}
        record.update(members)
        return {name: value for name, value in record.items() if value is not None}

    def publish(self, package: bytes, body: bytes = b"", signature=None, **members) -> bytes:
        """Serves the package and its manifest (body, or the record with members), signed by
        the current key unless signature is given; returns the manifest's bytes."""
        body = body or json.dumps(self.record(package, **members)).encode()
        self.site.on("/pkg.tar.gz", Reply(200, package))
        self.site.on(MANIFEST_PATH, Reply(200, body))
        if signature is UNSIGNED:
            self.site.on(MANIFEST_PATH + ".minisig", Reply(404))
        else:
            self.site.on(MANIFEST_PATH + ".minisig",
                         Reply(200, sign(body) if signature is None else signature))
        return body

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
        subprocess.run([str(RELEASE_SCRIPT), "--serial", "7", "--secret-key", str(CURRENT_KEY),
                        "-o", folder, base, *(os.path.join(folder, n) for n in names)],
                       check=True, capture_output=True)
        with open(os.path.join(folder, "latest-tarball-amd64.json"), "rb") as f:
            self.site.on(MANIFEST_PATH, Reply(200, f.read()))
        with open(os.path.join(folder, "latest-tarball-amd64.json.minisig"), "rb") as f:
            self.site.on(MANIFEST_PATH + ".minisig", Reply(200, f.read()))
        self.site.on(f"/downloads/linux/{NEXT_VERSION}/{names[2]}", Reply(200, package))

        daemon = self.start()
        self.assertEqual(daemon.wait(timeout=30), 0)
        self.assertIn(f"INFO Update {NEXT_VERSION} installiert.", daemon.lines)
        self.assertEqual(run_client("version", exe=self.exe).stdout.decode(), NEXT_VERSION + "\n")
        self.assertEqual(json.loads(self.read_state("update-release.json")),
                         {"serial": 7, "version": NEXT_VERSION})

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


class SignedManifestTest(SelfUpdateTest):
    """Every manifest below names a candidate that would install itself (it reports the right
    version) and leaves a trace whenever anything runs it."""

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        cls.keys = tempfile.mkdtemp(prefix="ombrelyte-keys-")
        cls.stranger = pathlib.Path(cls.keys) / "stranger.key"
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(cls.keys, "stranger.pub"),
                        "-s", str(cls.stranger)], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls) -> None:
        shutil.rmtree(cls.keys, ignore_errors=True)
        super().tearDownClass()

    def setUp(self) -> None:
        super().setUp()
        self.ran = os.path.join(self.tmp, "candidate-ran")
        self.package = tarball({"ombrelyte-client": (
            f"#!/bin/sh\necho ran >> {self.ran}\necho {NEXT_VERSION}\n").encode()})

    def check(self, line: str, state: str = "") -> list:
        """Runs the daemon up to its first check, which must log exactly one WARN or ERROR
        line, beginning with line (none when line is empty), and install nothing; returns the
        daemon's lines."""
        for name in ("update-check.json", "update-release.json"):
            if os.path.exists(self.state_file(name)):
                os.remove(self.state_file(name))
        if state:
            with open(self.state_file("update-release.json"), "w") as f:
                f.write(state)
        daemon = self.start()
        # Each check ends with its record for the status report.
        self.wait_for(lambda: self.read_state("update-check.json") is not None, timeout=30)
        daemon.signal()
        self.assertEqual(daemon.wait(), 0)
        complaints = [l for l in self.worker_lines(daemon) if l.startswith(("WARN", "ERROR"))]
        if line:
            self.assertEqual(len(complaints), 1, complaints)
            self.assertTrue(complaints[0].startswith(line), complaints[0])
        else:
            self.assertEqual(complaints, [])
        self.assertFalse(any(l.startswith("INFO Update ") and " wird installiert (" in l
                             for l in daemon.lines), daemon.lines)
        self.assertFalse(os.path.exists(self.ran), "the candidate was run")
        self.assertEqual(run_client("version", exe=self.exe).stdout.decode(), version() + "\n")
        self.assertEqual(os.listdir(self.bin_dir), ["ombrelyte-client"])
        self.assertEqual(self.read_state("update-release.json"), state or None)
        return daemon.lines

    def package_requests(self) -> int:
        return sum(r.path == "/pkg.tar.gz" for r in self.site.requests)

    def test_an_unsigned_manifest_with_a_matching_digest_installs_nothing(self):
        self.publish(self.package, signature=UNSIGNED)
        manifest = self.site.url(MANIFEST_PATH)
        self.check(f"ERROR Update-Manifest abgelehnt: keine Signatur ({manifest}.minisig lieferte "
                   f"HTTP 404) — {manifest} — nichts wird installiert.")
        self.assertEqual(self.package_requests(), 0)
        # status names the keys it trusts and why the last manifest was refused.
        report = self.run_client("status", exe=test_client()).stdout.decode().split("\n")
        at = report.index(next(l for l in report if l.startswith("Self-Update: ")))
        ids = f"{key_id(KEYS / 'current.pub')}, {key_id(KEYS / 'next.pub')}"
        self.assertRegex(report[at + 1],
                         rf"^  Schlüssel: {ids}; letzte Prüfung: \d{{4}}-\d\d-\d\d "
                         rf"\d\d:\d\d:\d\d — abgelehnt: keine Signatur \(")

    def test_signatures_that_are_not_ours_or_not_whole_are_refused(self):
        body = json.dumps(self.record(self.package)).encode()
        good = sign(body)
        lines = good.split(b"\n")
        flipped = bytearray(lines[1])
        flipped[40] = ord("A") if flipped[40] != ord("A") else ord("B")
        refused = "ERROR Update-Manifest abgelehnt: "
        cases = [
            ("unknown key", body, sign(body, self.stranger),
             refused + "Signatur von einem unbekannten Schlüssel ("),
            ("manifest byte flipped", body.replace(b'"serial": 1', b'"serial": 2'), good,
             refused + "Signatur passt nicht zum Manifest"),
            ("signature byte flipped", body, b"\n".join([lines[0], bytes(flipped), *lines[2:]]),
             refused + "Signatur passt nicht zum Manifest"),
            ("trusted comment altered", body, b"\n".join([lines[0], lines[1], lines[2] + b"x",
                                                          *lines[3:]]),
             refused + "Signatur des vertrauenswürdigen Kommentars ungültig"),
            ("legacy", body, sign(body, CURRENT_KEY, "-l"),
             refused + 'Signaturverfahren "Ed" wird nicht angenommen'),
            ("truncated", body, good[:len(good) - 20], refused + "Signaturdatei: Zeile 4 "),
            ("extended", body, good + b"\n", refused + "Signaturdatei hat Daten nach der vierten"),
            ("empty", body, b"", refused + "Signaturdatei beginnt nicht mit"),
            ("oversized", body, sign(body, CURRENT_KEY, "-t", "k" * 1024),
             refused + "Signaturdatei größer als 1 KiB"),
            ("a public key, no signature", body, (KEYS / "current.pub").read_bytes(),
             refused + "Signaturdatei: Zeile 2 ist keine minisign-Signatur"),
        ]
        for name, served, signature, line in cases:
            with self.subTest(name):
                self.publish(self.package, body=served, signature=signature)
                self.check(line)
                self.assertEqual(self.package_requests(), 0)

    def test_manifests_that_go_back_or_belong_elsewhere_are_refused(self):
        foreign = 'ERROR Update-Manifest gilt nicht für diese Installation ('
        replayed = json.dumps({"serial": 5, "version": "9.0.0"})
        cases = [
            ("expired", {"expires": in_days(-1)}, "", "WARN Update-Manifest ist seit "),
            ("serial below the installed one", {"serial": 4}, json.dumps(
                {"serial": 5, "version": version()}),
             "WARN Update-Manifest ist älter als das zuletzt installierte (Seriennummer 4 statt "
             "mindestens 5)"),
            ("version below the installed one", {"serial": 5}, replayed,
             f"WARN Update-Manifest nennt Version {NEXT_VERSION}, älter als die zuletzt "
             "installierte 9.0.0"),
            ("version of the running program", {"version": version()}, "", ""),
            ("source of another installation", {"source": "deb"}, "",
             foreign + '"ombrelyte-client", "deb", "amd64" statt'),
            ("arch of another installation", {"arch": "arm64"}, "",
             foreign + '"ombrelyte-client", "tarball", "arm64" statt'),
        ] + [
            (f"{member} missing", {member: None}, "",
             f"WARN Update-Manifest unvollständig oder leer: {self.site.url(MANIFEST_PATH)} "
             f'(es fehlt "{member}")')
            for member in ("version", "url", "sha256", "product", "source", "arch", "size",
                           "serial", "expires")
        ]
        for name, members, state, line in cases:
            with self.subTest(name):
                self.publish(self.package, **members)
                self.check(line, state)
                self.assertEqual(self.package_requests(), 0)

    def test_a_package_of_another_size_or_digest_is_never_run(self):
        size = len(self.package)
        actual = hashlib.sha256(self.package).hexdigest()
        cases = [
            ("one byte more", {"size": size + 1},
             f"ERROR Update-Paket hat {size} Bytes statt der im Manifest genannten {size + 1} "
             "— Update abgebrochen."),
            ("one byte less", {"size": size - 1},
             f"ERROR Update-Paket hat mehr als {size - 1} Bytes statt der im Manifest genannten "
             f"{size - 1} — Update abgebrochen."),
            ("digest", {"sha256": "00" * 32},
             f"ERROR SHA-256 des heruntergeladenen Pakets passt nicht zum Manifest (erwartet "
             f"{'00' * 32}, erhalten {actual}) — Update abgebrochen."),
        ]
        for name, members, line in cases:
            with self.subTest(name):
                self.publish(self.package, **members)
                self.check(line)

    def test_a_release_signed_by_the_next_key_is_installed(self):
        with open(NEXT_CLIENT, "rb") as f:
            package = tarball({"ombrelyte-client": f.read()})
        body = json.dumps(self.record(package, serial=3)).encode()
        self.publish(package, body=body, signature=sign(body, NEXT_KEY))
        daemon = self.start()
        self.assertEqual(daemon.wait(timeout=30), 0)
        self.assertIn(f"INFO Update {NEXT_VERSION} installiert.", daemon.lines)
        self.assertEqual(run_client("version", exe=self.exe).stdout.decode(), NEXT_VERSION + "\n")
        self.assertEqual(json.loads(self.read_state("update-release.json")),
                         {"serial": 3, "version": NEXT_VERSION})


if __name__ == "__main__":
    unittest.main()
