import json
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
        with self.subTest("a pasted URL as host name"):
            self.stored(hostname="https://home.example.org/")
            self.assertEqual(
                self.report()[7],
                "  ⚠ ungültig: Hostname 'https://home.example.org/' ist ungültig: er ist eine URL, "
                "kein Hostname — meinten Sie 'home.example.org'?",
            )

    def test_unreadable_configuration_hint_depends_on_the_user(self):
        path = self.box.config_file
        hint = " — Lesen erfordert ggf. root ('sudo ombrelyte-client status')"
        broken = f"  nicht lesbar: Konfigurationsdatei ist leer oder ungültig: {path}"
        where = ["    JSON-Syntaxfehler in Zeile 1, Spalte 2 (bei 'b')."]
        cases = [
            ("not JSON, root", "{broken\n", 0o644, None, [broken] + where),
            ("not JSON, other user", "{broken\n", 0o644, NOBODY, [broken + hint] + where),
            ("typo", '{\n  "hostname": "h",,\n}\n', 0o644, None,
             [broken, "    JSON-Syntaxfehler in Zeile 2, Spalte 19 (bei ',')."]),
            ("empty, root", "", 0o644, None, [broken, "    Die Datei ist leer."]),
            (
                "no permission, other user",
                "{}",
                0o600,
                NOBODY,
                [f"  nicht lesbar: Konfigurationsdatei nicht lesbar ({path}): open {path}: "
                 f"Permission denied{hint}"],
            ),
        ]
        for name, text, mode, uid, shown in cases:
            with self.subTest(name):
                self.box.write(path, text, mode)
                lines = self.report(uid=uid)
                self.assertEqual(lines[2:2 + len(shown)], shown)
                self.assertEqual(lines[2 + len(shown)], "Zuletzt gepusht: (noch nichts)")
                # A configuration that is there names a host whose record may have been checked.
                self.assertEqual(len(lines), 8 + len(shown) + (mode == 0o600), lines)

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


UNREADABLE = "nicht lesbar — 'sudo ombrelyte-client status'"
STATUS_OK = (
    '{"state": "ok", "message": "DynDNS aktualisiert: 203.0.113.7.",'
    ' "hostname": "home.example.org", "lastIpv4": "203.0.113.7", "lastIpv6": "2001:db8::1",'
    ' "updatedAt": "2024-03-07T06:05:09Z", "lastSuccessAt": "2024-03-07T06:05:09Z",'
    ' "daemonVersion": "0.10.0"}\n'
)
RECORD = (
    '{"hostname": "home.example.org", "verdict": "match", "ipv4": "203.0.113.7",'
    ' "ipv6": "2001:db8::1", "checkedAt": "2024-03-07T06:30:00Z"}\n'
)


class HonestStatusTest(unittest.TestCase):
    """What each user may read is shown; what it may not is said, never taken for nothing."""

    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)

    def installed(self, ipv6=True, status_mode=0o644, record_mode=0o644):
        """The files as the daemon leaves them, with their modes."""
        self.box.write_config(mode=0o600, hostname="home.example.org", apiKey=KEY,
                              enableIpv6=ipv6)
        self.box.write(self.box.ipstate_file, '{"ipv4":"203.0.113.7","ipv6":"2001:db8::1"}',
                       0o600)
        self.box.write(self.box.status_file, STATUS_OK, status_mode)
        self.box.write(self.box.record_check_file, RECORD, record_mode)

    def report(self, *args, uid=None):
        result = self.box.run("status", *args, uid=uid, env=self.box.env(TZ="UTC0"))
        self.assertEqual((result.code, result.stderr), (0, b""))
        return result.stdout.decode()

    def test_a_normal_user_is_shown_what_it_may_read(self):
        pushed_by_daemon = "Zuletzt gepusht: 203.0.113.7 / 2001:db8::1 (laut Daemon-Status)"
        cycle = ["Letzter Zyklus: [ok] DynDNS aktualisiert: 203.0.113.7.",
                 "  geprüft:  2024-03-07 06:05:09", "  Erfolg:   2024-03-07 06:05:09"]
        record = ["DNS-Eintrag: [stimmt] home.example.org zeigt auf 203.0.113.7 / 2001:db8::1",
                  "  geprüft:  2024-03-07 06:30:00"]
        cases = [
            # status file mode, record file mode, the lines after the configuration's
            ("as installed", 0o644, 0o644, [pushed_by_daemon, *cycle, *record]),
            ("status unreadable", 0o600, 0o644,
             [f"Zuletzt gepusht: {UNREADABLE}", f"Letzter Zyklus: {UNREADABLE}", *record]),
            ("record unreadable", 0o644, 0o600,
             [pushed_by_daemon, *cycle, f"DNS-Eintrag: {UNREADABLE}"]),
        ]
        for name, status_mode, record_mode, lines in cases:
            with self.subTest(name):
                self.installed(status_mode=status_mode, record_mode=record_mode)
                shown = self.report(uid=NOBODY).split("\n")
                self.assertTrue(shown[2].startswith("  nicht lesbar: "), shown)
                self.assertEqual(shown[3:3 + len(lines)], lines)
                self.assertTrue(shown[3 + len(lines)].startswith("Dienst: "), shown)
        with self.subTest("root reads the cache itself"):
            self.assertIn("\nZuletzt gepusht: 203.0.113.7 / 2001:db8::1\n", self.report())

    def test_the_dns_block_shows_the_enabled_families_and_a_record_left_behind(self):
        self.installed(ipv6=False)
        self.assertIn(
            "DNS-Eintrag: [stimmt] home.example.org zeigt auf 203.0.113.7\n"
            "  geprüft:  2024-03-07 06:30:00\n"
            "  IPv6 ist aus, der AAAA-Eintrag (2001:db8::1) bleibt aber bestehen, bis er beim "
            "Dienst entfernt wird.\n"
            "Dienst: ",
            self.report(),
        )

    def test_json_holds_the_same_facts_and_a_verdict(self):
        self.installed(ipv6=False)
        self.box.fake_systemctl(load_state="loaded\n", active="active\n")
        text = self.report("ignored", "--json", "--words")
        self.assertTrue(text.endswith("}\n"))
        facts = json.loads(text)
        self.assertEqual(facts["version"], version())
        self.assertEqual(facts["health"], {"verdict": "ok", "reasons": []})
        self.assertEqual(facts["configuration"], {
            "path": self.box.config_file, "file": "read", "state": "ok", "error": None,
            "hostname": "home.example.org", "apiKey": "ombrel_Xq7s…",
            "updateIntervalMinutes": 5, "enableIpv4": True, "enableIpv6": False,
        })
        self.assertEqual(facts["lastPushed"], {"file": "read", "source": "addressCache",
                                               "ipv4": "203.0.113.7", "ipv6": "2001:db8::1"})
        self.assertEqual(facts["lastCycle"]["state"], "ok")
        self.assertEqual(facts["lastCycle"]["updatedAt"], "2024-03-07T06:05:09Z")
        self.assertEqual(facts["dnsRecord"], {
            "file": "read", "hostname": "home.example.org", "verdict": "match",
            "ipv4": "203.0.113.7", "ipv6": None, "error": None,
            "checkedAt": "2024-03-07T06:30:00Z",
            "staleRecords": [{"family": "ipv6", "record": "2001:db8::1"}],
        })
        self.assertEqual(facts["service"], {"unit": UNIT, "systemd": True, "loadState": "loaded",
                                            "activeState": "active", "enabledState": None})
        self.assertEqual(list(facts), ["version", "health", "configuration", "lastPushed",
                                       "lastCycle", "dnsRecord", "service", "selfUpdate",
                                       "hooks"])
        self.assertNotIn(KEY, text)

    def test_json_verdicts(self):
        cases = [
            # name, status file, its mode, systemctl's active state, uid, verdict, reasons
            ("stopped service", STATUS_OK, 0o644, "inactive\n", None, "error",
             ["Dienst läuft nicht (inactive)"]),
            ("a warning cycle",
             '{"state":"warning","message":"Keine öffentliche IP-Adresse ermittelbar."}',
             0o644, "active\n", None, "warning",
             ["Daemon [warning]: Keine öffentliche IP-Adresse ermittelbar."]),
            ("idle", '{"state":"idle","message":"Hostname fehlt."}', 0o644, "active\n", None,
             "error", ["Daemon [idle]: Hostname fehlt."]),
            ("nobody, status readable", STATUS_OK, 0o644, "active\n", NOBODY, "ok", []),
            ("nobody, status unreadable", STATUS_OK, 0o600, "active\n", NOBODY, "unknown",
             ["Daemon-Status nicht lesbar"]),
        ]
        for name, status, mode, active, uid, verdict, reasons in cases:
            with self.subTest(name):
                self.installed()
                self.box.write(self.box.status_file, status, mode)
                self.box.fake_systemctl(load_state="loaded\n", active=active,
                                        enabled="enabled\n")
                health = json.loads(self.report("--json", uid=uid))["health"]
                self.assertEqual(health, {"verdict": verdict, "reasons": reasons})
        with self.subTest("not configured"):
            os.remove(self.box.config_file)
            facts = json.loads(self.report("--json"))
            self.assertEqual(facts["health"]["verdict"], "error")
            self.assertEqual(facts["configuration"]["state"], "missing")
            self.assertIsNone(facts["dnsRecord"])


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
