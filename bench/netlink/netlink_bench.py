"""Measures the daemon's network watch; see run.sh. Prints one figure per line.

One figure only: python3 bench/netlink/netlink_bench.py <function name> (environment as in
run.sh).
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "blackbox"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "daemon"))

import daemon_bench  # noqa: E402
from daemon_bench import quiet_minute  # noqa: E402
from netns import ip  # noqa: E402
from support import Reply  # noqa: E402

CHANGE_LINE = "INFO Netzwerkänderung erkannt — Zyklus wird vorgezogen."


class Setup(daemon_bench.UpdateTimingSetup):
    """A daemon whose discovery answers a new address every time, so every cycle sends an
    update."""

    def __init__(self):
        super().__init__("192.0.2.0")
        self.answers = 0
        self.discovery.on("/ip", self._next_address)
        self.start_daemon()

    def _next_address(self, _request) -> Reply:
        self.answers += 1
        self.public = f"192.0.2.{self.answers}"
        return Reply(200, self.public + "\n")


def change_to_request(rounds: int = 30) -> None:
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
          f"(target: median <= 8 s; the settling time is 2 s, the spread up to 10 s)")


def idle_wakeups() -> None:
    setup = Setup()
    d = quiet_minute(setup.daemon._proc.pid)
    print(f"(b) 60 s with the watch open and no change: {d['voluntary']} voluntary and "
          f"{d['involuntary']} involuntary context switches, {d['cpu_ticks']} CPU ticks "
          f"(target 0)")
    setup.close()


def main() -> None:
    daemon_bench.enter_network_namespace()
    ip("link", "add", "va", "type", "veth", "peer", "name", "vb")
    ip("link", "set", "va", "up")
    ip("link", "set", "vb", "up")
    for figure in sys.argv[1:] or ["change_to_request", "idle_wakeups"]:
        globals()[figure]()


if __name__ == "__main__":
    main()
