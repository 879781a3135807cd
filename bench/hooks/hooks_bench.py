"""Measures what hooks cost the daemon; see run.sh. Prints one figure per line.

The daemon is the test build (a minute is a second), interval one minute: a cycle a second.
Each hook is a shell script in the configuration directory's hooks.d.

The stop figure models systemd as PID 1: this process becomes the subreaper of what it starts
and reaps the orphans of killed hooks at once, as systemd does; without that, the daemon's
wait for a killed hook's group ends only when whoever inherits the orphans reaps them.

One figure only: python3 bench/hooks/hooks_bench.py <function name> (environment as in run.sh).
"""

import ctypes
import os
import re
import shutil
import signal
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "blackbox"))

from daemon_process import DaemonProcess  # noqa: E402
from support import HTTPSServer, Reply, test_client, update_port  # noqa: E402

CYCLES = 30
PR_SET_CHILD_SUBREAPER = 36


class Daemon:
    """A configuration, a hooks directory with the given hooks and the daemon over them;
    `exe` wraps the test build (strace)."""

    def __init__(self, hooks: dict, exe: str = "", hooks_dir: bool = True):
        self.tmp = tempfile.TemporaryDirectory(prefix="ombrelyte-bench-hooks-")
        config = os.path.join(self.tmp.name, "config")
        self.hooks = os.path.join(config, "hooks.d")
        os.makedirs(self.hooks if hooks_dir else config)
        for name, text in hooks.items():
            path = os.path.join(self.hooks, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.discovery = HTTPSServer().start()
        self.cycles = []
        self.discovery.on("/ip", self._discovered)
        with open(os.path.join(config, "config.json"), "w") as f:
            f.write('{"hostname": "bench.example.net", "apiKey": "ombrel_bench", '
                    '"updateIntervalMinutes": 1, '
                    f'"ipv4DiscoveryUrls": ["{self.discovery.url("/ip")}"]}}')
        self.env = {"OMBRELYTE_CONFIG_DIR": config,
                    "OMBRELYTE_STATE_DIR": os.path.join(self.tmp.name, "state")}
        self.traced = bool(exe)
        self.process = DaemonProcess(exe or test_client(), self.env)

    def _discovered(self, _request) -> Reply:
        self.cycles.append(time.monotonic())
        return Reply(200, "192.0.2.7\n")

    def wait_cycles(self, count: int) -> None:
        end = time.monotonic() + count * 3 + 30
        while len(self.cycles) < count:
            if time.monotonic() > end:
                raise SystemExit(f"no {count} cycles: {self.process.lines}")
            time.sleep(0.01)

    def cpu_ns(self) -> dict:
        """The daemon's own CPU time by thread, in nanoseconds (its children's is not in it)."""
        pid = self.process._proc.pid
        cpu = {}
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu[tid] = int(f.read().split()[0])
        return cpu

    def close(self) -> None:
        # Under strace the daemon is strace's child, and the stop goes to it.
        pid = self.process._proc.pid
        if self.process._proc.poll() is None:
            if self.traced:
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    pid = int(f.read().split()[0])
            os.kill(pid, signal.SIGTERM)
        self.process.wait()
        self.process.kill()
        self.discovery.stop()
        self.tmp.cleanup()


def traced_cycles(label: str, hooks_dir: bool) -> None:
    out = tempfile.NamedTemporaryFile(prefix="ombrelyte-bench-strace-", delete=False).name
    wrapper = out + ".sh"
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec strace -f -qq -e trace=execve,clone,clone3,fork,vfork,openat "
                f"-o {out} {test_client()} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    daemon = Daemon({}, wrapper, hooks_dir)
    daemon.wait_cycles(2)
    first = len(daemon.cycles)
    time.sleep(0.5)
    mark = os.path.getsize(out)
    daemon.wait_cycles(first + CYCLES)
    time.sleep(0.5)
    with open(out) as f:
        f.seek(mark)
        calls = f.read().splitlines()
    daemon.close()
    os.remove(out)
    os.remove(wrapper)
    spawned = [c for c in calls if re.search(r"\b(execve|fork|vfork)\(", c)
               or (re.search(r"\bclone3?\(", c) and "CLONE_THREAD" not in c)]
    looks = [c for c in calls if "openat(" in c and "hooks.d" in c]
    print(f"(a{label}) {CYCLES} cycles, {'empty' if hooks_dir else 'no'} hooks.d: {len(spawned)} processes started, "
          f"{len(looks) / CYCLES:.2f} opens of hooks.d per cycle (target: no process, at most 1)")


def no_hooks() -> None:
    traced_cycles("", hooks_dir=False)
    traced_cycles("'", hooks_dir=True)


def cpu_per_cycle(hooks: dict) -> float:
    """In milliseconds: the main thread's (the cycles) and the other threads' (the hook runner's
    and the idle self-update worker's). The threads are the same at both ends (the figure would miss the CPU of
    one that ended between them)."""
    daemon = Daemon(hooks)
    daemon.wait_cycles(3)
    time.sleep(0.5)
    start, before = len(daemon.cycles), daemon.cpu_ns()
    daemon.wait_cycles(start + CYCLES)
    time.sleep(0.5)
    after = daemon.cpu_ns()
    daemon.close()
    if set(after) != set(before):
        raise SystemExit(f"the daemon's threads changed: {sorted(before)} -> {sorted(after)}")
    main = str(daemon.process._proc.pid)
    used = {t: (after[t] - before[t]) / 1e6 / CYCLES for t in after}
    return used[main], sum(v for t, v in used.items() if t != main)


def one_cycle_hook() -> None:
    heartbeat = '#!/bin/sh\n[ "$OMBRELYTE_EVENT" = cycle ] || exit 0\necho "$OMBRELYTE_MESSAGE"\n'
    without, with_hook = [], []
    for _ in range(3):  # interleaved, so that the machine's drift hits both alike
        without.append(cpu_per_cycle({}))
        with_hook.append(cpu_per_cycle({"50-heartbeat": heartbeat}))
    text = lambda runs: ", ".join(f"{m:.2f}+{o:.2f}" for m, o in runs)
    grown = (statistics.median(m + o for m, o in with_hook) -
             statistics.median(m + o for m, o in without))
    print(f"(b) the daemon's own CPU per cycle, main thread + the others, in ms, 3 runs of {CYCLES} "
          f"cycles each: without hooks {text(without)}; with one cycle hook that logs a line "
          f"{text(with_hook)}; growth of the medians {grown:.2f} ms, of which the other threads "
          f"(the hook runner) {statistics.median(o for _, o in with_hook) - statistics.median(o for _, o in without):.2f} ms "
          f"(target <= 1 ms)")


def gaps(cycles: list) -> list:
    return [(b - a) * 1000 for a, b in zip(cycles, cycles[1:])]


def timing_beside(hooks: dict) -> list:
    daemon = Daemon(hooks)
    daemon.wait_cycles(CYCLES + 1)
    cycles = list(daemon.cycles[1:CYCLES + 1])
    daemon.close()
    return gaps(cycles)


def hanging_hook() -> None:
    alone = timing_beside({})
    beside = timing_beside({"50-hangs": "#!/bin/sh\nexec sleep 1000\n"})
    print(f"(c) gaps between cycles (interval 1000 ms): without hooks median "
          f"{statistics.median(alone):.1f} ms, max {max(alone):.1f} ms; beside a hook that hangs "
          f"(killed after 30 s, then run again) median {statistics.median(beside):.1f} ms, max "
          f"{max(beside):.1f} ms over {CYCLES} cycles (target: the same)")


def reap_orphans(stop: threading.Event, ours: set) -> None:
    """Reaps what is handed to this subreaper, but never the children it started itself."""
    while not stop.is_set():
        try:
            info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            info = None
        if info is not None and info.si_pid not in ours:
            os.waitpid(info.si_pid, 0)
            continue
        time.sleep(0.001)


def stop_while_a_hook_runs(rounds: int = 10) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    ours: set = set()
    stop = threading.Event()
    reaper = threading.Thread(target=reap_orphans, args=(stop, ours), daemon=True)
    reaper.start()
    latencies = []
    for _ in range(rounds):
        # Not beside "$0": a hook runs from its descriptor, and its script sees no path of its own.
        started = os.path.join(tempfile.mkdtemp(prefix="ombrelyte-bench-started-"), "started")
        daemon = Daemon({"50-hangs": f"#!/bin/sh\ntouch {started}\nsleep 1000 &\nwait\n"})
        ours.add(daemon.process._proc.pid)
        while not os.path.exists(started):
            time.sleep(0.002)
        time.sleep(0.05)
        t0 = time.monotonic()
        daemon.process.signal(signal.SIGTERM)
        daemon.process._proc.wait()
        latencies.append((time.monotonic() - t0) * 1000)
        daemon.close()
        shutil.rmtree(os.path.dirname(started))
    stop.set()
    print(f"(d) SIGTERM while a hook (and a child of its own) runs, to the daemon's exit: median "
          f"{statistics.median(latencies):.1f} ms, max {max(latencies):.1f} ms over {rounds} runs "
          f"(target < 50 ms)")


def main() -> None:
    no_hooks()
    one_cycle_hook()
    hanging_hook()
    stop_while_a_hook_runs()


if __name__ == "__main__":
    service = HTTPSServer(port=update_port()).start()
    service.on("/nic/update", Reply(200, "good 192.0.2.7\n"))
    try:
        if len(sys.argv) > 1:
            globals()[sys.argv[1]]()
        else:
            main()
    finally:
        service.stop()
