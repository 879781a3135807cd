"""Measures the record check against a real authoritative server under a real resolver (the
record-check suite's lab, in namespaces of its own); see run.sh. Prints one figure per line.

One figure only: python3 bench/record_check/record_check_bench.py <function name>.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "daemon"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "blackbox"))

from daemon_bench import UpdateTimingSetup, delta, status_kib, thread_counters  # noqa: E402
from daemon_process import DaemonProcess  # noqa: E402
from dns_lab import SILENT, ZONE, DnsLab  # noqa: E402
from support import Reply, test_dns_client  # noqa: E402

HOST = f"bench.{ZONE}"
lab = None


class Confirming(UpdateTimingSetup):
    """The record-check test build's daemon (a day's interval) for `host` (HOST unless given), and
    an update service that puts every push into the zone, noting when it arrived."""

    def __init__(self, host: str = HOST):
        super().__init__("192.0.2.7")
        config = os.path.join(self.env["OMBRELYTE_CONFIG_DIR"], "config.json")
        with open(config) as f:
            text = f.read().replace("bench.example.net", host)
        with open(config, "w") as f:
            f.write(text)
        self.daemon = DaemonProcess(test_dns_client(), self.env)

    def _update(self, request) -> Reply:
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(request.path).query))
        if query["hostname"] == HOST:
            lab.set_record("bench", "A", query["myip"])
        return super()._update(request)

    def wait_confirmed(self) -> float:
        index = self.daemon.wait_for_line(f"INFO DNS bestätigt: {HOST} zeigt nach …", 30)
        return index


def push_to_confirmed(rounds: int = 5) -> None:
    seconds = []
    for _ in range(rounds):
        lab.set_record("bench", "A", "198.51.100.1")
        setup = Confirming()
        setup.wait_confirmed()
        seconds.append(time.monotonic() - setup.updates[0])
        setup.close()
    print(f"(a) update request to the INFO line of the confirmation (test build, a second per "
          f"minute: the first query 33 ms after the push): median {statistics.median(seconds):.3f} s, "
          f"max {max(seconds):.3f} s over {rounds} runs")


def daemon_memory_and_idle() -> None:
    lab.set_record("bench", "A", "198.51.100.1")
    setup = Confirming()
    setup.wait_confirmed()
    pid = setup.daemon._proc.pid
    time.sleep(5)
    anon = status_kib(pid, "RssAnon")
    before = thread_counters(pid)
    # The hourly check comes once in every 60 s of the test build, at its own phase.
    time.sleep(60)
    d = delta(before, thread_counters(pid))
    print(f"(b) daemon with the check on, after the confirmed push: RssAnon {anon} KiB "
          f"(target <= 2355 KiB)")
    print(f"(c) 60 s of the test build holding exactly one hourly check and nothing else: "
          f"{d['voluntary']} voluntary and {d['involuntary']} involuntary context switches, "
          f"{d['cpu_ticks']} CPU ticks (the check's own; nothing in between)")
    setup.close()


def stop_during_query(rounds: int = 5) -> None:
    # The confirmation of the first push asks a server that takes every query and answers none.
    seconds = []
    for _ in range(rounds):
        lab.silent_queries.clear()
        setup = Confirming(f"host.hang.{ZONE}")
        assert lab.silent_queries.wait(10)
        t0 = time.monotonic()
        setup.daemon.signal()
        setup.daemon.wait()
        seconds.append(time.monotonic() - t0)
        assert setup.daemon.lines[-1] == "INFO Beende auf Signal.", setup.daemon.lines
        setup.close()
    print(f"(e) SIGTERM while a query hangs, to the daemon's exit: median "
          f"{statistics.median(seconds) * 1000:.1f} ms, max {max(seconds) * 1000:.1f} ms over "
          f"{rounds} runs (target <= 50 ms)")


def rounds_back_to_back() -> None:
    lab.set_record("bench", "A", "192.0.2.7")
    bench = os.environ["OMBRELYTE_RECORD_CHECK_BENCH"]
    with tempfile.TemporaryDirectory(prefix="ombrelyte-bench-") as state:
        out = subprocess.run([bench, HOST, "192.0.2.7", "1000", "20", state,
                              os.environ["OMBRELYTE_TEST_RESOLV_CONF"]],
                             capture_output=True, text=True, check=True)
    print(f"(d) {out.stdout.strip()} (target <= 1 ms per check, growth <= 16 KiB)")


if __name__ == "__main__":
    lab = DnsLab(records=["bench A 198.51.100.1"],
                 resolver_data=[f"hang.{ZONE}. NS ns.hang.{ZONE}.", f"ns.hang.{ZONE}. A {SILENT}"])
    try:
        names = sys.argv[1:] or ["rounds_back_to_back", "push_to_confirmed",
                                 "daemon_memory_and_idle", "stop_during_query"]
        for name in names:
            globals()[name]()
    finally:
        lab.stop()
