"""What the tests of the operator commands need beyond support.py's sandbox: the usage line,
the user nobody and a real pseudo-terminal on standard input."""

import fcntl
import os
import select
import subprocess
import termios
import time

from support import client

NOBODY = 65534

USAGE_LINE = (
    "Verwendung: ombrelyte-client configure [--hostname <fqdn>] [--interval <min>] "
    "[--ipv4|--no-ipv4] [--ipv6|--no-ipv6] [--api-key-stdin] [--test] [--instance <name>]\n"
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
