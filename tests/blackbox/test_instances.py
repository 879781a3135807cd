"""Further host names as instances: `--instance NAME` on run, configure, once and status,
through the real executable."""

import os
import stat
import unittest

from daemon_process import DaemonProcess
from fixtures import API_KEY, CycleTestCase
from operator_support import USAGE_LINE
from support import Sandbox, config_json, test_client

REFUSED = ("Ungültiger Instanzname: „{}“ — erlaubt sind Buchstaben, Ziffern und : _ . - \\ "
           "(höchstens 230 Zeichen, nicht mit . am Anfang).\n")


def unknown(box, name):
    return (f"Unbekannte Instanz „{name}“: {box.config_dir}/instances/{name} gibt es nicht — "
            f"anlegen mit 'sudo ombrelyte-client configure --instance {name}'.\n").encode()


class InstanceOptionTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)

    def instance_dir(self, name, top=None):
        return os.path.join(top or self.box.config_dir, "instances", name)

    def make_instance(self, name, hostname=None):
        os.makedirs(self.instance_dir(name))
        if hostname is not None:
            self.box.write(os.path.join(self.instance_dir(name), "config.json"),
                           config_json(hostname=hostname, apiKey=API_KEY))

    def test_names_that_could_leave_the_instances_folder_are_usage_errors(self):
        names = ["", ".", "..", "../etc", "a/b", "/abs", ".hidden", "tab\tname", "x" * 231]
        for command in ("configure", "once", "status", "run"):
            for name in names:
                with self.subTest(command=command, name=name):
                    before = self.box.snapshot()
                    result = self.box.run(command, "--instance", name, "--api-key-stdin",
                                          input=b"ombrel_x\n", exe=test_client(), timeout=10)
                    shown = name.replace("\t", "\\x09")
                    expected = REFUSED.format(shown) + (USAGE_LINE if command == "configure" else "")
                    self.assertEqual((result.code, result.stdout, result.stderr.decode()), (64, b"", expected))
                    self.assertEqual(self.box.snapshot(), before)
                    self.assertFalse(os.path.exists(os.path.join(self.box.config_dir, "instances")))

    def test_option_without_a_name(self):
        for command, tail in (("status", ""), ("configure", USAGE_LINE), ("once", ""), ("run", "")):
            with self.subTest(command=command):
                result = self.box.run(command, "--instance", exe=test_client(), timeout=10)
                self.assertEqual((result.code, result.stderr.decode()),
                                 (64, "--instance braucht einen Namen.\n" + tail))

    def test_unknown_instance_is_an_error_and_changes_nothing(self):
        self.make_instance("other")
        for command in ("status", "once", "run"):
            with self.subTest(command=command):
                result = self.box.run(command, "--instance", "vpn", exe=test_client(), timeout=10)
                self.assertEqual((result.code, result.stdout, result.stderr), (1, b"", unknown(self.box, "vpn")))
        self.assertEqual(os.listdir(os.path.join(self.box.config_dir, "instances")), ["other"])
        self.assertEqual(os.listdir(self.box.state_dir), [])

    def test_configure_makes_the_instance_and_says_how_to_enable_it(self):
        self.box.write_config(hostname="home.example.net", apiKey=API_KEY)
        plain = self.box.read(self.box.config_file)
        self.box.fake_systemctl(active="inactive\n")
        result = self.box.run("configure", "--instance", "vpn", "--hostname", "vpn.example.net",
                              "--api-key-stdin", input=b"ombrel_vpn-key\n")
        self.assertEqual(result.code, 0, result.stderr)
        config = os.path.join(self.instance_dir("vpn"), "config.json")
        self.assertEqual(result.stdout.decode(),
                         f"Konfiguration gespeichert: {config}\n"
                         "  Hostname:  vpn.example.net\n"
                         "  Intervall: 5 min\n"
                         "  IPv4:      an\n"
                         "  IPv6:      aus\n"
                         "Instanz starten und beim Systemstart mitstarten:\n"
                         "  sudo systemctl enable --now ombrelyte-client@vpn\n")
        self.assertEqual(oct(stat.S_IMODE(os.stat(config).st_mode)), "0o600")
        self.assertIn('"apiKey": "ombrel_vpn-key"', self.box.read(config))
        self.assertEqual(self.box.read(self.box.config_file), plain)
        self.assertEqual(self.box.systemctl_calls(), [["is-active", "ombrelyte-client@vpn.service"]])

        # Running, it is told to restart; the host name stays the instance's own.
        self.box.fake_systemctl(active="active\n")
        again = self.box.run("configure", "--interval", "10", "--instance", "vpn")
        self.assertEqual(again.code, 0, again.stderr)
        self.assertTrue(again.stdout.decode().endswith(
            "  Hostname:  vpn.example.net\n  Intervall: 10 min\n  IPv4:      an\n  IPv6:      aus\n"
            "Dienst neu starten, damit die Änderungen greifen:\n"
            "  sudo systemctl restart ombrelyte-client@vpn.service\n"), again.stdout)

    def test_an_option_value_is_never_taken_for_the_option(self):
        result = self.box.run("configure", "--interval", "--instance")
        self.assertEqual((result.code, result.stderr.decode()),
                         (64, "--interval braucht eine Minutenzahl.\n" + USAGE_LINE))
        self.assertFalse(os.path.exists(os.path.join(self.box.config_dir, "instances")))

    def test_plain_status_lists_the_instances_after_its_report(self):
        self.make_instance("vpn", "vpn.example.net")
        self.make_instance("b-home", "b.example.net")
        self.make_instance("empty")
        os.makedirs(self.instance_dir(".hidden"))
        self.box.write(self.instance_dir("notes"), "no instance\n")
        vpn_state = os.path.join(self.box.state_dir, "instances", "vpn")
        os.makedirs(vpn_state)
        self.box.write(os.path.join(vpn_state, "status.json"),
                       '{"state": "ok", "message": "DynDNS aktualisiert: 192.0.2.9.",'
                       ' "updatedAt": "2024-03-07T06:05:09Z"}\n')
        result = self.box.run("status")
        self.assertEqual(result.code, 0, result.stderr)
        lines = result.stdout.decode().split("\n")[:-1]
        self.assertEqual(lines[-4:], [
            f"Instanzen: {self.box.config_dir}/instances",
            "  b-home: b.example.net — kein Daemon-Status",
            "  empty: (noch nicht konfiguriert) — kein Daemon-Status",
            "  vpn: vpn.example.net — [ok] 2024-03-07 06:05:09",
        ])
        self.assertTrue(lines[-5].startswith("Hooks: "), lines)

    def test_status_of_an_instance_reports_its_own_files_and_unit(self):
        self.box.write_config(hostname="home.example.net", apiKey=API_KEY)
        self.make_instance("vpn", "vpn.example.net")
        self.box.fake_systemctl(active="active\n")
        result = self.box.run("status", "--instance", "vpn")
        self.assertEqual(result.code, 0, result.stderr)
        lines = result.stdout.decode().split("\n")[:-1]
        config_dir = self.instance_dir("vpn")
        self.assertEqual(lines[1:3], [f"Konfiguration: {config_dir}/config.json", "  Hostname:  vpn.example.net"])
        self.assertIn("Dienst: läuft (Log: journalctl -u ombrelyte-client@vpn.service)", lines)
        self.assertEqual(lines[-1], f"Hooks: keine ({config_dir}/hooks.d fehlt)")
        self.assertEqual(self.box.systemctl_calls(), [
            ["show", "-p", "LoadState", "--value", "ombrelyte-client@vpn.service"],
            ["is-active", "ombrelyte-client@vpn.service"]])

    def test_only_the_chosen_daemon_looks_for_releases(self):
        # No systemd to ask: of the instances, the first in name order checks.
        self.make_instance("a")
        self.make_instance("vpn")
        for name, line in (("vpn", "INFO Self-Update übernimmt ombrelyte-client@a.service für alle Dienste "
                                   "dieses Rechners; diese Instanz prüft nicht selbst."),
                           ("a", "INFO Self-Update deaktiviert: …")):
            with self.subTest(instance=name):
                daemon = DaemonProcess(test_client(), self.box.env(), args=("--instance", name))
                self.addCleanup(daemon.kill)
                daemon.wait_for_line(line)
                daemon.wait_for_line("ERROR ombrelyte-client läuft im Leerlauf — …")
                daemon.signal()
                self.assertEqual(daemon.wait(), 0)
                self.assertTrue(os.path.exists(os.path.join(self.box.state_dir, "instances", name, "status.json")))


class InstanceCycleTest(CycleTestCase):
    def test_once_runs_the_instances_cycle_on_its_own_files(self):
        self.write_config()
        os.makedirs(os.path.join(self.config_dir, "instances", "vpn"))
        with open(os.path.join(self.config_dir, "instances", "vpn", "config.json"), "w") as f:
            f.write(config_json(hostname="vpn.example.net", apiKey=API_KEY,
                                ipv4DiscoveryUrls=[self.discovery.url("/ip")]))
        result = self.run_client("once", "--instance", "vpn", exe=test_client())
        self.assertEqual(result.code, 0, result.stderr)
        self.assertEqual(self.update_requests(), ["/nic/update?hostname=vpn.example.net&myip=192.0.2.7"])
        self.assertEqual(self.read_state("instances/vpn/ipstate.json"), '{"ipv4":"192.0.2.7"}')
        self.assertIsNone(self.read_state("ipstate.json"))

        # The plain cycle's cache is its own: it sends its own name once.
        plain = self.run_client("once", exe=test_client())
        self.assertEqual(plain.code, 0, plain.stderr)
        self.assertEqual(self.update_requests()[1:], ["/nic/update?hostname=home.example.net&myip=192.0.2.7"])


if __name__ == "__main__":
    unittest.main()
