"""What a hostile or careless surrounding hands the real executable: standard output that
went away, files that are no files or never end, a key line without end."""

import os
import signal
import subprocess
import time
import unittest

from fixtures import CycleTestCase
from support import Sandbox, test_client, test_pki

SIGPIPE_BIT = 1 << (signal.SIGPIPE - 1)


def closed_pipe() -> int:
    """The writing end of a pipe whose reader is gone: every write fails with EPIPE."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


class BrokenOutputTest(CycleTestCase):
    def env(self) -> dict:
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                "SSL_CERT_FILE": test_pki().ca_file, **self.client_env()}

    def test_once_finishes_its_cycle_when_nobody_reads_its_output(self):
        self.write_config()
        out = closed_pipe()
        try:
            proc = subprocess.run([test_client(), "once"], env=self.env(), stdout=out,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=30)
        finally:
            os.close(out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(len(self.update_requests()), 1)
        self.assertEqual(self.read_state("ipstate.json"), '{"ipv4":"192.0.2.7"}')

    def test_daemon_runs_on_when_nobody_reads_its_log(self):
        self.write_config(interval=1)
        out = closed_pipe()
        try:
            proc = subprocess.Popen([test_client(), "run"], env=self.env(), stdout=out,
                                    stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        finally:
            os.close(out)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        status = self.state_file("status.json")
        self.wait_for(lambda: os.path.exists(status))
        first = os.stat(status).st_mtime_ns
        # A second cycle a (scaled) minute later writes the file again.
        self.wait_for(lambda: os.stat(status).st_mtime_ns != first)
        self.assertIsNone(proc.poll())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=10), 0)


class HostileInputTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)

    def test_children_start_with_the_default_reaction_to_a_broken_pipe(self):
        seen = os.path.join(self.box.root, "sigign")
        self.box.write(os.path.join(self.box.bin_dir, "systemctl"),
                       f"#!/bin/sh\n/bin/sed -n 's/^SigIgn:\\t//p' /proc/$$/status >> {seen}\n"
                       "echo loaded\n", 0o755)
        result = self.box.run("status", exe=test_client())
        self.assertEqual(result.code, 0, result.stderr)
        with open(seen) as f:
            masks = f.read().split()
        self.assertTrue(masks)
        for mask in masks:
            self.assertEqual(int(mask, 16) & SIGPIPE_BIT, 0, mask)

    def test_status_takes_a_configuration_that_is_no_small_file_as_unreadable(self):
        path = self.box.config_file
        cases = [
            ("fifo", lambda: os.mkfifo(path), "Not a regular file"),
            ("link to /dev/zero", lambda: os.symlink("/dev/zero", path), "Not a regular file"),
            ("two MiB", lambda: self.box.write(path, "{}" + " " * (2 << 20)), "File too large"),
        ]
        for name, make, reason in cases:
            with self.subTest(name):
                make()
                started = time.monotonic()
                result = self.box.run("status", timeout=20)
                self.assertLess(time.monotonic() - started, 10)
                self.assertEqual(result.code, 0, result.stderr)
                self.assertEqual(
                    result.stdout.decode().split("\n")[2],
                    f"  nicht lesbar: Konfigurationsdatei nicht lesbar ({path}): read {path}: "
                    f"{reason}")
                os.remove(path)

    def test_an_overlong_key_line_counts_as_no_key(self):
        key_line = "ombrel_" + "k" * 5000 + "\n"
        with open("/dev/zero", "rb") as zeros:
            inputs = [("overlong line", key_line.encode()), ("endless input", zeros)]
            for name, stdin in inputs:
                with self.subTest(name):
                    proc = subprocess.run(
                        [test_client(), "configure", "--hostname", "home.example.org",
                         "--api-key-stdin"],
                        env=self.box.env(), capture_output=True, timeout=30,
                        **({"input": stdin} if isinstance(stdin, bytes) else {"stdin": stdin}))
                    self.assertEqual(proc.returncode, 1)
                    self.assertEqual(proc.stderr.decode(), "Konfiguration ungültig: API-Key fehlt.\n")
                    self.assertFalse(os.path.exists(self.box.config_file))


if __name__ == "__main__":
    unittest.main()
