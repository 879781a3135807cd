"""Measures the daemon's network watch; see run.sh. Prints one figure per line.

One figure only: python3 bench/netlink/netlink_bench.py <function name> (environment as in
run.sh).
"""

import ctypes
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "blackbox"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "daemon"))

import daemon_bench  # noqa: E402
from daemon_bench import delta, thread_counters  # noqa: E402
from daemon_process import DaemonProcess  # noqa: E402
from support import HTTPSServer, Reply, test_client, update_port  # noqa: E402

CHANGE_LINE = "INFO Netzwerkänderung erkannt — Zyklus wird vorgezogen."


def ip(*args: str) -> None:
    subprocess.run(["ip", *args], check=True)


class Setup(daemon_bench.Setup):
    """A daemon (test build, a day's interval: only a change explains a second cycle) whose
    discovery answers a new address every time, so every cycle sends an update."""

    def __init__(self):
        super().__init__(1440)
        self.answers = 0
        self.updates = []
        self.arrived = threading.Condition()
        self.discovery.on("/ip", self._next_address)
        self.service = HTTPSServer(port=update_port()).start()
        self.service.on("/nic/update", self._update)
        self.daemon = DaemonProcess(test_client(), self.env)
        self.wait_for_updates(1)

    def _next_address(self, _request) -> Reply:
        self.answers += 1
        return Reply(200, f"192.0.2.{self.answers}\n")

    def _update(self, _request) -> Reply:
        with self.arrived:
            self.updates.append(time.monotonic())
            self.arrived.notify_all()
        return Reply(200, f"good 192.0.2.{self.answers}\n")

    def wait_for_updates(self, count: int, timeout: float = 30) -> float:
        with self.arrived:
            if not self.arrived.wait_for(lambda: len(self.updates) >= count, timeout):
                raise SystemExit(f"no update request {count} within {timeout} s")
            return self.updates[count - 1]

    def close(self):
        self.daemon.signal()
        self.daemon.wait()
        self.daemon.kill()
        self.service.stop()
        super().close()


def change_to_request(rounds: int = 10) -> None:
    # A fresh daemon each round: two brought-forward cycles lie at least 30 s apart.
    seconds = []
    for i in range(rounds):
        setup = Setup()
        time.sleep(0.5)
        t0 = time.monotonic()
        ip("addr", "add", f"198.51.100.{i + 1}/24", "dev", "va")
        seconds.append(setup.wait_for_updates(2) - t0)
        assert CHANGE_LINE in setup.daemon.lines, setup.daemon.lines
        setup.close()
    print(f"(a) `ip addr add` to the update request: median {statistics.median(seconds):.2f} s, "
          f"min {min(seconds):.2f} s, max {max(seconds):.2f} s over {rounds} runs "
          f"(target < 3 s; the settling time is 2 s)")


def idle_wakeups() -> None:
    setup = Setup()
    # The self-update worker's first check (2 s in this build) is over by then.
    time.sleep(5)
    pid = setup.daemon._proc.pid
    before = thread_counters(pid)
    time.sleep(60)
    d = delta(before, thread_counters(pid))
    print(f"(b) 60 s with the watch open and no change: {d['voluntary']} voluntary and "
          f"{d['involuntary']} involuntary context switches, {d['cpu_ticks']} CPU ticks "
          f"(target 0)")
    setup.close()


def main() -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET, before any thread starts
        raise SystemExit("needs root: unshare(CLONE_NEWNET): " + os.strerror(ctypes.get_errno()))
    ip("link", "set", "lo", "up")
    ip("link", "add", "va", "type", "veth", "peer", "name", "vb")
    ip("link", "set", "va", "up")
    ip("link", "set", "vb", "up")
    for figure in sys.argv[1:] or ["change_to_request", "idle_wakeups"]:
        globals()[figure]()


if __name__ == "__main__":
    main()
