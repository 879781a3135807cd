"""The man page as `man` shows it at the widths terminals have: German hyphenation, nothing a
reader copies broken across lines, and the daemon's sockets named."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                    "ombrelyte-client.1")
WIDTHS = range(50, 121, 3)
# What groff puts at the end of a line it hyphenated.
HYPHEN = "\u2010"


def render(width: int) -> str:
    with open(PAGE, encoding="utf-8") as f:
        text = f.read().replace("@VERSION@", "0.0.0")
    with tempfile.NamedTemporaryFile("w", suffix=".1", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        result = subprocess.run(["man", "-E", "UTF-8", "-l", f.name], capture_output=True,
                                text=True,
                                env={**os.environ, "MANWIDTH": str(width), "LC_ALL": "C.UTF-8",
                                     "MAN_KEEP_FORMATTING": ""})
    if result.returncode != 0 and not result.stdout:
        raise unittest.SkipTest("man not usable here: " + result.stderr.strip())
    return result.stdout


def breaks(text: str):
    """Each word the renderer split at a line end: (before, after), the hyphen left out, and
    whether it was split at a hyphen of its own."""
    lines = text.split("\n")
    for line, following in zip(lines, lines[1:]):
        words = line.rstrip().split()
        rest = following.split()
        if not words or not rest:
            continue
        if words[-1].endswith(HYPHEN):
            yield words[-1][:-1], rest[0], False
        elif words[-1].endswith("-") and len(words[-1]) > 1:
            yield words[-1], rest[0], True


def is_copied_text(word: str) -> bool:
    """A path, option, key, setting or identifier: what readers copy."""
    return ("/" in word or "=" in word or "_" in word or word.startswith("-")
            or re.match(r"[a-z]+[A-Z]", word) is not None)


@unittest.skipUnless(shutil.which("man"), "man not installed")
class ManPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.pages = {width: render(width) for width in WIDTHS}

    def test_words_break_by_german_rules_and_copied_text_never(self):
        english = {("Di", "enstes"), ("gespe", "ichert")}
        for width, text in self.pages.items():
            for before, after, at_hyphen in breaks(text):
                word = before + after
                with self.subTest(width=width, word=word):
                    if at_hyphen:
                        # German text ends words with hyphens ("IPv4- und/oder"); names do not.
                        self.assertFalse(is_copied_text(before) or before == "ombrelyte-",
                                         f"{before}|{after}")
                    else:
                        self.assertFalse(is_copied_text(word), f"{before}|{after}")
                        self.assertNotIn((before, after.rstrip(".,;:)")), english)

    def test_the_daemons_sockets_and_the_listeners_switch_are_named(self):
        text = " ".join(self.pages[80].split())
        for fact in ("HTTPS (TCP 443, ausgehend)", "update.ombrelyte.net",
                     "download.ombrelyte.net", "DNS (UDP und TCP 53, ausgehend)",
                     "UDP 5350 (eingehend, Multicast-Gruppe 224.0.0.1)", "rtnetlink",
                     '"enableGatewayAnnouncements": false'):
            self.assertIn(fact, text)


if __name__ == "__main__":
    unittest.main()
