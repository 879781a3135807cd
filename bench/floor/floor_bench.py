"""`once --force` against the floor program, interleaved, with the system trust store; see
run.sh. Prints one figure per line."""

import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "blackbox"))

from support import HTTPSServer, Reply, test_client, test_pki, update_port  # noqa: E402
from trust_store import store_size, use_system_store_with  # noqa: E402

HOSTNAME = "bench.example.net"
API_KEY = "ombrel_bench"
ADDRESS = "192.0.2.7"
TARGET = 1.1
METRICS = (("wall", "ms", 1000), ("CPU", "ms", 1000), ("peak RSS", "MiB", 1024))


def measure(runstat: str, argv: list, env: dict) -> tuple:
    """Wall µs, CPU µs and peak RSS KiB of one run, from the small stopwatch program."""
    out = subprocess.run([runstat, *argv], env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, check=True).stdout.split()
    wall, cpu, rss, code = (int(x) for x in out)
    if code != 0:
        raise RuntimeError(f"{argv[0]} ended with {code}")
    return wall, cpu, rss


def main() -> None:
    runstat, floor = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    store = use_system_store_with(test_pki().ca_file)
    store_size_text = store_size()
    tmp = tempfile.TemporaryDirectory(prefix="ombrelyte-bench-")
    service = HTTPSServer(port=update_port()).start()
    service.on("/nic/update", Reply(200, f"good {ADDRESS}\n"))
    discovery = HTTPSServer().start()
    discovery.on("/ip", Reply(200, ADDRESS + "\n"))
    try:
        config_dir = os.path.join(tmp.name, "config")
        os.makedirs(config_dir)
        with open(os.path.join(config_dir, "config.json"), "w") as f:
            json.dump({"hostname": HOSTNAME, "apiKey": API_KEY, "updateIntervalMinutes": 5,
                       "enableIpv4": True, "enableIpv6": False,
                       "ipv4DiscoveryUrls": [discovery.url("/ip")]}, f)
        # No SSL_CERT_FILE or SSL_CERT_DIR: both programs take the system's store.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
               "OMBRELYTE_CONFIG_DIR": config_dir,
               "OMBRELYTE_STATE_DIR": os.path.join(tmp.name, "state")}
        update = f"https://127.0.0.1:{update_port()}/nic/update?hostname={HOSTNAME}&myip={ADDRESS}"
        variants = {"once --force": [test_client(), "once", "--force"],
                    "floor": [floor, discovery.url("/ip"), update, f"{HOSTNAME}:{API_KEY}"]}
        for argv in variants.values():  # page cache, servers, the state file's first write
            for _ in range(3):
                measure(runstat, argv, env)
        runs = {name: [] for name in variants}
        for _ in range(rounds):
            for name, argv in variants.items():
                runs[name].append(measure(runstat, argv, env))
    finally:
        discovery.stop()
        service.stop()
        tmp.cleanup()
        subprocess.run(["umount", "/etc/ssl/certs"], check=False)
        store.cleanup()

    print(f"trust store: {store_size_text}")
    print(f"{rounds} pairs, interleaved (once --force, then the floor)")
    for i, (metric, unit, scale) in enumerate(METRICS):
        medians = {}
        for name, samples in runs.items():
            values = [s[i] / scale for s in samples]
            medians[name] = statistics.median(values)
            print(f"{metric:8} {name:12}: median {medians[name]:7.2f} {unit}, "
                  f"min {min(values):7.2f}, max {max(values):7.2f}")
        ratios = sorted(a[i] / b[i] for a, b in zip(runs["once --force"], runs["floor"]))
        q1, _, q3 = statistics.quantiles(ratios, n=4)
        median = statistics.median(ratios)
        print(f"{metric:8} ratio per pair: median {median:.3f} (target <= {TARGET}), "
              f"quartiles {q1:.3f}..{q3:.3f}, min {ratios[0]:.3f}, max {ratios[-1]:.3f}; "
              f"ratio of medians {medians['once --force'] / medians['floor']:.3f}"
              f"{'' if median <= TARGET else '  OVER TARGET'}")


if __name__ == "__main__":
    main()
