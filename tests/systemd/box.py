"""One case's container: booted with the fake services running, and the steps the cases share."""

import datetime
import hashlib
import json
import os
import subprocess
import time
from typing import Callable

from container import Container, stopping
from fakes import CONTROL, DISCOVERY_PORT, DOWNLOAD_PORT, SHARE, UPDATE_PORT
from packages import Packages

UNIT = "ombrelyte-client.service"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class CaseFailure(AssertionError):
    pass


class Box:
    def __init__(self, root: str, name: str, packages: Packages, work: str):
        self.packages = packages
        # Of the last manifest published.
        self.serial = 0
        self.figures: list = []
        self.findings: list = []
        self.control = os.path.join(work, name)
        os.makedirs(os.path.join(self.control, "site"), exist_ok=True)
        self.container = Container(root, name, [(packages.dir, SHARE + "/packages", True),
                                                (os.path.join(REPO, "tests"), SHARE + "/tests", True),
                                                (self.control, CONTROL, False)], work)

    def __enter__(self) -> "Box":
        self.container.__enter__()
        try:
            self.run("systemd-run", "--unit=ombrelyte-fakes", "--setenv=PYTHONDONTWRITEBYTECODE=1",
                     "python3", SHARE + "/tests/systemd/fakes.py")
            self.wait_for(lambda: os.path.exists(os.path.join(self.control, "ready")), 30, "fake services up")
        except BaseException:
            self.container.stop()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.container.stop()

    # --- running things -----------------------------------------------------------------------

    def run(self, *args, **kwargs):
        return self.container.run(*args, **kwargs)

    def sh(self, script: str, **kwargs):
        return self.container.sh(script, **kwargs)

    def wait_for(self, predicate: Callable[[], bool], timeout: float, what: str, step: float = 0.05) -> float:
        """Waits until predicate() holds; gives the seconds it took."""
        start = time.monotonic()
        while not predicate():
            if stopping.is_set():
                raise RuntimeError("the stage is being stopped")
            if time.monotonic() - start > timeout:
                raise CaseFailure(f"not reached within {timeout:g} s: {what}")
            time.sleep(step)
        return time.monotonic() - start

    def check(self, condition: bool, text: str) -> None:
        """Ends the case unless condition holds."""
        if not condition:
            raise CaseFailure(text)

    def expect(self, condition: bool, text: str) -> None:
        """Records a finding unless condition holds; the case goes on (and fails at its end)."""
        if not condition:
            self.findings.append(text)

    def figure(self, text: str) -> None:
        self.figures.append(text)

    # --- the package and the unit ---------------------------------------------------------------

    def pkg(self, name: str) -> str:
        return f"{SHARE}/packages/{name}"

    def apt_install(self, name: str) -> None:
        self.run("apt-get", "install", "-y", "-q", self.pkg(name), timeout=300)

    def props(self, *names: str, unit: str = UNIT) -> dict:
        out = self.run("systemctl", "show", unit, *(f"--property={n}" for n in names)).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def prop(self, name: str, unit: str = UNIT) -> str:
        return self.props(name, unit=unit)[name]

    def dpkg_status(self) -> str:
        """"ii 0.10.1" and the like, or "" when dpkg knows no such package."""
        r = self.run("dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Version}", "ombrelyte-client", check=False)
        return " ".join(r.stdout.split()) if r.returncode == 0 else ""

    def journal(self, *args: str) -> list:
        out = self.run("journalctl", "--no-pager", "-o", "json", *args).stdout
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def daemon_lines(self, unit: str = UNIT) -> list:
        return [e.get("MESSAGE", "") for e in self.journal("-u", unit) if e.get("_COMM", "").startswith("ombrelyte")]

    def running_version(self, unit: str = UNIT) -> str:
        """The version line the running daemon wrote at its start."""
        pid = self.prop("MainPID", unit=unit)
        starts = [e["MESSAGE"] for e in self.journal("-u", unit, f"_PID={pid}") if "startet (Daemon-Modus)" in
                  str(e.get("MESSAGE", ""))]
        return starts[-1].split()[-3] if starts else ""

    def since_daemon_start(self) -> float:
        """Seconds from the unit's first start to the running daemon's start."""
        starts = [int(e["__MONOTONIC_TIMESTAMP"]) for e in self.journal("-u", UNIT)
                  if "startet (Daemon-Modus)" in str(e.get("MESSAGE", ""))]
        return (starts[-1] - starts[0]) / 1e6 if starts else 0.0

    def processes(self, pattern: str) -> str:
        return self.run("pgrep", "-a", "-f", pattern, check=False).stdout.strip()

    def dpkg_running(self) -> bool:
        return self.run("pgrep", "-x", "dpkg", check=False).returncode == 0

    # --- the fake services ---------------------------------------------------------------------

    def requests(self, port: int = UPDATE_PORT) -> list:
        try:
            lines = open(os.path.join(self.control, "requests.log")).read().splitlines()
        except FileNotFoundError:
            return []
        return [line.split(" ", 1)[1] for line in lines if line.startswith(f"{port} ")]

    def hang_update_service(self) -> None:
        open(os.path.join(self.control, "hang-update"), "w").close()

    def move_address(self, address: str) -> None:
        """The address the echo endpoint answers from now on."""
        with open(os.path.join(self.control, "address"), "w") as f:
            f.write(address + "\n")

    def publish(self, source: str, name: str, version: str) -> None:
        """Puts package `name` on the download site as the latest release for `source`, signed
        with the run's key (scripts/systemd-test.sh); each publication a serial above the last."""
        package = open(self.packages.path(name), "rb").read()
        expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=45)
        self.serial += 1
        manifest = {"version": version, "url": f"https://127.0.0.1:{DOWNLOAD_PORT}/downloads/linux/pkg/{name}",
                    "sha256": hashlib.sha256(package).hexdigest(), "mandatory": False, "notes": "",
                    "product": "ombrelyte-client", "source": source, "arch": "amd64", "size": len(package),
                    "serial": self.serial, "expires": expires.strftime("%Y-%m-%dT%H:%M:%SZ")}
        path = os.path.join(self.control, "site", f"latest-{source}-amd64.json")
        with open(path + ".new", "w") as f:
            json.dump(manifest, f)
        subprocess.run(["minisign", "-S", "-s", os.environ["OMBRELYTE_TEST_SIGNING_KEY"], "-m", path + ".new",
                        "-x", path + ".minisig.new"], check=True, capture_output=True)
        os.rename(path + ".new", path)
        os.rename(path + ".minisig.new", path + ".minisig")

    def configure(self) -> None:
        """What an administrator does: the address-echo endpoint of this network in the
        configuration, then `configure` with host name and key."""
        self.run("mkdir", "-p", "/etc/ombrelyte")
        self.run("sh", "-c", "cat >/etc/ombrelyte/config.json",
                 input=json.dumps({"ipv4DiscoveryUrls": [f"https://127.0.0.1:{DISCOVERY_PORT}/ip"]}))
        self.run("ombrelyte-client", "configure", "--hostname", "home.example.net", "--api-key-stdin",
                 input="ombrel_test-key\n")

    def configure_instance(self, name: str, hostname: str) -> None:
        """The three steps of the documentation for a further host name, the configuration's
        address-echo endpoint put in first as configure() does."""
        folder = f"/etc/ombrelyte/instances/{name}"
        self.run("mkdir", "-p", folder)
        self.run("sh", "-c", f"cat >{folder}/config.json",
                 input=json.dumps({"ipv4DiscoveryUrls": [f"https://127.0.0.1:{DISCOVERY_PORT}/ip"]}))
        self.run("ombrelyte-client", "configure", "--instance", name, "--hostname", hostname, "--api-key-stdin",
                 input="ombrel_test-key\n")
        self.run("systemctl", "enable", "--now", f"ombrelyte-client@{name}")

    def answer_for(self, hostname: str, answer: str) -> None:
        """What the update service answers for `hostname` from now on."""
        os.makedirs(os.path.join(self.control, "answers"), exist_ok=True)
        with open(os.path.join(self.control, "answers", hostname), "w") as f:
            f.write(answer + "\n")

    def wait_for_cycle(self, count: int = 1, timeout: float = 90) -> float:
        return self.wait_for(lambda: len(self.requests()) >= count, timeout, f"{count} update request(s)")

    def apt_works(self) -> None:
        """apt-get check is clean and apt installs (and removes) a package."""
        self.run("apt-get", "check", "-q")
        self.apt_install(self.packages.probe_deb)
        self.run("apt-get", "purge", "-y", "-q", "ombrelyte-probe")
        audit = self.run("dpkg", "--audit").stdout.strip()
        self.check(audit == "", f"dpkg --audit: {audit}")
