"""Measures one `once --force` cycle; see run.sh. Prints one figure per line.

One figure only: python3 bench/once/once_bench.py <function name> (environment as in run.sh).
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "blackbox"))

from support import HTTPSServer, Reply, test_client, test_pki, update_port  # noqa: E402

HOSTNAME = "bench.example.net"
API_KEY = "ombrel_bench"
ADDRESS = "192.0.2.7"


class Setup:
    """A configuration, a discovery endpoint answering ADDRESS and the environment of a run."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ombrelyte-bench-")
        self.discovery = HTTPSServer().start()
        self.discovery.on("/ip", Reply(200, ADDRESS + "\n"))
        config_dir = os.path.join(self.tmp.name, "config")
        os.makedirs(config_dir)
        with open(os.path.join(config_dir, "config.json"), "w") as f:
            json.dump({"hostname": HOSTNAME, "apiKey": API_KEY, "updateIntervalMinutes": 5,
                       "enableIpv4": True, "enableIpv6": False,
                       "ipv4DiscoveryUrls": [self.discovery.url("/ip")]}, f)
        # The same clean environment as the black-box tests: no proxies, the test CA only.
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                    "SSL_CERT_FILE": test_pki().ca_file,
                    "OMBRELYTE_CONFIG_DIR": config_dir,
                    "OMBRELYTE_STATE_DIR": os.path.join(self.tmp.name, "state")}

    def close(self):
        self.discovery.stop()
        self.tmp.cleanup()


def timed(argv: list, env: dict) -> tuple:
    """Runs argv to its end: (exit code, wall seconds, user + system CPU seconds)."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, elapsed, usage.ru_utime + usage.ru_stime


def peak_kib(argv: list, env: dict) -> int:
    """Peak resident memory of argv in KiB. Not from our own wait4: a child started from this
    interpreter inherits the interpreter's high-water mark across exec. GNU time forks from a
    process of about 2 MiB, which bounds that error."""
    with tempfile.NamedTemporaryFile("r") as out:
        code = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name, *argv], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode
        if code != 0:
            raise RuntimeError(f"{argv[0]} ended with {code}")
        return int(out.read().split()[-1])


def curl_commands(setup: Setup) -> dict:
    ca = test_pki().ca_file
    update = (f"https://127.0.0.1:{update_port()}/nic/update?hostname={HOSTNAME}"
              f"&myip={ADDRESS}")
    # Certificates only from --cacert, as the client takes them only from SSL_CERT_FILE.
    common = ["curl", "-sS", "-f", "-o", "/dev/null", "--cacert", ca, "--capath", "/nonexistent"]
    discovery = [*common, setup.discovery.url("/ip")]
    auth = ["-u", f"{HOSTNAME}:{API_KEY}"]
    return {
        "one curl process, both URLs": [*discovery, "--next", *common[1:], *auth, update],
        "two curl processes": ([*discovery], [*common, *auth, update]),
    }


def run_variant(argv, env: dict) -> tuple:
    """Wall and CPU milliseconds of one run of a command or of a sequence of commands."""
    if isinstance(argv, tuple):
        parts = [run_variant(part, env) for part in argv]
        return sum(p[0] for p in parts), sum(p[1] for p in parts)
    code, elapsed, cpu = timed(argv, env)
    if code != 0:
        raise RuntimeError(f"{argv[0]} ended with {code}")
    return elapsed * 1000, cpu * 1000


def cycle_versus_curl(service: HTTPSServer, rounds: int = 30) -> None:
    setup = Setup()
    variants = {"once --force": [test_client(), "once", "--force"], **curl_commands(setup)}
    baselines = {"client start-up only (version)": [test_client(), "version"],
                 "curl start-up only (--version)": ["curl", "--version"]}
    every = {**variants, **baselines}
    times = {name: [] for name in every}
    cpu = {name: [] for name in every}
    # Warm the page cache and the servers, then interleave so that load from other users of
    # the machine falls on every variant alike.
    for argv in every.values():
        run_variant(argv, setup.env)
    for _ in range(rounds):
        for name, argv in every.items():
            wall, used = run_variant(argv, setup.env)
            times[name].append(wall)
            cpu[name].append(used)
    median = {name: statistics.median(v) for name, v in times.items()}
    for name in every:
        print(f"(1) {name}: median {median[name]:.1f} ms, min {min(times[name]):.1f} ms, "
              f"max {max(times[name]):.1f} ms over {rounds} runs; own CPU median "
              f"{statistics.median(cpu[name]):.1f} ms")
    client = median["once --force"]
    for name in curl_commands(setup):
        print(f"(1) ratio once --force / {name}: {client / median[name]:.2f} (target <= 1.2)")
    setup.close()


def peak_memory(service: HTTPSServer, rounds: int = 5) -> None:
    setup = Setup()
    variants = {"once --force": [test_client(), "once", "--force"],
                "client version": [test_client(), "version"],
                "one curl process, both URLs": curl_commands(setup)["one curl process, both URLs"]}
    for name, argv in variants.items():
        peaks = [peak_kib(argv, setup.env) for _ in range(rounds)]
        print(f"(2) peak resident memory, {name}: median {statistics.median(peaks):.0f} KiB, "
              f"max {max(peaks)} KiB over {rounds} runs")
    setup.close()


def sigterm_latency(service: HTTPSServer, rounds: int = 10) -> None:
    service.on("/nic/update", Reply(hang=True))
    setup = Setup()
    latencies, codes, outputs = [], [], set()
    for _ in range(rounds):
        before = len(service.requests)
        proc = subprocess.Popen([test_client(), "once", "--force"], env=setup.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        end = time.monotonic() + 30
        while len(service.requests) == before:
            if time.monotonic() > end or proc.poll() is not None:
                raise RuntimeError("the update request never arrived")
            time.sleep(0.005)
        time.sleep(0.05)  # the client is now waiting for the answer
        t0 = time.perf_counter()
        proc.send_signal(signal.SIGTERM)
        _, status, _ = os.wait4(proc.pid, 0)
        latencies.append((time.perf_counter() - t0) * 1000)
        proc.returncode = os.waitstatus_to_exitcode(status)
        codes.append(proc.returncode)
        # Without the time stamps of the log lines.
        outputs.add(" | ".join(line.split(" ", 2)[-1] if line[:2] == "20" else line
                               for line in proc.stdout.read().decode().splitlines()))
        proc.stdout.close()
    print(f"(3) SIGTERM while the update request hangs to exit: median "
          f"{statistics.median(latencies):.1f} ms, max {max(latencies):.1f} ms over {rounds} "
          f"runs (target < 50 ms); exit codes {sorted(set(codes))}")
    for output in sorted(outputs):
        print(f"(3) output: {output}")
    setup.close()


def main() -> None:
    if len(sys.argv) > 1:
        figures = [globals()[sys.argv[1]]]
    else:
        figures = [cycle_versus_curl, peak_memory, sigterm_latency]
    for figure in figures:
        # A fresh service per figure: the hanging one keeps its handlers until it stops.
        service = HTTPSServer(port=update_port()).start()
        service.on("/nic/update", Reply(200, f"good {ADDRESS}\n"))
        try:
            figure(service)
        finally:
            service.stop()


if __name__ == "__main__":
    main()
