"""A canary key through every command and path that handles it: configure, once with each kind
of answer, status, the daemon up to a package installation. The key (and the Authorization
value it becomes) may appear only in config.json and at the update service: in no output, no
other file, no argument list or environment of a child."""

import hashlib
import json
import os
import shlex

from daemon_process import DaemonProcess
from fixtures import CycleTestCase
from support import Reply, download_port, install_source, minisign, test_client

KEY = "ombrel_CanaryKey4711secret"
SHOWN_KEY = "ombrel_Cana…"
NEXT_VERSION = os.environ["OMBRELYTE_TEST_NEXT_VERSION"]


class SecretCanaryTest(CycleTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.bin_dir = self.box.bin_dir
        self.records = os.path.join(self.tmp, "children")
        os.makedirs(self.records)
        # Every child records its arguments and its whole environment.
        for name in ("systemctl", "dpkg"):
            path = os.path.join(self.bin_dir, name)
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\n{{ printf '%s\\n' \"$0\" \"$@\"; /usr/bin/env; }} > "
                        f"{shlex.quote(self.records)}/{name}-$$\n"
                        "[ \"$1\" = show ] && echo loaded\nexit 0\n")
            os.chmod(path, 0o755)
        self.tmpdir = os.path.join(self.tmp, "tmp")
        os.makedirs(self.tmpdir)
        self.outputs = []

    def env(self) -> dict:
        return {"PATH": f"{self.bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                "TMPDIR": self.tmpdir}

    def run_and_keep(self, *args, **kwargs):
        result = self.run_client(*args, exe=test_client(), env=self.env(), **kwargs)
        self.outputs += [result.stdout, result.stderr]
        return result

    def configure(self) -> None:
        result = self.run_and_keep("configure", "--hostname", "home.example.net", "--interval",
                                   "1", "--api-key-stdin", stdin=KEY + "\n")
        self.assertEqual(result.code, 0, result.stderr)
        # The discovery endpoint of the fixture, so that cycles find an address.
        path = os.path.join(self.config_dir, "config.json")
        with open(path) as f:
            config = json.load(f)
        config["ipv4DiscoveryUrls"] = [self.discovery.url("/ip")]
        with open(path, "w") as f:
            json.dump(config, f)

    def publish_deb(self) -> None:
        os.makedirs(os.path.dirname(install_source()), exist_ok=True)
        with open(install_source(), "w") as f:
            f.write("deb\n")
        self.addCleanup(os.remove, install_source())
        site = self.serve(port=download_port())
        package = b"deb package"
        site.on("/pkg.deb", Reply(200, package))
        manifest = json.dumps({
            "version": NEXT_VERSION, "url": site.url("/pkg.deb"),
            "sha256": hashlib.sha256(package).hexdigest(), "product": "ombrelyte-client",
            "source": "deb", "arch": "amd64", "size": len(package), "serial": 1,
            "expires": "2099-01-01T00:00:00Z"}).encode()
        site.on("/downloads/linux/latest-deb-amd64.json", Reply(200, manifest))
        site.on("/downloads/linux/latest-deb-amd64.json.minisig", Reply(200, minisign(manifest)))

    def test_the_key_stays_in_the_configuration_and_the_update_request(self):
        self.configure()
        for answer in ("good 192.0.2.7", "badauth", "911", ""):
            self.service.on("/nic/update", Reply(200 if answer else 500, answer))
            self.run_and_keep("once", "--force")
        status = self.run_and_keep("status")
        self.assertIn(f"  API-Key:   {SHOWN_KEY}\n".encode(), status.stdout)

        self.service.on("/nic/update", Reply(200, "good 192.0.2.7"))
        self.publish_deb()
        daemon = DaemonProcess(test_client(), {**self.client_env(), **self.env()})
        self.addCleanup(daemon.kill)
        self.assertEqual(daemon.wait(timeout=30), 0)
        self.assertIn(f"INFO Update {NEXT_VERSION} installiert.", daemon.lines)
        self.outputs += ["\n".join(daemon.lines).encode(), daemon.stderr()]

        children = os.listdir(self.records)
        self.assertTrue(any(c.startswith("dpkg-") for c in children), children)
        self.assertTrue(any(c.startswith("systemctl-") for c in children), children)
        authorizations = {r.header("authorization") for r in self.service.requests}
        self.assertEqual(len(authorizations), 1)
        secrets = [KEY.encode(), authorizations.pop().encode()]
        self.assertEqual(
            {r.header("authorization") for r in self.discovery.requests}, {None})
        for secret in secrets:
            for i, output in enumerate(self.outputs):
                self.assertNotIn(secret, output, f"output {i}")
            config = os.path.join(self.config_dir, "config.json")
            for top, _, names in os.walk(self.tmp):
                for name in names:
                    path = os.path.join(top, name)
                    if path != config:
                        with open(path, "rb") as f:
                            self.assertNotIn(secret, f.read(), path)
