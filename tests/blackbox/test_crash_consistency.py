"""SIGKILL at random moments while configure, once and the daemon write their files: every
file afterwards parses and holds the old or the new content, a leftover temporary file never
takes the place of its target, and a run that is not interrupted leaves none of its own."""

import json
import os
import random
import signal
import subprocess
import time

from fixtures import API_KEY, HOSTNAME, CycleTestCase
from support import Reply, test_client, test_pki

ROUNDS = 100


class CrashConsistencyTest(CycleTestCase):
    def setUp(self) -> None:
        super().setUp()
        seed = random.randrange(1 << 32)
        self.random = random.Random(seed)
        # Printed so that a failing sequence can be replayed.
        print(f"seed {seed}")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                    "SSL_CERT_FILE": test_pki().ca_file, **self.client_env()}
        self.config = os.path.join(self.config_dir, "config.json")
        self.ipstate = self.state_file("ipstate.json")
        self.status = self.state_file("status.json")

    def killed_run(self, args, limit: float, stdin: bytes = b"") -> None:
        """Starts the test build and kills it after a random share of `limit` seconds (it may
        have ended by then)."""
        proc = subprocess.Popen([test_client(), *args], env=self.env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            proc.stdin.write(stdin)
            proc.stdin.close()
        except BrokenPipeError:
            pass
        time.sleep(self.random.uniform(0, limit))
        proc.send_signal(signal.SIGKILL)
        proc.wait()

    def timed_run(self, args, stdin: bytes = b"") -> float:
        start = time.monotonic()
        proc = subprocess.run([test_client(), *args], env=self.env, input=stdin,
                              capture_output=True, timeout=30)
        self.assertIn(proc.returncode, (0, 1), proc.stderr)
        return time.monotonic() - start

    def read(self, path):
        try:
            with open(path) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def leftovers(self):
        return {d: sorted(n for n in os.listdir(d) if n.startswith("."))
                for d in (self.config_dir, self.state_dir) if os.path.isdir(d)}

    def test_configure_writes_all_or_nothing(self):
        def configure(host: str):
            return (["configure", "--hostname", host, "--api-key-stdin"],
                    f"{API_KEY}\n".encode())

        limit = 1.5 * self.timed_run(*configure("h0.example.net"))
        kept = set()
        for i in range(1, ROUNDS + 1):
            before = json.loads(self.read(self.config))
            args, stdin = configure(f"h{i}.example.net")
            self.killed_run(args, limit=limit, stdin=stdin)
            after = json.loads(self.read(self.config))
            self.assertIn(after, (before, {**before, "hostname": f"h{i}.example.net"}), i)
            kept.add(after == before)
        # Kills landed before and after the rename.
        self.assertEqual(kept, {True, False})
        self.assert_a_full_run_leaves_nothing(*configure("last.example.net"))
        self.assertEqual(json.loads(self.read(self.config))["hostname"], "last.example.net")

    def test_once_and_the_daemon_write_all_or_nothing(self):
        self.write_config(interval=1)
        self.discovery.on("/ip", Reply(200, "192.0.2.1"))
        limit = 1.5 * self.timed_run(["once"])
        kept = set()
        for i in range(ROUNDS):
            address = f"192.0.2.{i % 200 + 2}"
            self.discovery.on("/ip", Reply(200, address))
            before = self.read(self.ipstate)
            self.killed_run(["once"], limit=limit)
            after = self.read(self.ipstate)
            self.assertIn(after, (before, f'{{"ipv4":"{address}"}}'), i)
            kept.add(after == before)
        self.assertEqual(kept, {True, False})

        for i in range(ROUNDS):
            address = f"198.51.100.{i % 200 + 1}"
            self.discovery.on("/ip", Reply(200, address))
            before_cache = self.read(self.ipstate)
            before_status = self.read(self.status)
            self.killed_run(["run"], limit=limit * 2)
            self.assertIn(self.read(self.ipstate), (before_cache, f'{{"ipv4":"{address}"}}'), i)
            status = self.read(self.status)
            if status != before_status:
                record = json.loads(status)
                self.assertEqual(record["hostname"], HOSTNAME, i)
                self.assertEqual(record["lastIpv4"], address, i)
                self.assertTrue(status.endswith("}\n"), i)
        self.assert_a_full_run_leaves_nothing(["once", "--force"])

    def assert_a_full_run_leaves_nothing(self, args, stdin: bytes = b"") -> None:
        """Leftovers of killed runs may stay, but never under a target's name, and a run to
        the end adds none."""
        before = self.leftovers()
        for names in before.values():
            for name in names:
                self.assertRegex(name, r"^\.(config|ipstate|status|dnscheck)\.json\.\d+$")
        self.timed_run(args, stdin)
        self.assertEqual(self.leftovers(), before)

