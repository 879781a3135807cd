"""Usage, version and unknown command words, through the real executable."""

import unittest

from support import ClientTestCase, version

USAGE = (
    f"ombrelyte-client {version()} — Ombrelyte DynDNS-Client für Linux\n"
    "\n"
    "Verwendung: ombrelyte-client <befehl>\n"
    "\n"
    "  run          Daemon-Modus (wird von systemd gestartet; endlos)\n"
    "  configure    Konfiguration anlegen/ändern (root; fragt fehlende Werte ab)\n"
    "               [--hostname <fqdn>] [--interval <min>] [--ipv4|--no-ipv4]\n"
    "               [--ipv6|--no-ipv6] [--api-key-stdin] [--test]\n"
    "  once         Einen Update-Zyklus ausführen [--force]\n"
    "  status       Konfiguration und Daemon-Zustand anzeigen\n"
    "  version      Version ausgeben\n"
    "\n"
    "Weitere Hostnamen: run, configure, once und status mit --instance <name> wirken auf\n"
    "die Instanz <name> (eigene Konfiguration, eigener Dienst ombrelyte-client@<name>).\n"
).encode()


class CliBasicsTest(ClientTestCase):
    def test_no_command_word_prints_usage_and_exits_64(self):
        result = self.run_client()
        self.assertEqual(result.code, 64)
        self.assertEqual(result.stdout, USAGE)
        self.assertEqual(result.stderr, b"")

    def test_help_words_print_usage(self):
        for args in (["help"], ["--help"], ["-h"], ["help", "run", "--force"]):
            with self.subTest(args=args):
                result = self.run_client(*args)
                self.assertEqual(result.code, 0)
                self.assertEqual(result.stdout, USAGE)
                self.assertEqual(result.stderr, b"")

    def test_version_words_print_version(self):
        for args in (["version"], ["--version"], ["-v"], ["version", "extra", "words"]):
            with self.subTest(args=args):
                result = self.run_client(*args)
                self.assertEqual(result.code, 0)
                self.assertEqual(result.stdout, f"{version()}\n".encode())
                self.assertEqual(result.stderr, b"")

    def test_unknown_words_are_usage_errors(self):
        for word in ("Run", "HELP", "--Version", "", "foo"):
            with self.subTest(word=word):
                result = self.run_client(word)
                self.assertEqual(result.code, 64)
                self.assertEqual(result.stderr, f"Unbekannter Befehl: {word}\n\n".encode())
                self.assertEqual(result.stdout, USAGE)


if __name__ == "__main__":
    unittest.main()
