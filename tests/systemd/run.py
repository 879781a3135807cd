"""The systemd stage: our real packages under a real systemd (scripts/systemd-test.sh runs it).

    run.py --old DIR --new DIR [--lanes N] [--cases NAME,...]
    run.py --cleanup

DIR: the packages of the loopback build at version V and V+1. Each case boots a Debian 12
container of its own (container.py) from a cached root file system, with the fake services
inside (fakes.py), and prints its figures. Up to N containers run at once (default 5); the
cases mostly wait for the daemon's first look at the manifest. Last, the kernel log is read.

The only skip: the machine cannot boot a container at all (the probe boot fails with one of the
errors container.CANNOT_BOOT names). Every container, cgroup and process is removed at the end,
on a failure, and on SIGTERM/SIGINT; --cleanup removes what runs that are gone left (one killed
by SIGKILL, say), never a running one's.
"""

import argparse
import concurrent.futures
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import container
from box import Box
from cases import CASES, RUN_ORDER
from packages import Packages

CACHE = os.environ.get("OMBRELYTE_SYSTEMD_CACHE", "/var/cache/ombrelyte-systemd-stage")
NETLINK = re.compile(r"netlink: \d+ bytes leftover after parsing attributes in process .ombrelyte-clien")
print_lock = threading.Lock()


def say(*lines: str) -> None:
    with print_lock:
        for line in lines:
            print(line, flush=True)


def kernel_uptime() -> float:
    return float(open("/proc/uptime").read().split()[0])


def kernel_lines_since(start: float) -> list:
    """Kernel log lines stamped after `start` (seconds since boot), read on the host: the
    container's own journal has no kernel messages (journalctl -k there is empty)."""
    out = subprocess.run(["dmesg"], capture_output=True, text=True, check=True).stdout
    lines = []
    for line in out.splitlines():
        m = re.match(r"\[\s*(\d+\.\d+)\]", line)
        if m and float(m.group(1)) >= start:
            lines.append(line)
    return lines


def run_case(case, root: str, packages: Packages, work: str) -> bool:
    name = case.__name__.removeprefix("case_")
    start = time.monotonic()
    box = Box(root, name.replace("_", "-"), packages, work)
    problems = []
    try:
        with box:
            case(box)
    except AssertionError as e:
        problems.append(str(e))
    except Exception:  # a failed case is reported, the others go on
        problems += traceback.format_exc().splitlines()[-8:]
    problems = box.findings + problems
    say(f"{'FAIL' if problems else 'PASS'} {name} ({time.monotonic() - start:.0f} s)",
        *(f"    {f}" for f in box.figures), *(f"    FAILED: {p}" for p in problems))
    return not problems


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--old")
    parser.add_argument("--new")
    parser.add_argument("--lanes", type=int, default=5)
    parser.add_argument("--cases", default="")
    parser.add_argument("--cleanup", action="store_true")
    args = parser.parse_args()
    if args.cleanup:
        left = container.cleanup()
        if left:
            print("systemd stage: removed what an earlier run left: " + ", ".join(left))
        return 0

    def on_signal(signum, _frame):
        container.stopping.set()
        raise SystemExit(128 + signum)
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, on_signal)

    started = time.monotonic()
    kernel_start = kernel_uptime()
    nspawn_run_existed = os.path.exists(container.NSPAWN_RUN)
    work = tempfile.mkdtemp(prefix="ombrelyte-systemd-")
    try:
        packages = Packages(args.old, args.new, os.path.join(work, "packages"))
        t = time.monotonic()
        root = container.rootfs(CACHE, packages.depends())
        say(f"systemd stage: root file system ready in {time.monotonic() - t:.0f} s ({root})")
        try:
            with container.Container(root, "probe", [], work):
                pass
        except container.CannotBoot as e:
            say(f"systemd stage SKIPPED: this machine cannot boot a container: {e}")
            return 0
        names = [n for n in args.cases.split(",") if n]
        unknown = set(names) - {c.__name__.removeprefix("case_") for c in CASES}
        if unknown:
            raise SystemExit(f"unknown case(s): {', '.join(sorted(unknown))}")
        cases = [c for c in RUN_ORDER if not names or c.__name__.removeprefix("case_") in names]
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=args.lanes)
        try:
            results = dict(zip(cases, pool.map(lambda c: run_case(c, root, packages, work), cases)))
        finally:
            # On a signal the containers go first (finally below), which ends the running cases.
            pool.shutdown(wait=False, cancel_futures=True)
        say("systemd stage, case by case:",
            *(f"    {'PASS' if results[c] else 'FAIL'} {c.__name__.removeprefix('case_')}"
              for c in CASES if c in results))
        passed, failed = list(results.values()).count(True), list(results.values()).count(False)

        netlink = [line for line in kernel_lines_since(kernel_start) if NETLINK.search(line)]
        if netlink:
            say("FAIL kernel log", *(f"    {line}" for line in netlink[:5]))
            failed += 1
        else:
            say("PASS kernel log", "    dmesg (read on the host) has no netlink 'bytes leftover' line of "
                "ombrelyte-clien")
            passed += 1
        say(f"systemd stage took {time.monotonic() - started:.0f} s",
            f"systemd: {passed} passed, {failed} failed")
        return 1 if failed else 0
    finally:
        left = container.cleanup(os.getpid())
        if left:
            say("systemd stage: removed left-over cgroups " + ", ".join(left))
        if not nspawn_run_existed:
            container.remove_nspawn_run()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
