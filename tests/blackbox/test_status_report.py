import os
import platform
import time
import unittest

from operator_support import NOBODY
from support import Sandbox, download_port, install_source, test_client, version

KEY = "ombrel_Xq7secretvalue"
UNKNOWN_SYSTEMD = (
    "Dienst: unbekannt — systemd nicht ansprechbar (anderes Init-System, Container oder Aufruf "
    "außerhalb des Systems?)"
)
UNIT = "ombrelyte-client.service"


class StatusReportTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)

    def report(self, *args, **kwargs):
        result = self.box.run("status", *args, **kwargs)
        self.assertEqual(result.code, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        return result.stdout.decode().split("\n")[:-1]

    def stored(self, **fields):
        fields.setdefault("hostname", "home.example.org")
        fields.setdefault("apiKey", KEY)
        self.box.write_config(**fields)

    def test_nothing_there_gives_nine_lines(self):
        os.rmdir(self.box.state_dir)
        lines = self.report("ignored", "--words")
        self.assertEqual(len(lines), 9, lines)
        self.assertEqual(
            lines[:6],
            [
                f"ombrelyte-client {version()}",
                f"Konfiguration: {self.box.config_file}",
                "  (noch nicht konfiguriert — 'sudo ombrelyte-client configure')",
                "Zuletzt gepusht: (noch nichts)",
                "Letzter Zyklus: (kein Daemon-Status gefunden)",
                UNKNOWN_SYSTEMD,
            ],
        )
        self.assertTrue(lines[6].startswith("Self-Update: aus (Installationsweg: "), lines[6])
        # The release build of the test tree trusts no signing keys.
        self.assertEqual(lines[7], "  Schlüssel: keine (OMBRELYTE_UPDATE_PUBLIC_KEYS ist leer)")
        hooks = os.path.join(self.box.config_dir, "hooks.d")
        self.assertEqual(lines[8], f"Hooks: keine ({hooks} fehlt)")
        self.assertFalse(os.path.exists(self.box.state_dir), "status created the state directory")

    def test_full_report_in_local_time_changes_nothing(self):
        self.stored(updateIntervalMinutes=10, enableIpv6=True)
        self.box.write(self.box.ipstate_file, '{"ipv4":"203.0.113.7","ipv6":"2001:db8::1"}')
        self.box.write(
            self.box.status_file,
            '{"state": "ok", "message": "DynDNS unverändert: 203.0.113.7.",'
            ' "lastSuccessAt": "2024-03-07T07:00:00+01:00",'
            ' "updatedAt": "2024-03-07T06:05:09.5Z", "daemonVersion": "0.9.0"}\n',
        )
        self.box.write(
            self.box.record_check_file,
            '{"hostname": "home.example.org", "verdict": "mismatch", "ipv4": "198.51.100.9",'
            ' "ipv6": "2001:db8::1", "checkedAt": "2024-03-07T06:30:00Z"}\n',
        )
        self.box.fake_systemctl(load_state="loaded\n", active="active\n")
        before = self.box.snapshot()
        lines = self.report(env=self.box.env(TZ="XYZ-2"))
        self.assertEqual(
            lines[:14],
            [
                f"ombrelyte-client {version()}",
                f"Konfiguration: {self.box.config_file}",
                "  Hostname:  home.example.org",
                "  API-Key:   ombrel_Xq7s…",
                "  Intervall: 10 min",
                "  IPv4:      an",
                "  IPv6:      an",
                "Zuletzt gepusht: 203.0.113.7 / 2001:db8::1",
                "Letzter Zyklus: [ok] DynDNS unverändert: 203.0.113.7.",
                "  geprüft:  2024-03-07 08:05:09",
                "  Erfolg:   2024-03-07 08:00:00",
                "DNS-Eintrag: [weicht ab] home.example.org zeigt auf 198.51.100.9 / 2001:db8::1,"
                " gepusht: 203.0.113.7 / 2001:db8::1",
                "  geprüft:  2024-03-07 08:30:00",
                f"Dienst: läuft (Log: journalctl -u {UNIT})",
            ],
        )
        self.assertEqual(len(lines), 17, lines)
        self.assertTrue(lines[14].startswith("Self-Update: "))
        self.assertEqual(self.box.snapshot(), before)
        self.assertEqual(
            self.box.systemctl_calls(),
            [["show", "-p", "LoadState", "--value", UNIT], ["is-active", UNIT]],
        )

    def test_configuration_block(self):
        # apiKey, shown mask, the warning line or None
        cases = [
            ("", "(leer)", "API-Key fehlt."),
            ("ombrel_", "(gesetzt)", None),
            ("ombrel_abcd", "(gesetzt)", None),
            ("ombrel_abcde", "ombrel_abcd…", None),
            ("password1234567",  "(gesetzt)",
             "API-Key muss mit 'ombrel_' beginnen — Account-Passwörter werden vom Server "
             "abgelehnt."),
        ]
        for key, mask, warning in cases:
            with self.subTest(key=key):
                self.stored(apiKey=key)
                lines = self.report()
                self.assertEqual(lines[3], f"  API-Key:   {mask}")
                if warning:
                    self.assertEqual(lines[7], f"  ⚠ ungültig: {warning}")
                else:
                    self.assertTrue(lines[7].startswith("Zuletzt gepusht: "), lines)
                if len(key) > 11:
                    self.assertNotIn(key, "\n".join(lines))
        with self.subTest("interval 0"):
            self.stored(updateIntervalMinutes=0, hostname="")
            lines = self.report()
            self.assertEqual(
                lines[2:8],
                [
                    "  Hostname:  ",
                    "  API-Key:   ombrel_Xq7s…",
                    "  Intervall: 0 min",
                    "  IPv4:      an",
                    "  IPv6:      aus",
                    "  ⚠ ungültig: Hostname fehlt.",
                ],
            )
            self.stored(updateIntervalMinutes=0)
            self.assertEqual(
                self.report()[7],
                "  ⚠ ungültig: Update-Intervall muss mindestens 1 Minute(n) betragen.",
            )

    def test_unreadable_configuration_hint_depends_on_the_user(self):
        path = self.box.config_file
        hint = " — Lesen erfordert ggf. root ('sudo ombrelyte-client status')"
        broken = f"  nicht lesbar: Konfigurationsdatei ist leer oder ungültig: {path}"
        cases = [
            ("not JSON, root", "{broken", 0o644, None, broken),
            ("not JSON, other user", "{broken", 0o644, NOBODY, broken + hint),
            ("empty, root", "", 0o644, None, broken),
            (
                "no permission, other user",
                "{}",
                0o600,
                NOBODY,
                f"  nicht lesbar: Konfigurationsdatei nicht lesbar ({path}): open {path}: "
                f"Permission denied{hint}",
            ),
        ]
        for name, text, mode, uid, line in cases:
            with self.subTest(name):
                self.box.write(path, text, mode)
                lines = self.report(uid=uid)
                self.assertEqual(lines[2], line)
                self.assertEqual(lines[3], "Zuletzt gepusht: (noch nichts)")
                self.assertEqual(len(lines), 9, lines)

    def test_last_pushed_addresses(self):
        cases = [
            ('{"ipv6":"2001:db8::1"}', "2001:db8::1"),
            ('{"IPV4":"203.0.113.7","other":1}', "203.0.113.7"),
            ("{}", "(noch nichts)"),
            ("not json", "(noch nichts)"),
        ]
        for text, shown in cases:
            with self.subTest(text=text):
                self.box.write(self.box.ipstate_file, text, 0o600)
                self.assertEqual(self.report()[3], f"Zuletzt gepusht: {shown}")

    def test_daemon_block(self):
        cases = [
            (
                '{"state":"warning","message":"Keine öffentliche Adresse gefunden.",'
                '"updatedAt":"2024-03-07T06:05:09Z"}',
                ["Letzter Zyklus: [warning] Keine öffentliche Adresse gefunden.",
                 "  geprüft:  2024-03-07 06:05:09"],
            ),
            (
                '{"state":"idle","message":""}',
                ["Letzter Zyklus: [idle] ", "  geprüft:  —"],
            ),
            (
                '{"state":"ok","message":"x","updatedAt":"yesterday"}',
                ["Letzter Zyklus: (kein Daemon-Status gefunden)"],
            ),
            ("", ["Letzter Zyklus: (kein Daemon-Status gefunden)"]),
        ]
        for text, block in cases:
            with self.subTest(text=text):
                self.box.write(self.box.status_file, text)
                lines = self.report()
                self.assertEqual(lines[4:4 + len(block)], block)
                self.assertTrue(lines[4 + len(block)].startswith("Dienst: "), lines)

    def test_service_line(self):
        calls_show = ["show", "-p", "LoadState", "--value", UNIT]
        cases = [
            ("not-found\n", "", "", f"nicht installiert (systemd kennt {UNIT} nicht)", 1),
            ("loaded\n", "active\n", "", f"läuft (Log: journalctl -u {UNIT})", 2),
            ("LoadState=loaded\n", "active\n", "", f"läuft (Log: journalctl -u {UNIT})", 2),
            (
                "loaded\n", "inactive\n", "disabled\n",
                f"inactive, Autostart: disabled — starten mit 'sudo systemctl start {UNIT}'", 3,
            ),
            (
                "loaded", "failed", "enabled",
                f"failed, Autostart: enabled — starten mit 'sudo systemctl start {UNIT}'", 3,
            ),
            (
                "loaded\n", "", "",
                f", Autostart:  — starten mit 'sudo systemctl start {UNIT}'", 3,
            ),
            ("", "active\n", "", UNKNOWN_SYSTEMD[len("Dienst: "):], 1),
            (" \n", "active\n", "", UNKNOWN_SYSTEMD[len("Dienst: "):], 1),
        ]
        for load, active, enabled, line, runs in cases:
            with self.subTest(load=load, active=active, enabled=enabled):
                self.box.fake_systemctl(load_state=load, active=active, enabled=enabled)
                lines = self.report()
                self.assertEqual(lines[5], "Dienst: " + line)
                expected = [calls_show, ["is-active", UNIT], ["is-enabled", UNIT]][:runs]
                self.assertEqual(self.box.systemctl_calls(), expected)

    def test_hanging_systemctl_is_given_up_on(self):
        self.box.hanging_systemctl()
        start = time.monotonic()
        lines = self.report(timeout=30)
        took = time.monotonic() - start
        self.assertEqual(lines[5], UNKNOWN_SYSTEMD)
        self.assertEqual(len(lines), 9)
        self.assertLess(took, 10, "status waited too long for systemctl")
        self.assertEqual(len(self.box.systemctl_calls()), 1)

    def test_hooks_block_lists_what_would_run_and_what_is_skipped(self):
        hooks = os.path.join(self.box.config_dir, "hooks.d")
        os.mkdir(hooks, 0o755)
        lines = self.report()
        self.assertEqual(lines[8:], [f"Hooks: keine ({hooks} ist leer)"])
        for name, mode in [("50-heartbeat", 0o755), ("10-wireguard", 0o700),
                           ("50-heartbeat.dpkg-old", 0o755), ("notes", 0o644),
                           ("shared", 0o775), ("foreign", 0o755)]:
            self.box.write(os.path.join(hooks, name), "#!/bin/sh\n", mode)
        os.chown(os.path.join(hooks, "foreign"), NOBODY, NOBODY)
        os.mkfifo(os.path.join(hooks, "fifo"))
        # The same as root and as any other user.
        for uid in (None, NOBODY):
            with self.subTest(uid=uid):
                self.assertEqual(self.report(uid=uid)[8:], [
                    f"Hooks: {hooks}",
                    "  10-wireguard",
                    "  50-heartbeat",
                    "  ⚠ übersprungen: 50-heartbeat.dpkg-old — Name nicht zulässig "
                    "(nur Buchstaben, Ziffern, _ und -)",
                    "  ⚠ übersprungen: fifo — keine reguläre Datei",
                    "  ⚠ übersprungen: foreign — gehört nicht root",
                    "  ⚠ übersprungen: notes — nicht ausführbar",
                    "  ⚠ übersprungen: shared — für Gruppe oder andere beschreibbar",
                ])
        os.chmod(hooks, 0o777)
        self.assertEqual(self.report()[8:],
                         [f"Hooks: keine — {hooks} übersprungen: für Gruppe oder andere beschreibbar"])


@unittest.skipUnless(platform.machine() == "x86_64", "package architecture words are for x86-64")
class SelfUpdateLineTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)
        self.marker = install_source()
        self.saved = None
        if os.path.exists(self.marker):
            with open(self.marker, "rb") as f:
                self.saved = f.read()
        self.addCleanup(self.restore_marker)

    def restore_marker(self):
        if self.saved is None:
            if os.path.exists(self.marker):
                os.remove(self.marker)
        else:
            with open(self.marker, "wb") as f:
                f.write(self.saved)

    def test_self_update_line_follows_the_marker(self):
        site = f"https://127.0.0.1:{download_port()}"
        cases = [
            (" Deb\n", f"aktiv (deb, Manifest {site}/downloads/linux/latest-deb-amd64.json)"),
            ("rpm", f"aktiv (rpm, Manifest {site}/downloads/linux/latest-rpm-x86_64.json)"),
            ("tarball\n",
             f"aktiv (tarball, Manifest {site}/downloads/linux/latest-tarball-amd64.json)"),
            ("debian\n", "aus (Installationsweg: unknown)"),
            (None, "aus (Installationsweg: unknown)"),
        ]
        os.makedirs(os.path.dirname(self.marker), exist_ok=True)
        for marker, line in cases:
            with self.subTest(marker=marker):
                if marker is None:
                    if os.path.exists(self.marker):
                        os.remove(self.marker)
                else:
                    self.box.write(self.marker, marker)
                result = self.box.run("status", exe=test_client())
                self.assertEqual(result.code, 0)
                report = result.stdout.decode().split("\n")
                self.assertEqual(report[-4], "Self-Update: " + line)
                self.assertRegex(report[-3], "^  Schlüssel: [0-9A-F]{16}, [0-9A-F]{16}; letzte "
                                             "Prüfung: noch keine$")


if __name__ == "__main__":
    unittest.main()
