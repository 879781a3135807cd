"""`run` through the test build (one second per minute of waiting) against local HTTPS fakes."""

import json
import os
import re
import signal
import socket
import tempfile
import time
import unittest
from typing import Optional

from daemon_process import DaemonProcess
from fixtures import HOSTNAME, CycleTestCase
from support import Reply, install_source, test_client, version

START = f"INFO ombrelyte-client {version()} startet (Daemon-Modus)."
LOOP = f"INFO Update-Worker gestartet (Intervall 5m0s, Host {HOSTNAME})."
STOP = "INFO Beende auf Signal."
# Without an install-source marker the self-update worker logs this once, at a moment of its
# own, beside the daemon's lines.
SELF_UPDATE_OFF = ("INFO Self-Update deaktiviert: kein bekannter Installationsweg "
                   f"({install_source()} fehlt oder die Architektur hat kein Release).")


class DaemonTest(CycleTestCase):
    def start(self, env: Optional[dict] = None) -> DaemonProcess:
        daemon = DaemonProcess(test_client(), {**self.client_env(), **(env or {})})
        self.addCleanup(daemon.kill)
        return daemon

    def start_notifying(self) -> tuple:
        """A daemon started with NOTIFY_SOCKET on a socket of the test's own, and that socket."""
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(path)
        sock.settimeout(10)
        return sock, self.start({"NOTIFY_SOCKET": path})

    def lines(self, daemon: DaemonProcess) -> list:
        """The daemon's own lines, without the self-update worker's."""
        return [line for line in daemon.lines if line != SELF_UPDATE_OFF]

    def status(self) -> dict:
        return json.loads(self.read_state("status.json"))

    def stop(self, daemon: DaemonProcess) -> None:
        daemon.signal()
        self.assertEqual(daemon.wait(), 0)

    def test_idles_without_configuration_and_starts_once_it_appears(self):
        daemon = self.start()
        path = os.path.join(self.config_dir, "config.json")
        idle = ("ERROR ombrelyte-client läuft im Leerlauf — Keine Konfiguration gefunden "
                f"({path}). Bitte mit 'sudo ombrelyte-client configure' einrichten.")
        daemon.wait_for_line(idle)
        self.assertEqual(self.lines(daemon)[:2], [START, idle])
        self.wait_for(lambda: self.read_state("status.json") is not None)
        status = self.read_state("status.json")
        self.assertRegex(status, r'^\{\n  "state": "idle",\n  "message": "Keine Konfiguration '
                                 r'gefunden \(.*\)\. Bitte mit \'sudo ombrelyte-client configure\' '
                                 r'einrichten\.",\n  "updatedAt": "[0-9T:.-]+Z",\n  '
                                 r'"daemonVersion": "0\.10\.0"\n\}\n$')
        self.assertEqual(os.stat(self.state_file("status.json")).st_mode & 0o777, 0o644)

        # One idle minute is a second in this build.
        self.write_config()
        daemon.wait_for_line(LOOP, timeout=5)
        daemon.wait_for_line("INFO DynDNS aktualisiert: 192.0.2.7.")
        self.stop(daemon)
        self.assertEqual(daemon.lines[-1], STOP)

    def test_a_broken_file_is_told_with_where_it_breaks(self):
        path = os.path.join(self.config_dir, "config.json")
        self.box.write(path, '{\n  "hostname": "h.example.net"\n  "apiKey": "x"\n}\n', 0o600)
        daemon = self.start()
        where = "ERROR JSON-Syntaxfehler in Zeile 3, Spalte 3 (bei '\"apiKey\"')."
        daemon.wait_for_line(where)
        self.assertEqual(self.lines(daemon)[:3], [
            START,
            f"ERROR ombrelyte-client läuft im Leerlauf — Konfigurationsdatei ist leer oder "
            f"ungültig: {path}",
            where,
        ])
        self.stop(daemon)

    def test_an_error_page_is_told_by_status_and_title(self):
        self.service.on("/nic/update", Reply(502, "<html>\r\n<head><title>502 Bad Gateway</title>"
                                                  "</head>\r\n<body>\r\n<center><h1>502 Bad "
                                                  "Gateway</h1></center>\r\n</body>\r\n</html>"))
        self.write_config()
        sock, daemon = self.start_notifying()
        shown = "HTTP 502, HTML-Seite: 502 Bad Gateway"
        daemon.wait_for_line(f"WARN DynDNS-Update vorübergehend fehlgeschlagen: {shown}.")
        message = (f"Vorübergehender Serverfehler ({shown}). Erneuter Versuch im nächsten "
                   "Intervall.")
        self.assertEqual(sock.recv(4096), b"READY=1")
        self.assertEqual(sock.recv(4096).decode(), f"STATUS=[warning] {message}")
        self.wait_for(lambda: self.read_state("status.json") is not None)
        self.assertEqual(self.status()["message"], message)
        self.stop(daemon)

    def test_signal_while_idle_ends_without_a_line(self):
        daemon = self.start()
        daemon.wait_for_line("ERROR ombrelyte-client läuft im Leerlauf — …")
        self.stop(daemon)
        self.assertEqual(len(self.lines(daemon)), 2)

    def test_a_stored_host_name_that_cannot_work_keeps_it_idle(self):
        self.write_config(hostname="https://home.example.net")
        daemon = self.start()
        daemon.wait_for_line(
            "ERROR ombrelyte-client läuft im Leerlauf — Hostname 'https://home.example.net' ist "
            "ungültig: er ist eine URL, kein Hostname — meinten Sie 'home.example.net'?")
        self.wait_for(lambda: self.read_state("status.json") is not None)
        self.assertEqual(self.status()["state"], "idle")
        self.assertEqual(self.service.requests, [])
        self.stop(daemon)

    def test_cycle_status_record_then_signal_during_the_wait(self):
        self.write_config()
        daemon = self.start()
        daemon.wait_for_line(LOOP)
        daemon.wait_for_line("INFO DynDNS aktualisiert: 192.0.2.7.")
        self.wait_for(lambda: self.read_state("status.json") is not None)
        text = self.read_state("status.json")
        status = json.loads(text)
        self.assertEqual(list(status), ["state", "message", "hostname", "lastIpv4",
                                        "lastSuccessAt", "updatedAt", "daemonVersion"])
        self.assertEqual(status["state"], "ok")
        self.assertEqual(status["message"], "DynDNS aktualisiert: 192.0.2.7.")
        self.assertEqual(status["hostname"], HOSTNAME)
        self.assertEqual(status["lastIpv4"], "192.0.2.7")
        self.assertTrue(status["updatedAt"].endswith("Z"))
        self.assertRegex(status["lastSuccessAt"], r"(Z|[+-]\d\d:\d\d)$")

        # A second signal during the shutdown changes nothing.
        daemon.signal()
        daemon.signal()
        self.assertEqual(daemon.wait(), 0)
        self.assertEqual(self.lines(daemon),
                         [START, LOOP, "INFO DynDNS aktualisiert: 192.0.2.7.", STOP])
        self.assertEqual(len(self.service.requests), 1)

    def test_signal_during_a_hanging_request_writes_no_record(self):
        self.service.on("/nic/update", Reply(hang=True))
        self.write_config()
        daemon = self.start()
        self.wait_for(lambda: len(self.service.requests) == 1)
        started = time.monotonic()
        daemon.signal()
        self.assertEqual(daemon.wait(), 0)
        self.assertLess(time.monotonic() - started, 5, "the request was not aborted")
        self.assertEqual(daemon.lines[-1], STOP)
        self.assertIsNone(self.read_state("status.json"))

    def test_permanent_refusal_backs_off(self):
        self.service.on("/nic/update", Reply(200, "badauth"))
        self.write_config()
        daemon = self.start()
        daemon.wait_for_line("ERROR Fataler Fehler — nächster Versuch in 30m0s: "
                             "Authentifizierung fehlgeschlagen — API-Key prüfen.")
        self.assertEqual(self.lines(daemon)[2:], [
            "ERROR DynDNS-Update dauerhaft abgewiesen: badauth.",
            "ERROR Fataler Fehler — nächster Versuch in 30m0s: "
            "Authentifizierung fehlgeschlagen — API-Key prüfen."])
        status = self.status()
        self.assertEqual((status["state"], status["message"]),
                         ("error", "Authentifizierung fehlgeschlagen — API-Key prüfen."))
        self.assertNotIn("lastSuccessAt", status)
        # The back-off (30 seconds in this build) outlasts the interval (5 seconds).
        time.sleep(6)
        self.assertEqual(len(self.service.requests), 1)
        self.stop(daemon)

    def test_transient_failures_are_retried_sooner_and_a_refusal_still_waits(self):
        # Three 503s, then `after`: an interval of 60 minutes (60 s in this build) against
        # retries after a share of 1, 2 and 4 of its minutes.
        def fail_three_times_then(after: Reply) -> list:
            sent = []

            def answer(request) -> Reply:
                sent.append(request)
                return Reply(503, "") if len(sent) <= 3 else after
            self.service.on("/nic/update", answer)
            return sent

        sent = fail_three_times_then(Reply(200, "good 192.0.2.7\n"))
        self.write_config(interval=60)
        started = time.monotonic()
        daemon = self.start()
        daemon.wait_for_line("INFO DynDNS aktualisiert: 192.0.2.7.", timeout=40)
        self.assertLess(time.monotonic() - started, 40, "the retries waited the interval")
        self.assertEqual(len(sent), 4)
        self.wait_for(lambda: self.status()["state"] == "ok")
        self.stop(daemon)

        # A refusal after the failures backs off in full (60 s here), however soon they retried.
        self.discovery.on("/ip", Reply(200, "192.0.2.8\n"))
        sent = fail_three_times_then(Reply(200, "badauth"))
        daemon = self.start()
        daemon.wait_for_line("ERROR DynDNS-Update dauerhaft abgewiesen: badauth.", timeout=40)
        self.assertEqual(len(sent), 4)
        time.sleep(8)
        self.assertEqual(len(sent), 4)
        self.stop(daemon)

    def test_last_success_survives_a_restart(self):
        self.write_config()
        first = self.start()
        first.wait_for_line("INFO DynDNS aktualisiert: 192.0.2.7.")
        self.wait_for(lambda: self.read_state("status.json") is not None)
        self.stop(first)
        success = self.status()["lastSuccessAt"]

        self.discovery.on("/ip", Reply(500, ""))
        second = self.start()
        second.wait_for_line("WARN Keine öffentliche IP ermittelbar — Zyklus übersprungen.")
        self.wait_for(lambda: self.status()["state"] == "warning")
        status = self.status()
        self.assertEqual(status["lastSuccessAt"], success)
        self.assertEqual(status["lastIpv4"], "192.0.2.7")
        self.stop(second)

    def test_tells_systemd_it_is_ready_each_state_and_its_stop(self):
        sock, daemon = self.start_notifying()
        self.assertEqual(sock.recv(4096), b"READY=1")
        self.assertRegex(sock.recv(4096).decode(), r"^STATUS=\[idle\] Keine Konfiguration gefunden")
        self.write_config()
        while (message := sock.recv(4096)).startswith(b"STATUS=[idle]"):
            pass
        self.assertEqual(message.decode(), "STATUS=[ok] DynDNS aktualisiert: 192.0.2.7.")
        self.stop(daemon)
        self.assertEqual(sock.recv(4096), b"STOPPING=1")


if __name__ == "__main__":
    unittest.main()
