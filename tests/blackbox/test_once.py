"""`once` end to end through the test build against local HTTPS fakes."""

import os
import re
import unittest

from fixtures import CycleTestCase
from operator_support import NOBODY
from support import Reply, test_client, update_port

PROXY_PAGE = ("<!DOCTYPE html>\n<html><head>\n<title>503 Service\n  Unavailable</title>\n"
              "</head><body>\n<h1>Service Unavailable</h1>\n<p>The server is temporarily "
              "unable to service\nyour request.</p>\n</body></html>\n")

_TIME = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ", re.M)


def without_times(out: bytes) -> str:
    return _TIME.sub(b"", out).decode()


class OnceTest(CycleTestCase):
    def once(self, *args: str):
        return self.run_client("once", *args, exe=test_client())

    def test_first_run_updates_second_is_quiet_forced_run_sends_again(self):
        self.write_config()
        first = self.once()
        self.assertEqual(first.code, 0, first.stderr)
        self.assertEqual(without_times(first.stdout),
                         "[INFO] DynDNS aktualisiert: 192.0.2.7.\n"
                         "DynDNS aktualisiert: 192.0.2.7.\n")
        self.assertEqual(first.stderr, b"")
        self.assertEqual(self.update_requests(),
                         ["/nic/update?hostname=home.example.net&myip=192.0.2.7"])
        self.assertEqual(self.read_state("ipstate.json"), '{"ipv4":"192.0.2.7"}')

        second = self.once()
        self.assertEqual((second.code, second.stdout), (0, b"IP unver\xc3\xa4ndert (192.0.2.7).\n"))
        self.assertEqual(len(self.service.requests), 1)

        self.service.on("/nic/update", Reply(200, "nochg 192.0.2.7"))
        forced = self.once("--force", "--force")
        self.assertEqual(forced.code, 0)
        self.assertEqual(without_times(forced.stdout),
                         "[INFO] DynDNS unverändert: 192.0.2.7.\n"
                         "DynDNS unverändert: 192.0.2.7.\n")
        self.assertEqual(len(self.service.requests), 2)
        self.assertIsNone(self.read_state("status.json"))

    def test_unhealthy_outcomes_exit_1(self):
        cases = [
            ("no public address", Reply(200, "<html>nope</html>"), None,
             "[WARN] IPv4 aktiviert, aber keine öffentliche Adresse ermittelbar.\n"
             "[WARN] Keine öffentliche IP ermittelbar — Zyklus übersprungen.\n"
             "Keine öffentliche IP-Adresse ermittelbar.\n"),
            ("refused", None, Reply(200, "badauth"),
             "[ERROR] DynDNS-Update dauerhaft abgewiesen: badauth.\n"
             "Authentifizierung fehlgeschlagen — API-Key prüfen.\n"),
            ("server error", None, Reply(200, "911"),
             "[WARN] DynDNS-Update vorübergehend fehlgeschlagen: 911.\n"
             "Vorübergehender Serverfehler (911). Erneuter Versuch im nächsten Intervall.\n"),
            ("proxy error page", None, Reply(503, PROXY_PAGE),
             "[WARN] DynDNS-Update vorübergehend fehlgeschlagen: HTTP 503, HTML-Seite: 503 "
             "Service Unavailable.\n"
             "Vorübergehender Serverfehler (HTTP 503, HTML-Seite: 503 Service Unavailable). "
             "Erneuter Versuch im nächsten Intervall.\n"),
        ]
        self.write_config()
        for name, discovery, service, out in cases:
            with self.subTest(name):
                self.discovery.on("/ip", discovery or Reply(200, "192.0.2.7"))
                self.service.on("/nic/update", service or Reply(200, "good"))
                result = self.once()
                self.assertEqual(result.code, 1)
                # Discovery's own WARN line names the endpoint; only the cycle's lines matter.
                lines = [l for l in without_times(result.stdout).splitlines(keepends=True)
                         if "IP-Discovery" not in l]
                self.assertEqual("".join(lines), out)
        self.assertIsNone(self.read_state("ipstate.json"))
        self.assertIsNone(self.read_state("status.json"))

    def test_option_errors_exit_64_before_the_configuration_is_read(self):
        for args, bad in ((["--verbose"], "--verbose"), (["--force", "extra"], "extra"),
                          (["-f"], "-f")):
            with self.subTest(args=args):
                result = self.once(*args)
                self.assertEqual(result.code, 64)
                self.assertEqual(result.stderr, f"Unbekannte Option: {bad}\n".encode())
                self.assertEqual(result.stdout, b"")
        self.assertEqual(self.service.requests, [])

    def test_configuration_errors_exit_1(self):
        os.rmdir(self.state_dir)  # so that the end shows nothing created it
        path = os.path.join(self.config_dir, "config.json")
        missing = self.once()
        self.assertEqual(missing.code, 1)
        self.assertEqual(missing.stderr.decode(),
                         f"Keine Konfiguration gefunden ({path}). Bitte mit 'sudo "
                         "ombrelyte-client configure' einrichten.\n")
        self.assertEqual(missing.stdout, b"")

        self.write_config(hostname="")
        invalid = self.once()
        self.assertEqual((invalid.code, invalid.stderr), (1, b"Hostname fehlt.\n"))
        # A stored name that cannot work is refused like any invalid configuration.
        self.write_config(hostname="https://home.example.net")
        pasted = self.once()
        self.assertEqual(pasted.code, 1)
        self.assertEqual(pasted.stderr.decode(),
                         "Hostname 'https://home.example.net' ist ungültig: er ist eine URL, kein "
                         "Hostname — meinten Sie 'home.example.net'?\n")
        self.assertEqual(self.service.requests, [])
        self.assertFalse(os.path.exists(self.state_dir))

    def test_broken_or_unreadable_file_says_where_and_how(self):
        path = os.path.join(self.config_dir, "config.json")
        broken = f"Konfigurationsdatei ist leer oder ungültig: {path}\n"
        unreadable = (f"Konfigurationsdatei nicht lesbar ({path}): open {path}: "
                      "Permission denied\n")
        typo = '{\n  "hostname": "home.example.net",\n  "apiKey": "ombrel_k"\n  "enableIpv4": true\n}\n'
        cases = [
            ("typo", typo, 0o600, None, (),
             broken + "JSON-Syntaxfehler in Zeile 4, Spalte 3 (bei '\"enableIpv4\"').\n"),
            ("empty", "", 0o600, None, (), broken + "Die Datei ist leer.\n"),
            # Root could not read it any better: no sudo hint.
            ("typo, other user", typo, 0o644, NOBODY, (),
             broken + "JSON-Syntaxfehler in Zeile 4, Spalte 3 (bei '\"enableIpv4\"').\n"),
            ("not readable, other user", "{}", 0o600, NOBODY, (),
             unreadable + "Lesen erfordert ggf. root: 'sudo ombrelyte-client once'\n"),
            ("not readable, other user, forced", "{}", 0o600, NOBODY, ("--force",),
             unreadable + "Lesen erfordert ggf. root: 'sudo ombrelyte-client once --force'\n"),
        ]
        for name, text, mode, uid, args, err in cases:
            with self.subTest(name):
                self.box.write(path, text, mode)
                result = self.box.run("once", *args, uid=uid, exe=test_client())
                self.assertEqual((result.code, result.stderr.decode()), (1, err))
                self.assertEqual(result.stdout, b"")
        self.assertEqual(self.service.requests, [])

    def test_transport_failure_names_its_cause_once(self):
        self.write_config()
        self.service.stop()
        result = self.once()
        self.assertEqual(result.code, 1)
        message = result.stdout.decode().splitlines()[-1]
        # libcurl's detail alone, not its code's text in front of it.
        self.assertRegex(message, r"^Update fehlgeschlagen: Failed to connect to 127\.0\.0\.1 "
                                  rf"port {update_port()} after \d+ ms: ")
        self.assertNotIn("Couldn't connect to server: ", message)


if __name__ == "__main__":
    unittest.main()
