"""Measures the daemon's ear for gateway announcements; see run.sh. Prints one figure per line.

One figure only: python3 bench/gateway/gateway_bench.py <function name> (environment as in
run.sh).
"""

import os
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "blackbox"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "daemon"))

import daemon_bench  # noqa: E402
from daemon_bench import quiet_minute, status_kib  # noqa: E402
from gateway_lab import GATEWAY, GatewayLab  # noqa: E402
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
        # Beside the daemon's listener, one that notes when the gateway's datagrams arrive.
        self.heard = []
        self.ear = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.ear.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ear.bind(("224.0.0.1", 5350))
        threading.Thread(target=self._listen, daemon=True).start()
        self.start_daemon()

    def _listen(self) -> None:
        while True:
            try:
                _, source = self.ear.recvfrom(64)
            except OSError:
                return
            if source == (GATEWAY, 5351):
                self.heard.append(time.monotonic())

    def close(self):
        super().close()
        self.ear.close()
        self.lab.close()
        self.lab_dir.cleanup()


def change_to_request(rounds: int = 60) -> None:
    # A fresh lab and daemon each round: two brought-forward cycles lie at least 30 s apart.
    from_change, from_announcement = [], []
    for _ in range(rounds):
        setup = Setup()
        time.sleep(0.5)
        setup.public = "203.0.113.3"
        t0 = time.monotonic()
        setup.lab.change_wan_address(3)
        updated = setup.wait_for_updates(2)
        assert ROUTER_LINE in setup.daemon.lines, setup.daemon.lines
        from_change.append(updated - t0)
        from_announcement.append(updated - min(t for t in setup.heard if t >= t0))
        setup.close()
    for name, seconds, target in (
            ("WAN change", from_change, ""),
            ("first announcement", from_announcement,
             " (target: median <= 8 s; the settling time is 2 s, the spread up to 10 s)")):
        print(f"(a) the gateway's {name} to the update request: median "
              f"{statistics.median(seconds):.2f} s, min {min(seconds):.2f} s, "
              f"max {max(seconds):.2f} s over {rounds} runs{target}")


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
