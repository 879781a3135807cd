"""The daemon as a running process whose log lines a test can wait for."""

import os
import re
import signal
import subprocess
import threading
import time
from typing import Callable, List, Optional

from support import test_pki

# "2024-03-07 08:05:09 [INFO] text" -> "INFO text"
_PLAIN_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[([A-Z]+)\] (.*)$")


class DaemonProcess:
    def __init__(self, exe: str, env: dict, preexec_fn: Optional[Callable[[], None]] = None,
                 args: tuple = ()):
        # A variable given as None is left out (benchmarks drop SSL_CERT_FILE that way).
        full_env = {k: v for k, v in {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "SSL_CERT_FILE": test_pki().ca_file,
            **env,
        }.items() if v is not None}
        self._proc = subprocess.Popen([exe, "run", *args], env=full_env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      preexec_fn=preexec_fn)
        self._lines: List[str] = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        for raw in self._proc.stdout:
            line = raw.decode().rstrip("\n")
            m = _PLAIN_LINE.match(line)
            with self._cond:
                self._lines.append(f"{m.group(1)} {m.group(2)}" if m else line)
                self._cond.notify_all()

    @property
    def lines(self) -> List[str]:
        with self._cond:
            return list(self._lines)

    def wait_for_line(self, text: str, timeout: float = 15) -> int:
        """Waits until a line equal to text (or starting with it, for "…" endings) appears;
        returns its index."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for i, line in enumerate(self._lines):
                    if line == text or (text.endswith("…") and line.startswith(text[:-1])):
                        return i
                left = end - time.monotonic()
                if left <= 0 or (self._proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no line {text!r} in {self._lines!r}")
                self._cond.wait(min(left, 0.2))

    def signal(self, sig: int = signal.SIGTERM) -> None:
        self._proc.send_signal(sig)

    def wait(self, timeout: float = 10) -> int:
        code = self._proc.wait(timeout)
        self._reader.join(timeout)
        return code

    def stderr(self) -> bytes:
        return self._proc.stderr.read()

    def kill(self) -> None:
        if self._proc.poll() is None:
            self._proc.kill()
            self._proc.wait()
        self._proc.stdout.close()
        self._proc.stderr.close()
