import signal
import unittest

from operator_support import TerminalRun
from support import Sandbox

STORED_KEY = "ombrel_Xq7storedvalue"
TYPED_KEY = "ombrel_Hk2typedsecret"
PROMPT = "API-Key (ombrel_…, Eingabe unsichtbar): "


class HiddenInputTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)

    def start(self, *args, stored_key=STORED_KEY):
        self.box.write_config(mode=0o600, hostname="home.example.org", apiKey=stored_key)
        term = TerminalRun(self.box, "configure", *args)
        self.addCleanup(term.close)
        term.wait_for_output(PROMPT)
        self.assertFalse(term.echo_on(), "echo is still on at the key prompt")
        return term

    def assertSecretStayedHidden(self, term, stdout, stderr, secret):
        self.assertNotIn(secret, stdout)
        self.assertNotIn(secret, stderr)
        self.assertNotIn(secret.encode(), term.echoed)

    def test_typed_key_is_stored_without_blanks_and_never_echoed(self):
        term = self.start()
        term.type(f"  {TYPED_KEY}\t \n".encode())
        code, stdout, stderr = term.finish()
        self.assertEqual(code, 0, stderr)
        self.assertTrue(term.echo_on())
        self.assertTrue(stdout.startswith(PROMPT + "\nKonfiguration gespeichert: "), stdout)
        self.assertEqual(self.box.read_config()["apiKey"], TYPED_KEY)
        self.assertSecretStayedHidden(term, stdout, stderr, TYPED_KEY)
        self.assertSecretStayedHidden(term, stdout, stderr, STORED_KEY)

    def test_line_ends_without_a_new_key(self):
        # What is typed, and the key that is stored afterwards.
        cases = [
            ("Enter alone", b"\n", STORED_KEY),
            ("blanks only", b"   \n", STORED_KEY),
            ("input ends at once", b"\x04", STORED_KEY),
            ("input ends after the key", TYPED_KEY.encode() + b"\x04\x04", TYPED_KEY),
        ]
        for name, typed, stored in cases:
            with self.subTest(name):
                term = self.start()
                term.type(typed)
                code, stdout, stderr = term.finish()
                self.assertEqual(code, 0, stderr)
                self.assertTrue(term.echo_on())
                self.assertIn(PROMPT + "\n", stdout)
                self.assertEqual(self.box.read_config()["apiKey"], stored)

    def test_empty_answer_without_stored_key_is_refused(self):
        term = self.start("--hostname", "home.example.org", stored_key="")
        term.type(b"\n")
        code, stdout, stderr = term.finish()
        self.assertEqual(code, 1)
        self.assertTrue(term.echo_on())
        self.assertEqual(stderr, "Konfiguration ungültig: API-Key fehlt.\n")
        self.assertEqual(self.box.read_config()["apiKey"], "")

    def test_interrupt_at_the_prompt_restores_echo_and_ends_by_the_signal(self):
        term = self.start()
        original = self.box.read(self.box.config_file)
        term.type(b"ombrel_half")
        term.type(b"\x03")  # Ctrl-C from the terminal
        code, stdout, _ = term.finish()
        self.assertEqual(code, -signal.SIGINT)
        self.assertTrue(term.echo_on())
        self.assertNotIn("Konfiguration gespeichert", stdout)
        self.assertEqual(self.box.read(self.box.config_file), original)


if __name__ == "__main__":
    unittest.main()
