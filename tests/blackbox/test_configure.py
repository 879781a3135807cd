import os
import re
import unittest

from fixtures import CycleTestCase
from operator_support import NOBODY, USAGE_LINE
from support import Reply, Sandbox, test_client

KEY = "ombrel_Xq7secretvalue"
NEW_KEY = "ombrel_Zz9othersecret"


def summary(path, host, interval, ipv4, ipv6):
    return (
        f"Konfiguration gespeichert: {path}\n"
        f"  Hostname:  {host}\n"
        f"  Intervall: {interval} min\n"
        f"  IPv4:      {ipv4}\n"
        f"  IPv6:      {ipv6}\n"
    )


EXPECTED_NAME = (
    ". Erwartet wird ein DNS-Name wie 'home.example.net': mindestens zwei durch Punkte "
    "getrennte Teile aus Buchstaben, Ziffern und Bindestrichen."
)

RESTART_HINT = (
    "Dienst neu starten, damit die Änderungen greifen:\n"
    "  sudo systemctl restart ombrelyte-client.service\n"
)

NO_TERMINAL_HINT = (
    "Kein Terminal für die verdeckte Eingabe verfügbar.\n"
    "API-Key stattdessen über die Standardeingabe übergeben:\n"
    '  echo "$KEY" | sudo ombrelyte-client configure --hostname <fqdn> --api-key-stdin\n'
)


class ConfigureTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)

    def stored(self, **fields):
        fields.setdefault("hostname", "home.example.org")
        fields.setdefault("apiKey", KEY)
        self.box.write_config(mode=0o600, **fields)
        self.box.write(self.box.ipstate_file, '{"ipv4":"203.0.113.7"}', 0o600)

    def assertKeyNotShown(self, result, *keys):
        for key in keys or (KEY, NEW_KEY):
            self.assertNotIn(key.encode(), result.stdout)
            self.assertNotIn(key.encode(), result.stderr)

    def test_wrong_arguments_are_usage_errors_that_touch_nothing(self):
        self.stored()
        self.box.fake_systemctl()
        before = self.box.snapshot()
        cases = [
            (["--interval"], "--interval braucht eine Minutenzahl."),
            (["--interval", "5m"], "--interval braucht eine Minutenzahl."),
            (["--interval", ""], "--interval braucht eine Minutenzahl."),
            (["--interval", "99999999999999999999"], "--interval braucht eine Minutenzahl."),
            (["--hostname"], "--hostname braucht einen Wert."),
            (["--ipv4", "--hostname"], "--hostname braucht einen Wert."),
            (["-h"], "Unbekannte Option: -h"),
            (["--hostname=home.example.org"], "Unbekannte Option: --hostname=home.example.org"),
            ([""], "Unbekannte Option: "),
            (["home.example.org"], "Unbekannte Option: home.example.org"),
            # The first wrong argument is reported, before any value is read or asked for.
            (["--api-key-stdin", "--verbose", "--interval"], "Unbekannte Option: --verbose"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.box.run("configure", *args, input=KEY.encode() + b"\n")
                self.assertEqual(result.code, 64)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode(), message + "\n" + USAGE_LINE)
        self.assertEqual(self.box.snapshot(), before)
        self.assertEqual(self.box.systemctl_calls(), [])

    def test_hostname_takes_the_next_argument_even_when_it_looks_like_an_option(self):
        self.stored()
        before = self.box.snapshot()
        result = self.box.run("configure", "--hostname", "--ipv6", input=b"")
        self.assertEqual(result.code, 1)
        self.assertEqual(
            result.stderr.decode(),
            "Konfiguration ungültig: Hostname '--ipv6' ist ungültig: der Teil '--ipv6' beginnt "
            f"oder endet mit einem Bindestrich{EXPECTED_NAME}\n",
        )
        self.assertEqual(self.box.snapshot(), before)

    def test_a_host_name_that_cannot_work_is_refused_before_the_key_is_asked(self):
        url_refusal = (
            "Konfiguration ungültig: Hostname 'https://home.example.net/' ist ungültig: er ist "
            "eine URL, kein Hostname — meinten Sie 'home.example.net'?\n"
        )
        one_label = (
            "Konfiguration ungültig: Hostname 'home' ist ungültig: er besteht nur aus einem Teil, "
            f"die Domain fehlt{EXPECTED_NAME}\n"
        )
        cases = [
            # arguments, standard input, the prompt printed, the refusal
            (["--hostname", " https://home.example.net/ ", "--api-key-stdin"],
             f"{KEY}\n", "", url_refusal),
            (["--api-key-stdin"], f"home\n{KEY}\n", "Hostname (z.B. home.example.org): ",
             one_label),
            # No terminal and no key stored: the name is refused first, not the missing key.
            ([], "home\n", "Hostname (z.B. home.example.org): ", one_label),
        ]
        self.box.fake_systemctl()
        before = self.box.snapshot()
        for args, stdin, prompt, refusal in cases:
            with self.subTest(args=args, stdin=stdin):
                result = self.box.run("configure", *args, input=stdin.encode())
                self.assertEqual(result.code, 1)
                self.assertEqual(result.stdout.decode(), prompt)
                self.assertEqual(result.stderr.decode(), refusal)
                self.assertKeyNotShown(result)
        self.assertEqual(self.box.snapshot(), before)
        self.assertEqual(self.box.systemctl_calls(), [])

    def test_a_stored_host_name_that_cannot_work_is_not_kept_silently(self):
        self.stored(hostname="https://home.example.net")
        before = self.box.snapshot()
        refused = self.box.run("configure", "--interval", "7", input=b"")
        self.assertEqual(refused.code, 1)
        self.assertEqual(
            refused.stderr.decode(),
            "Konfiguration ungültig: Hostname 'https://home.example.net' ist ungültig: er ist "
            "eine URL, kein Hostname — meinten Sie 'home.example.net'?\n",
        )
        self.assertEqual(self.box.snapshot(), before)
        mended = self.box.run("configure", "--hostname", "home.example.net", input=b"")
        self.assertEqual(mended.code, 0, mended.stderr)
        self.assertEqual(self.box.read_config()["hostname"], "home.example.net")

    def test_options_override_the_stored_file_and_nothing_is_asked(self):
        self.stored(updateIntervalMinutes=15, enableIpv6=False)
        result = self.box.run(
            "configure", "--interval", "10", "--no-ipv4", "--ipv6", "--ipv4", "--no-ipv4",
            input=b"",
        )
        self.assertEqual(result.code, 0, result.stderr)
        self.assertEqual(
            result.stdout.decode(),
            summary(self.box.config_file, "home.example.org", 10, "aus", "an"),
        )
        self.assertEqual(result.stderr, b"")
        config = self.box.read_config()
        self.assertEqual(
            (config["hostname"], config["apiKey"], config["updateIntervalMinutes"]),
            ("home.example.org", KEY, 10),
        )
        self.assertEqual((config["enableIpv4"], config["enableIpv6"]), (False, True))
        self.assertEqual(os.stat(self.box.config_file).st_mode & 0o777, 0o600)
        self.assertFalse(os.path.exists(self.box.ipstate_file))
        self.assertKeyNotShown(result)

    def test_hostname_option_is_trimmed(self):
        self.stored()
        result = self.box.run("configure", "--hostname", "  new.example.org\t", input=b"")
        self.assertEqual(result.code, 0, result.stderr)
        self.assertEqual(self.box.read_config()["hostname"], "new.example.org")

    def test_validation_refusal_writes_nothing(self):
        cases = [
            (["--interval", "0"], b"",
             "Konfiguration ungültig: Update-Intervall muss mindestens 1 Minute(n) betragen.\n"),
            (["--no-ipv4"], b"",
             "Konfiguration ungültig: Mindestens eine Adressfamilie (IPv4 oder IPv6) muss "
             "aktiviert sein.\n"),
            (["--api-key-stdin"], b"", "Konfiguration ungültig: API-Key fehlt.\n"),
            (["--api-key-stdin"], b"  \n", "Konfiguration ungültig: API-Key fehlt.\n"),
            (["--hostname", "  "], b"", "Konfiguration ungültig: Hostname fehlt.\n"),
            (["--api-key-stdin"], b"secretpassword\n",
             "Konfiguration ungültig: API-Key muss mit 'ombrel_' beginnen — Account-Passwörter "
             "werden vom Server abgelehnt.\n"),
        ]
        self.stored()
        self.box.fake_systemctl()
        before = self.box.snapshot()
        for args, stdin, message in cases:
            with self.subTest(args=args, stdin=stdin):
                result = self.box.run("configure", *args, input=stdin)
                self.assertEqual(result.code, 1)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode(), message)
                self.assertNotIn(b"secretpassword", result.stderr)
        self.assertEqual(self.box.snapshot(), before)
        self.assertEqual(self.box.systemctl_calls(), [])

    def test_no_terminal_and_no_stored_key_ends_with_the_hint(self):
        result = self.box.run("configure", input=b"")
        self.assertEqual(result.code, 1)
        self.assertEqual(result.stdout.decode(), "Hostname (z.B. home.example.org): ")
        self.assertEqual(result.stderr.decode(), NO_TERMINAL_HINT)
        self.assertFalse(os.path.exists(self.box.config_file))

    def test_api_key_from_standard_input(self):
        cases = [
            # stored host name, input, expected host name, whether the host is asked for
            (None, f"new.example.org\n  {NEW_KEY}  \n", "new.example.org", True),
            (None, f"new.example.org\r\n{NEW_KEY}", "new.example.org", True),
            ("home.example.org", f"{NEW_KEY}\nignored\n", "home.example.org", False),
        ]
        for stored_host, stdin, host, asked in cases:
            with self.subTest(stdin=stdin):
                if stored_host:
                    self.stored(hostname=stored_host)
                elif os.path.exists(self.box.config_file):
                    os.remove(self.box.config_file)
                result = self.box.run("configure", "--api-key-stdin", input=stdin.encode())
                self.assertEqual(result.code, 0, result.stderr)
                prompt = "Hostname (z.B. home.example.org): " if asked else ""
                self.assertEqual(
                    result.stdout.decode(),
                    prompt + summary(self.box.config_file, host, 5, "an", "aus"),
                )
                config = self.box.read_config()
                self.assertEqual((config["hostname"], config["apiKey"]), (host, NEW_KEY))
                self.assertKeyNotShown(result)

    def test_broken_stored_file_is_replaced_starting_from_the_defaults(self):
        self.box.write(self.box.config_file, '{"hostname": "old.example.org", "updateInterv')
        result = self.box.run(
            "configure", "--api-key-stdin", input=f"new.example.org\n{NEW_KEY}\n".encode()
        )
        self.assertEqual(result.code, 0, result.stderr)
        self.assertTrue(result.stdout.decode().startswith("Hostname (z.B. home.example.org): "))
        self.assertEqual(result.stderr, b"")
        config = self.box.read_config()
        self.assertEqual(config["hostname"], "new.example.org")
        self.assertEqual(config["updateIntervalMinutes"], 5)
        self.assertEqual((config["enableIpv4"], config["enableIpv6"]), (True, False))

    def test_restart_hint_only_when_systemd_reports_the_unit_loaded(self):
        cases = [
            ("loaded\n", True),
            ("LoadState=loaded\n", True),
            ("not-found\n", False),
            ("", False),
            ("masked\n", False),
            (None, False),  # no systemctl on PATH
        ]
        for load_state, hint in cases:
            with self.subTest(load_state=load_state):
                self.stored()
                if load_state is None:
                    os.remove(os.path.join(self.box.bin_dir, "systemctl"))
                else:
                    self.box.fake_systemctl(load_state=load_state)
                result = self.box.run("configure", input=b"")
                self.assertEqual(result.code, 0, result.stderr)
                expected = summary(self.box.config_file, "home.example.org", 5, "an", "aus")
                self.assertEqual(result.stdout.decode(), expected + (RESTART_HINT if hint else ""))
                self.assertEqual(result.stderr, b"")
                if load_state is not None:
                    self.assertEqual(
                        self.box.systemctl_calls(),
                        [["show", "-p", "LoadState", "--value", "ombrelyte-client.service"]],
                    )

    def test_a_cache_that_cannot_be_removed_is_a_warning(self):
        self.stored()
        os.remove(self.box.ipstate_file)
        os.makedirs(os.path.join(self.box.ipstate_file, "inside"))
        result = self.box.run("configure", "--interval", "7", input=b"")
        self.assertEqual(result.code, 0)
        path = self.box.ipstate_file
        self.assertEqual(
            result.stderr.decode(),
            f"Hinweis: Zustandsdatei {path} ließ sich nicht zurücksetzen: remove {path}: "
            "Is a directory\n",
        )
        self.assertEqual(
            result.stdout.decode(),
            summary(self.box.config_file, "home.example.org", 7, "an", "aus"),
        )
        self.assertEqual(self.box.read_config()["updateIntervalMinutes"], 7)

    def test_failed_save_leaves_config_and_cache_and_names_root_only_for_others(self):
        self.stored()
        # Readable by nobody, in a directory that only root may write.
        os.chmod(self.box.config_file, 0o644)
        before = self.box.snapshot()
        with self.subTest("not root"):
            result = self.box.run("configure", "--interval", "9", input=b"", uid=NOBODY)
            self.assertEqual(result.code, 1)
            self.assertEqual(result.stdout, b"")
            lines = result.stderr.decode().split("\n")
            self.assertEqual(len(lines), 3, lines)
            self.assertTrue(
                lines[0].startswith(
                    "Speichern fehlgeschlagen: Konfigurationsdatei konnte nicht geschrieben "
                    f"werden ({self.box.config_file}): "
                ),
                lines[0],
            )
            self.assertEqual(
                lines[1],
                f"Schreiben nach {self.box.config_dir} erfordert root — "
                "'sudo ombrelyte-client configure'.",
            )
            self.assertEqual(lines[2], "")
            self.assertEqual(self.box.snapshot(), before)
        with self.subTest("root"):
            # A configuration directory that is a file fails for root as well.
            blocker = os.path.join(self.box.root, "blocker")
            self.box.write(blocker, "")
            env = self.box.env(OMBRELYTE_CONFIG_DIR=blocker)
            result = self.box.run(
                "configure", "--hostname", "h.example.org", "--api-key-stdin",
                input=KEY.encode(), env=env,
            )
            self.assertEqual(result.code, 1)
            self.assertEqual(len(result.stderr.decode().split("\n")), 2, result.stderr)
            self.assertTrue(result.stderr.startswith(b"Speichern fehlgeschlagen: "))
            self.assertEqual(self.box.snapshot(), before)
            self.assertKeyNotShown(result)

    def test_root_hint_names_the_default_directory(self):
        env = self.box.env(OMBRELYTE_CONFIG_DIR="")
        result = self.box.run(
            "configure", "--hostname", "h.example.org", "--api-key-stdin",
            input=KEY.encode() + b"\n", env=env, uid=NOBODY,
        )
        self.assertEqual(result.code, 1)
        self.assertTrue(
            result.stderr.decode().endswith(
                "\nSchreiben nach /etc/ombrelyte erfordert root — "
                "'sudo ombrelyte-client configure'.\n"
            ),
            result.stderr,
        )
        self.assertKeyNotShown(result)


class ConfigureTestCycleTest(CycleTestCase):
    """configure --test: the settings saved, then the cycle `once` runs, in its words."""

    def configure_test(self, *args):
        self.write_config()
        self.box.write(os.path.join(self.state_dir, "ipstate.json"), '{"ipv4":"192.0.2.7"}', 0o600)
        return self.run_client("configure", "--test", *args, stdin=b"", exe=test_client())

    def test_the_cycle_after_saving_pushes_and_gives_the_exit_code_of_once(self):
        cases = [
            ("good", Reply(200, "good 192.0.2.7\n"), 0,
             "[INFO] DynDNS aktualisiert: 192.0.2.7.\nDynDNS aktualisiert: 192.0.2.7.\n"),
            ("badauth", Reply(200, "badauth\n"), 1,
             "[ERROR] DynDNS-Update dauerhaft abgewiesen: badauth.\n"
             "Authentifizierung fehlgeschlagen — API-Key prüfen.\n"),
        ]
        for name, reply, code, out in cases:
            with self.subTest(name):
                self.service.on("/nic/update", reply)
                before = len(self.service.requests)
                result = self.configure_test("--interval", "9")
                self.assertEqual(result.code, code, result.stderr)
                self.assertEqual(result.stderr, b"")
                text = re.sub(r"(?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ", "",
                              result.stdout.decode())
                self.assertEqual(
                    text,
                    summary(self.box.config_file, "home.example.net", 9, "an", "aus") + out,
                )
                # Saved before the cycle, whatever it gave; the cache was reset, so it pushed.
                self.assertEqual(self.box.read_config()["updateIntervalMinutes"], 9)
                self.assertEqual(len(self.service.requests), before + 1)
                self.assertEqual(
                    self.service.requests[-1].path,
                    "/nic/update?hostname=home.example.net&myip=192.0.2.7",
                )

    def test_a_refused_configuration_runs_no_cycle(self):
        result = self.configure_test("--interval", "0")
        self.assertEqual(result.code, 1)
        self.assertEqual(self.service.requests, [])
        self.assertEqual(self.discovery.requests, [])


if __name__ == "__main__":
    unittest.main()
