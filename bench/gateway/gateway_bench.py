"""Measures the daemon's ear for gateway announcements; see run.sh. Prints one figure per line.

One figure only: python3 bench/gateway/gateway_bench.py <function name> (environment as in
run.sh).
"""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "blackbox"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "daemon"))

import daemon_bench  # noqa: E402
from daemon_bench import quiet_minute, status_kib  # noqa: E402
from gateway_lab import GatewayLab  # noqa: E402
from support import Reply  # noqa: E402

ROUTER_LINE = "INFO Router 192.0.2.1 meldet eine neue öffentliche Adresse — Zyklus wird vorgezogen."


class Setup(daemon_bench.UpdateTimingSetup):
    """The gateway lab with its daemon, and our daemon whose discovery reports what the test
    says."""

    def __init__(self):
        super().__init__("203.0.113.2")
        self.lab_dir = tempfile.TemporaryDirectory(prefix="ombrelyte-gateway-")
        self.lab = GatewayLab(self.lab_dir.name)
        self.lab.start_gateway_daemon()
        self.discovery.on("/ip", lambda _request: Reply(200, self.public + "\n"))
        self.start_daemon()

    def close(self):
        super().close()
        self.lab.close()
        self.lab_dir.cleanup()


def change_to_request(rounds: int = 10) -> None:
    # A fresh lab and daemon each round: two brought-forward cycles lie at least 30 s apart.
    seconds = []
    for _ in range(rounds):
        setup = Setup()
        time.sleep(0.5)
        setup.public = "203.0.113.3"
        t0 = time.monotonic()
        setup.lab.change_wan_address(3)
        seconds.append(setup.wait_for_updates(2) - t0)
        assert ROUTER_LINE in setup.daemon.lines, setup.daemon.lines
        setup.close()
    print(f"(a) the gateway's WAN change to the update request: median "
          f"{statistics.median(seconds):.2f} s, min {min(seconds):.2f} s, max {max(seconds):.2f} s "
          f"over {rounds} runs (target <= 3 s; the settling time is 2 s)")


def idle_wakeups() -> None:
    setup = Setup()
    d = quiet_minute(setup.daemon._proc.pid)
    print(f"(b) 60 s with the watch and the listener open, the gateway daemon running and "
          f"announcing nothing: {d['voluntary']} voluntary and {d['involuntary']} involuntary "
          f"context switches, {d['cpu_ticks']} CPU ticks (target 0)")
    setup.close()


def memory() -> None:
    setup = Setup()
    time.sleep(0.5)
    pid = setup.daemon._proc.pid
    first = status_kib(pid, "RssAnon")
    setup.public = "203.0.113.3"
    setup.lab.change_wan_address(3)
    setup.wait_for_updates(2)
    time.sleep(0.5)
    after = status_kib(pid, "RssAnon")
    print(f"(c) RssAnon after the first cycle {first} KiB, after an announcement-started cycle "
          f"{after} KiB (target <= 2048 KiB)")
    setup.close()


def main() -> None:
    daemon_bench.enter_network_namespace()
    for figure in sys.argv[1:] or ["change_to_request", "idle_wakeups", "memory"]:
        globals()[figure]()


if __name__ == "__main__":
    main()
