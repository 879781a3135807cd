"""Measures the waiting daemon; see run.sh. Prints one figure per line.

One figure only: python3 bench/daemon/daemon_bench.py <function name> (environment as in run.sh).
"""

import glob
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "blackbox"))

import netns  # noqa: E402
from daemon_process import DaemonProcess  # noqa: E402
from support import HTTPSServer, Reply, client, test_client, test_pki, update_port  # noqa: E402
from trust_store import store_size, use_system_store_with  # noqa: E402

LOOP_PREFIX = "INFO Update-Worker gestartet"


def thread_counters(pid: int) -> dict:
    """Voluntary and involuntary context switches summed over every thread of the process,
    and its CPU time in clock ticks."""
    total = {"voluntary": 0, "involuntary": 0}
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        with open(status) as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    total["voluntary"] += int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches:"):
                    total["involuntary"] += int(line.split()[1])
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    total["cpu_ticks"] = int(fields[11]) + int(fields[12])  # utime + stime
    return total


def delta(before: dict, after: dict) -> dict:
    return {k: after[k] - before[k] for k in before}


class Setup:
    def __init__(self, interval: int):
        self.tmp = tempfile.TemporaryDirectory(prefix="ombrelyte-bench-")
        self.env = {"OMBRELYTE_CONFIG_DIR": os.path.join(self.tmp.name, "config"),
                    "OMBRELYTE_STATE_DIR": os.path.join(self.tmp.name, "state")}
        self.discovery = HTTPSServer().start()
        self.discovery.on("/ip", Reply(200, "192.0.2.7\n"))
        os.makedirs(self.env["OMBRELYTE_CONFIG_DIR"])
        with open(os.path.join(self.env["OMBRELYTE_CONFIG_DIR"], "config.json"), "w") as f:
            json.dump({"hostname": "bench.example.net", "apiKey": "ombrel_bench",
                       "updateIntervalMinutes": interval,
                       "ipv4DiscoveryUrls": [self.discovery.url("/ip")]}, f)

    def close(self):
        self.discovery.stop()
        self.tmp.cleanup()


class UpdateTimingSetup(Setup):
    """A daemon (test build, a day's interval: only a brought-forward cycle explains a second
    one) and an update service that notes when each request arrives and confirms `public`.
    The subclass answers discovery and then calls start_daemon()."""

    def __init__(self, public: str):
        super().__init__(1440)
        self.public = public
        self.updates = []
        self.arrived = threading.Condition()
        self.service = HTTPSServer(port=update_port()).start()
        self.service.on("/nic/update", self._update)

    def start_daemon(self) -> None:
        self.daemon = DaemonProcess(test_client(), self.env)
        self.wait_for_updates(1)

    def _update(self, _request) -> Reply:
        with self.arrived:
            self.updates.append(time.monotonic())
            self.arrived.notify_all()
        return Reply(200, f"good {self.public}\n")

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


def enter_network_namespace() -> None:
    """The network suites' own namespace (loopback up), for the benchmarks that change the
    network; call it before any thread starts."""
    try:
        netns.enter_own_network_namespace()
    except unittest.SkipTest as reason:
        raise SystemExit(f"needs root and veth: {reason}")


def quiet_minute(pid: int) -> dict:
    """The context switches and CPU ticks of 60 s in which nothing happens, counted once the
    self-update worker's first check (2 s in the test build) is over."""
    time.sleep(5)
    before = thread_counters(pid)
    time.sleep(60)
    return delta(before, thread_counters(pid))


def started_and_cycled(exe: str, setup: Setup, cycle_line: str, extra_env=None) -> DaemonProcess:
    daemon = DaemonProcess(exe, {**setup.env, **(extra_env or {})})
    daemon.wait_for_line(LOOP_PREFIX + " …", timeout=30)
    daemon.wait_for_line(cycle_line, timeout=30)
    time.sleep(0.5)  # let the status write and the start of the wait settle
    return daemon


def wakeups_while_waiting(service: HTTPSServer) -> None:
    # Test build, interval 60 minutes: a 60-second wait after the first cycle.
    setup = Setup(60)
    daemon = started_and_cycled(test_client(), setup, "INFO DynDNS aktualisiert: 192.0.2.7.")
    pid = daemon._proc.pid
    before = thread_counters(pid)
    time.sleep(55)
    d = delta(before, thread_counters(pid))
    print(f"(a) 55 s of a 60 s wait: {d['voluntary']} voluntary and {d['involuntary']} "
          f"involuntary context switches, {d['cpu_ticks']} CPU ticks (target 0)")
    daemon.signal()
    daemon.wait()
    daemon.kill()
    setup.close()


def shutdown_latency(service: HTTPSServer, rounds: int = 10) -> None:
    latencies = []
    for _ in range(rounds):
        setup = Setup(60)
        daemon = started_and_cycled(test_client(), setup, "INFO DynDNS aktualisiert: 192.0.2.7.")
        t0 = time.monotonic()
        daemon.signal(signal.SIGTERM)
        code = daemon._proc.wait()
        latencies.append((time.monotonic() - t0) * 1000)
        assert code == 0, code
        daemon.kill()
        setup.close()
    print(f"(b) SIGTERM during the wait to exit: median {statistics.median(latencies):.1f} ms, "
          f"max {max(latencies):.1f} ms over {rounds} runs (target < 50 ms)")


def largest_interval(service: HTTPSServer) -> None:
    # Release build (60 seconds a minute): the wait's deadline lies beyond the clock's range.
    # The update service cannot be reached, so the cycle fails; only the wait matters here.
    setup = Setup(153722867)
    daemon = DaemonProcess(client(), setup.env)
    daemon.wait_for_line(LOOP_PREFIX + " …", timeout=30)
    daemon.wait_for_line("WARN Update-Request fehlgeschlagen (Netzwerkfehler?): …", timeout=60)
    time.sleep(0.5)
    pid = daemon._proc.pid
    before = thread_counters(pid)
    time.sleep(10)
    d = delta(before, thread_counters(pid))
    alive = daemon._proc.poll() is None
    print(f"(c) interval 153722867 min ({daemon.lines[1].split('Intervall ')[1].split(',')[0]}): "
          f"over 10 s {d['cpu_ticks']} CPU ticks, {d['voluntary']} voluntary context switches, "
          f"still waiting: {alive}")
    daemon.signal()
    daemon.wait()
    daemon.kill()
    setup.close()


def clock_jump(service: HTTPSServer) -> None:
    libs = glob.glob("/usr/lib/*/faketime/libfaketime.so.1")
    if not libs:
        print("(d) skipped: libfaketime not installed")
        return
    # Test build, interval 5 minutes = 5 s. The wall clock jumps a day ahead after the first
    # cycle; the monotonic clock is left alone.
    setup = Setup(5)
    stamp = os.path.join(setup.tmp.name, "faketime")
    with open(stamp, "w") as f:
        f.write("+0\n")
    env = {"LD_PRELOAD": libs[0], "FAKETIME_TIMESTAMP_FILE": stamp, "FAKETIME_NO_CACHE": "1",
           "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
    daemon = started_and_cycled(test_client(), setup, "INFO DynDNS aktualisiert: 192.0.2.7.", env)
    cycles = lambda: len(setup.discovery.requests)  # every cycle asks discovery once
    n0 = cycles()
    with open(stamp, "w") as f:
        f.write("+1d\n")
    time.sleep(3)
    after_3s = cycles() - n0
    time.sleep(9)
    after_12s = cycles() - n0
    status = json.load(open(os.path.join(setup.env["OMBRELYTE_STATE_DIR"], "status.json")))
    print(f"(d) wall clock +1 day after the first cycle: further cycles 3 s later {after_3s}, "
          f"12 s later {after_12s} (one per 5 s expected: 0 then 2); "
          f"status updatedAt {status['updatedAt']}")
    daemon.signal()
    daemon.wait()
    daemon.kill()
    setup.close()


def status_kib(pid: int, field: str = "VmRSS") -> int:
    """A memory figure of /proc/<pid>/status in KiB (VmRSS: resident, RssAnon: private)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def memory_over_cycles(service: HTTPSServer, cycles: int = 100) -> None:
    # Test build, interval 1 minute = 1 s; the discovered address alternates, so every cycle
    # sends an update request.
    setup = Setup(1)
    answers = iter(range(10**6))
    setup.discovery.on("/ip", lambda req: Reply(200, f"192.0.2.{next(answers) % 2 + 1}\n"))
    daemon = DaemonProcess(test_client(), setup.env)
    daemon.wait_for_line(LOOP_PREFIX + " …", timeout=30)
    pid = daemon._proc.pid
    while len(setup.discovery.requests) < 2:
        time.sleep(0.05)
    first = status_kib(pid)
    while len(setup.discovery.requests) < cycles + 1:
        time.sleep(0.2)
    last = status_kib(pid)
    print(f"(e) resident memory after the first cycle {first} KiB, after {cycles} cycles "
          f"{last} KiB")
    daemon.signal()
    daemon.wait()
    daemon.kill()
    setup.close()


# The figures below take the system's trust store (see ../trust_store.py): no SSL_CERT_FILE.
SYSTEM_STORE = {"SSL_CERT_FILE": None}


def ended_cpu_ms(daemon: DaemonProcess) -> float:
    """Ends the daemon with SIGTERM; its whole CPU time (every thread, exited ones too)."""
    daemon.signal()
    _, status, usage = os.wait4(daemon._proc.pid, 0)
    daemon._proc.returncode = os.waitstatus_to_exitcode(status)
    daemon._reader.join(10)
    daemon.kill()
    return (usage.ru_utime + usage.ru_stime) * 1000


def first_cycle_system_store(service: HTTPSServer, rounds: int = 10) -> None:
    # Test build, interval 60 minutes: start-up and the first cycle, then SIGTERM in the wait.
    cpu, anon = [], []
    for _ in range(rounds):
        setup = Setup(60)
        daemon = started_and_cycled(test_client(), setup, "INFO DynDNS aktualisiert: 192.0.2.7.",
                                    SYSTEM_STORE)
        anon.append(status_kib(daemon._proc.pid, "RssAnon"))
        cpu.append(ended_cpu_ms(daemon))
        setup.close()
    print(f"(f) system store, start-up + first cycle + exit: CPU median "
          f"{statistics.median(cpu):.1f} ms, max {max(cpu):.1f} ms (target <= 40 ms); RssAnon "
          f"after the first cycle median {statistics.median(anon):.0f} KiB, max {max(anon)} KiB "
          f"(target <= 2048 KiB) over {rounds} runs")


def cycles_system_store(service: HTTPSServer, cycles: int = 1000, changing: bool = True) -> None:
    # The bench's own copy of the test build counts no time per minute, so cycles follow one
    # another at once (it has no install-source marker, so the self-update stays off). When
    # changing, the discovered address alternates and every cycle also sends an update request;
    # otherwise every cycle after the first only asks the echo endpoint.
    setup = Setup(1)
    answers = iter(range(10**7))
    if changing:
        setup.discovery.on("/ip", lambda req: Reply(200, f"192.0.2.{next(answers) % 2 + 1}\n"))
    daemon = DaemonProcess(os.environ["OMBRELYTE_FAST_CLIENT"], {**setup.env, **SYSTEM_STORE})
    pid = daemon._proc.pid
    done = lambda: len(setup.discovery.requests) - 1  # the cycle after the last one has begun
    while done() < 1:
        time.sleep(0.001)
    first_anon, first = status_kib(pid, "RssAnon"), thread_counters(pid)
    end = time.monotonic() + 600
    while done() < 1 + cycles and time.monotonic() < end:
        time.sleep(0.05)
    n = done() - 1
    last_anon, last = status_kib(pid, "RssAnon"), thread_counters(pid)
    per_cycle = (last["cpu_ticks"] - first["cpu_ticks"]) * 1000 / os.sysconf("SC_CLK_TCK") / n
    label = "(g) changed" if changing else "(g') unchanged"
    print(f"{label}, system store, {n} cycles after the first: RssAnon {first_anon} KiB after "
          f"the first, {last_anon} KiB after the last, growth {last_anon - first_anon} KiB "
          f"(target <= 64 KiB); CPU {per_cycle:.2f} ms per cycle (target <= 3 ms, unchanged "
          f"<= 0.5 ms)")
    daemon.signal()
    daemon.wait()
    daemon.kill()
    setup.close()


def unchanged_cycles_system_store(service: HTTPSServer) -> None:
    cycles_system_store(service, changing=False)


def sigterm_hung_request_system_store(service: HTTPSServer, rounds: int = 10) -> None:
    service.on("/nic/update", Reply(hang=True))
    latencies = []
    for _ in range(rounds):
        setup = Setup(60)
        before = len(service.requests)
        daemon = DaemonProcess(test_client(), {**setup.env, **SYSTEM_STORE})
        while len(service.requests) == before:
            time.sleep(0.005)
        time.sleep(0.05)  # the daemon now waits for the answer
        t0 = time.monotonic()
        daemon.signal()
        daemon._proc.wait()
        latencies.append((time.monotonic() - t0) * 1000)
        daemon.wait()
        daemon.kill()
        setup.close()
    service.on("/nic/update", Reply(200, "good 192.0.2.7\n"))
    print(f"(h) system store, SIGTERM while the update request hangs to exit: median "
          f"{statistics.median(latencies):.1f} ms, max {max(latencies):.1f} ms over {rounds} "
          f"runs (target < 50 ms)")


def system_store(service: HTTPSServer) -> None:
    store = use_system_store_with(test_pki().ca_file)
    try:
        print(f"(f-h) trust store: {store_size()}")
        first_cycle_system_store(service)
        cycles_system_store(service)
        unchanged_cycles_system_store(service)
        sigterm_hung_request_system_store(service)
    finally:
        subprocess.run(["umount", "/etc/ssl/certs"], check=False)
        store.cleanup()


def main() -> None:
    service = HTTPSServer(port=update_port()).start()
    service.on("/nic/update", Reply(200, "good 192.0.2.7\n"))
    try:
        shutdown_latency(service)
        clock_jump(service)
        largest_interval(service)
        wakeups_while_waiting(service)
        memory_over_cycles(service)
        system_store(service)
    finally:
        service.stop()


if __name__ == "__main__":
    if len(sys.argv) > 1:
        service = HTTPSServer(port=update_port()).start()
        service.on("/nic/update", Reply(200, "good\n"))
        try:
            globals()[sys.argv[1]](service)
        finally:
            service.stop()
    else:
        main()
