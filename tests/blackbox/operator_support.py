"""What the tests of the operator commands need beyond support.py: a sandbox whose
directories other users can enter (to run the program as nobody), a PATH of our own with a
fake systemctl in it, and a real pseudo-terminal on standard input."""

import fcntl
import json
import os
import select
import shlex
import shutil
import subprocess
import tempfile
import termios
import time
import unittest

from support import VERSION, client, run_client

NOBODY = 65534

USAGE_LINE = (
    "Verwendung: ombrelyte-client configure [--hostname <fqdn>] [--interval <min>] "
    "[--ipv4|--no-ipv4] [--ipv6|--no-ipv6] [--api-key-stdin]\n"
)


def config_json(**fields):
    """A configuration file's text: the defaults with the given fields replaced."""
    record = {
        "hostname": "",
        "apiKey": "",
        "updateIntervalMinutes": 5,
        "enableIpv4": True,
        "enableIpv6": False,
        "ipv4DiscoveryUrls": ["https://api.ipify.org", "https://ipv4.icanhazip.com"],
        "ipv6DiscoveryUrls": ["https://api6.ipify.org", "https://ipv6.icanhazip.com"],
    }
    record.update(fields)
    return json.dumps(record, indent=2) + "\n"


class Sandbox:
    """A fresh configuration directory, state directory and PATH directory, readable by every
    user so that the program can also run as nobody. PATH holds only our directory, so there
    is no systemctl until a test puts a fake one there."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="ombrelyte-op-")
        os.chmod(self.root, 0o755)
        self.config_dir = os.path.join(self.root, "etc")
        self.state_dir = os.path.join(self.root, "state")
        self.bin_dir = os.path.join(self.root, "bin")
        for d in (self.config_dir, self.state_dir, self.bin_dir):
            os.mkdir(d)
            os.chmod(d, 0o755)
        self.calls_file = os.path.join(self.root, "systemctl-calls")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    @property
    def config_file(self):
        return os.path.join(self.config_dir, "config.json")

    @property
    def ipstate_file(self):
        return os.path.join(self.state_dir, "ipstate.json")

    @property
    def status_file(self):
        return os.path.join(self.state_dir, "status.json")

    def write(self, path, text, mode=0o644):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)

    def write_config(self, mode=0o644, **fields):
        self.write(self.config_file, config_json(**fields), mode)

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def read_config(self):
        return json.loads(self.read(self.config_file))

    def snapshot(self):
        """Every file under the sandbox's configuration and state directories with its
        content, mode and modification time."""
        files = {}
        for top in (self.config_dir, self.state_dir):
            for dirpath, _, names in os.walk(top):
                for name in names:
                    path = os.path.join(dirpath, name)
                    st = os.stat(path)
                    with open(path, "rb") as f:
                        files[path] = (f.read(), st.st_mode, st.st_mtime_ns)
        return files

    def env(self, **extra):
        """The directories of this sandbox, PATH with only our own directory, UTC as the
        local zone; `extra` on top (an empty directory value means the default one)."""
        env = {
            "PATH": self.bin_dir,
            "OMBRELYTE_CONFIG_DIR": self.config_dir,
            "OMBRELYTE_STATE_DIR": self.state_dir,
            "TZ": "UTC",
        }
        env.update(extra)
        return env

    # -- a fake systemctl -------------------------------------------------------------------

    def fake_systemctl(self, load_state="loaded\n", active="active\n", enabled="enabled\n"):
        """A systemctl that records its arguments, writes noise on standard error and answers
        the three queries with the given texts, with the non-zero exit statuses the real one
        uses for a stopped or disabled unit."""
        script = f"""#!/bin/sh
printf '%s\\n' "$*" >> {shlex.quote(self.calls_file)}
echo "Failed to connect to bus" >&2
case "$1" in
  show) printf '%s' {shlex.quote(load_state)}; exit 0 ;;
  is-active) printf '%s' {shlex.quote(active)}; [ {shlex.quote(active.strip())} = active ] || exit 3 ;;
  is-enabled) printf '%s' {shlex.quote(enabled)}; [ {shlex.quote(enabled.strip())} = enabled ] || exit 1 ;;
  *) exit 1 ;;
esac
"""
        self._install_systemctl(script)

    def hanging_systemctl(self):
        """A systemctl that never answers, and keeps a child of its own on the pipe."""
        script = f"""#!/bin/sh
printf '%s\\n' "$*" >> {shlex.quote(self.calls_file)}
/bin/sleep 120 &
exec /bin/sleep 120
"""
        self._install_systemctl(script)

    def _install_systemctl(self, script):
        path = os.path.join(self.bin_dir, "systemctl")
        self.write(path, script, 0o755)
        self.write(self.calls_file, "", 0o666)

    def systemctl_calls(self):
        if not os.path.exists(self.calls_file):
            return []
        return [line.split(" ") for line in self.read(self.calls_file).splitlines()]

    # -- running the program ----------------------------------------------------------------

    def run(self, *args, input=b"", env=None, uid=None, exe=None, timeout=60):
        """Runs the program to its end with `input` on a pipe. uid runs it as that user and
        group, without supplementary groups."""
        prefix = []
        if uid is not None:
            setpriv = shutil.which("setpriv", path="/usr/bin:/bin")
            if setpriv is None:
                raise unittest.SkipTest("setpriv is needed to run as another user")
            prefix = [f"--reuid={uid}", f"--regid={uid}", "--clear-groups", exe or client()]
            exe = setpriv
        return run_client(
            *prefix, *args, exe=exe, env=env if env is not None else self.env(), stdin=input,
            timeout=timeout,
        )


class TerminalRun:
    """The program with a real pseudo-terminal as its standard input and controlling
    terminal, and pipes for standard output and standard error. The test types on the
    terminal's other end and looks at the terminal's modes through its own copy of the
    terminal side."""

    def __init__(self, sandbox, *args, env=None):
        self.master, self.slave = os.openpty()
        self.proc = subprocess.Popen(
            [client(), *args],
            stdin=self.slave,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env if env is not None else sandbox.env(),
            start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
        )
        self.stdout = b""
        self.echoed = b""

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def _pump(self, timeout):
        readable, _, _ = select.select([self.proc.stdout, self.master], [], [], timeout)
        for r in readable:
            if r is self.master:
                self.echoed += os.read(self.master, 4096)
            else:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                self.stdout += chunk
                if not chunk:
                    return False
        return True

    def wait_for_output(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.stdout:
            left = deadline - time.monotonic()
            if left <= 0 or not self._pump(left):
                raise AssertionError(f"{text!r} not on standard output: {self.stdout!r}")

    def type(self, data):
        os.write(self.master, data)

    def finish(self, timeout=10):
        """Waits for the end; gives (exit status, standard output, standard error)."""
        deadline = time.monotonic() + timeout
        while self._pump(max(0.0, deadline - time.monotonic())):
            if time.monotonic() > deadline:
                self.proc.kill()
                raise AssertionError("program did not end")
        code = self.proc.wait(timeout=timeout)
        stderr = self.proc.stderr.read()
        while select.select([self.master], [], [], 0)[0]:
            self.echoed += os.read(self.master, 4096)
        return code, self.stdout.decode(), stderr.decode()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        os.close(self.master)
        os.close(self.slave)
