"""Debian 12 containers with systemd as PID 1, booted by systemd-nspawn (standard library only).

    root = rootfs(cache_dir, extra_packages)          # made once by mmdebstrap, then kept
    with Container(root, "name", binds) as box:       # booted; gone again after the block
        box.run("systemctl", "is-active", "ombrelyte-client")

The machine's PID 1 need not be systemd: the container is booted with --register=no and
--keep-unit, and commands enter it with nsenter (machinectl and systemd-run -M need a
registered machine). Its root is the cached tree under a throwaway overlay (--volatile=overlay),
so the cache is never changed; --private-network leaves it only its loopback. Each container
runs in cgroups of its own (CGROUP_PREFIX, the run's process id and a number), which cleanup()
empties and removes whatever happened before, so nothing of it outlives the stage.
"""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import threading
import time
from typing import Optional

CGROUP_PREFIX = "ombrelyte-systemd-stage-"
# systemd-nspawn's own folder on the machine.
NSPAWN_RUN = "/run/systemd/nspawn"
# cgroup v2 alone, or the hybrid layout (v2 under unified/, systemd's v1 tree under systemd/).
HIERARCHIES = ([""] if os.path.exists("/sys/fs/cgroup/cgroup.procs") else
               [h for h in ("unified", "systemd") if os.path.isdir(f"/sys/fs/cgroup/{h}")])
# What every container has, besides the Depends of our package.
BASE_PACKAGES = ["systemd", "dbus", "python3", "ca-certificates", "openssl", "procps"]
CONTAINER_ENV = ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                 "LANG=C.UTF-8", "TERM=dumb"]


# Set when the stage is being stopped: every later command in a container fails at once.
stopping = threading.Event()


class CannotBoot(Exception):
    """The machine cannot boot a container at all (the only reason the stage skips)."""


# What systemd-nspawn (or the launcher, moving itself into the container's cgroups) prints when
# it ends before the container's PID 1 runs because the machine lacks what a container needs:
# namespaces, mounts or cgroups that the kernel refuses, or a system bus it insists on. Any
# other failure, and any failure of a container after the probe booted, is a failure.
_REFUSED = (r"(Operation not permitted|Permission denied|Function not implemented|not supported|"
            r"Invalid argument|Read-only file system)")
CANNOT_BOOT = re.compile(r"Failed to open system bus|"
                         r"Failed to (mount|create|allocate|set up|unshare|clone|move|open|join)\b.*" + _REFUSED + "|"
                         r"cgroup.*" + _REFUSED, re.I)


# --- the root file system -------------------------------------------------------------------

def debian12_sources() -> str:
    """The machine's own apt sources for Debian 12 (bookworm and its -updates, -security) as
    one deb822 file's text."""
    entries = []
    files = ["/etc/apt/sources.list"] + sorted(
        os.path.join("/etc/apt/sources.list.d", n) for n in os.listdir("/etc/apt/sources.list.d"))
    for path in files:
        if not os.path.isfile(path):
            continue
        text = open(path).read()
        if path.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields = {}
                for line in stanza.splitlines():
                    m = re.match(r"([A-Za-z-]+):\s*(.*)", line)
                    if m and not line.startswith("#"):
                        fields[m.group(1).lower()] = m.group(2).strip()
                if "deb" in fields.get("types", "").split() and fields.get("enabled", "yes") != "no":
                    for suite in fields.get("suites", "").split():
                        entries.append((fields["uris"].split()[0], suite, fields.get("components", "main"),
                                        fields.get("signed-by", "")))
        elif path.endswith(".list"):
            for line in text.splitlines():
                m = re.match(r"\s*deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)", line)
                if m:
                    signed = re.search(r"signed-by=(\S+)", m.group(1) or "")
                    entries.append((m.group(2), m.group(3), m.group(4) or "main",
                                    signed.group(1) if signed else ""))
    stanzas = []
    for uri, suite, components, signed_by in entries:
        if re.fullmatch(r"bookworm(-updates|-security)?", suite):
            stanza = f"Types: deb\nURIs: {uri}\nSuites: {suite}\nComponents: {components}\n"
            stanzas.append(stanza + (f"Signed-By: {signed_by}\n" if signed_by else ""))
    if not stanzas:
        raise RuntimeError("no Debian 12 (bookworm) entry in /etc/apt/sources.list*")
    return "\n".join(stanzas)


def rootfs(cache: str, packages: list) -> str:
    """A Debian 12 tree with systemd and `packages`, made by mmdebstrap unless the cache holds
    one made from the same sources and packages; other trees in the cache are removed."""
    sources = debian12_sources()
    include = sorted(set(BASE_PACKAGES + packages))
    recipe = f"mmdebstrap --variant=apt bookworm\n{' '.join(include)}\n{sources}"
    key = hashlib.sha256(recipe.encode()).hexdigest()[:16]
    os.makedirs(cache, exist_ok=True)
    for name in os.listdir(cache):
        if name != key:
            shutil.rmtree(os.path.join(cache, name), ignore_errors=True)
    tree = os.path.join(cache, key, "rootfs")
    if os.path.exists(os.path.join(cache, key, "complete")):
        return tree
    shutil.rmtree(os.path.join(cache, key), ignore_errors=True)
    os.makedirs(os.path.join(cache, key))
    with open(os.path.join(cache, key, "debian.sources"), "w") as f:
        f.write(sources)
    with open(os.path.join(cache, key, "recipe"), "w") as f:
        f.write(recipe)
    log = os.path.join(cache, key, "mmdebstrap.log")
    with open(log, "w") as out:
        result = subprocess.run(["mmdebstrap", "--variant=apt", "--include=" + ",".join(include),
                                 "bookworm", tree, os.path.join(cache, key, "debian.sources")],
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise RuntimeError(f"mmdebstrap failed ({result.returncode}), see {log}:\n"
                           + "".join(open(log).readlines()[-15:]))
    open(os.path.join(cache, key, "complete"), "w").close()
    return tree


# --- cgroups -----------------------------------------------------------------------------------

def _cgroup_dirs(name: str) -> list:
    return [os.path.join("/sys/fs/cgroup", h, name) for h in HIERARCHIES]


def _procs_below(path: str) -> list:
    pids = []
    for folder, _, files in os.walk(path):
        if "cgroup.procs" in files:
            try:
                pids += [int(p) for p in open(os.path.join(folder, "cgroup.procs")).read().split()]
            except OSError:
                pass
    return pids


def _remove_cgroup(name: str, timeout: float = 10) -> None:
    """Kills whatever is left in the cgroup `name` and removes it with all below it."""
    end = time.monotonic() + timeout
    for top in _cgroup_dirs(name):
        while os.path.isdir(top):
            for pid in _procs_below(top):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            for folder, _, _ in sorted(os.walk(top), key=lambda e: -e[0].count("/")):
                try:
                    os.rmdir(folder)
                except OSError:
                    pass
            if os.path.isdir(top):
                if time.monotonic() > end:
                    raise RuntimeError(f"cgroup {top} cannot be removed")
                time.sleep(0.05)


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def cleanup(pid: Optional[int] = None) -> list:
    """Removes the container cgroups (and so kills every process in them) of the run with
    process id `pid`, or without it those of runs that are gone; gives their names."""
    names = set()
    for h in HIERARCHIES:
        base = os.path.join("/sys/fs/cgroup", h)
        for name in os.listdir(base):
            m = re.fullmatch(re.escape(CGROUP_PREFIX) + r"(\d+)-\d+", name)
            if m and (int(m.group(1)) == pid if pid else not _alive(int(m.group(1)))):
                names.add(name)
    for name in sorted(names):
        _remove_cgroup(name)
    return sorted(names)


def remove_nspawn_run() -> None:
    """Removes systemd-nspawn's folder on the machine where it is empty (no other container)."""
    for folder in ("propagate", "locks", "unix-export", ""):
        try:
            os.rmdir(os.path.join(NSPAWN_RUN, folder))
        except OSError:
            pass


# --- the container -----------------------------------------------------------------------------

class Container:
    _count = 0

    def __init__(self, root: str, name: str, binds: list, log_dir: str):
        """binds: (host path, container path, read-only) triples."""
        Container._count += 1
        self.root = root
        self.name = name
        self.binds = binds
        self.cgroup = f"{CGROUP_PREFIX}{os.getpid()}-{Container._count}"
        self.console = os.path.join(log_dir, f"{name}.console")
        self.nspawn: Optional[subprocess.Popen] = None
        self.leader = 0

    def __enter__(self) -> "Container":
        try:
            self.boot()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def boot(self, timeout: float = 90) -> None:
        if stopping.is_set():
            raise RuntimeError("the stage is being stopped")
        args = ["systemd-nspawn", "--quiet", "-D", self.root, "-M", self.name, "--boot",
                "--register=no", "--keep-unit", "--private-network", "--volatile=overlay",
                "--console=read-only"]
        for host, inside, ro in self.binds:
            args.append(f"--bind{'-ro' if ro else ''}={host}:{inside}")
        # The launcher moves itself into the container's own cgroups before it becomes nspawn.
        enter = "".join(f'mkdir -p {d} && echo $$ >{d}/cgroup.procs && ' for d in _cgroup_dirs(self.cgroup))
        console = open(self.console, "w")
        self.nspawn = subprocess.Popen(["sh", "-c", enter + 'exec "$@"', "sh", *args], stdin=subprocess.DEVNULL,
                                       stdout=console, stderr=subprocess.STDOUT, start_new_session=True)
        console.close()
        end = time.monotonic() + timeout
        while not self.leader:
            if self.nspawn.poll() is not None:
                text = open(self.console, errors="replace").read()
                lines = [l for l in text.splitlines() if l.strip()]
                if CANNOT_BOOT.search(text):
                    raise CannotBoot(lines[-1] if lines else f"exit status {self.nspawn.returncode}")
                raise RuntimeError(f"systemd-nspawn ended ({self.nspawn.returncode}):\n" + text[-3000:])
            if time.monotonic() > end:
                raise RuntimeError("systemd-nspawn started no container")
            self.leader = self._child_of(self.nspawn.pid)
            time.sleep(0.05)
        # Until systemd listens, systemctl says nothing on its standard output or "offline".
        state = ""
        while state in ("", "offline"):
            left = end - time.monotonic()
            if left <= 0:
                raise RuntimeError("the container's systemd did not finish booting")
            result = self.run("systemctl", "is-system-running", "--wait", timeout=left, check=False)
            state = result.stdout.strip()
            time.sleep(0.1 if state in ("", "offline") else 0)
        if state not in ("running", "degraded"):
            raise RuntimeError(f"the container's systemd is {state!r}: {result.stderr}")
        if state == "degraded":
            failed = self.run("systemctl", "--failed", "--no-legend", "--plain", check=False).stdout
            raise RuntimeError(f"the container booted degraded:\n{failed}")

    @staticmethod
    def _child_of(pid: int) -> int:
        """The container's PID 1 once it runs systemd: a descendant of nspawn that is PID 1 of
        a PID namespace of its own (nspawn's helper processes before it are not)."""
        try:
            children = []
            for task in os.listdir(f"/proc/{pid}/task"):
                children += open(f"/proc/{pid}/task/{task}/children").read().split()
            for child in children:
                status = open(f"/proc/{child}/status").read()
                nspid = re.search(r"^NSpid:\s*(.*)$", status, re.M).group(1).split()
                if len(nspid) > 1 and nspid[-1] == "1":
                    return int(child) if open(f"/proc/{child}/comm").read().strip() == "systemd" else 0
                found = Container._child_of(int(child))
                if found:
                    return found
        except (OSError, AttributeError):
            pass
        return 0

    def command(self, *args: str) -> list:
        """The command line that runs args inside the container (a clean environment)."""
        return ["nsenter", "-t", str(self.leader), "-a", "--", "env", "-i", *CONTAINER_ENV, *args]

    def run(self, *args: str, check: bool = True, timeout: float = 120,
            input: Optional[str] = None) -> subprocess.CompletedProcess:
        if stopping.is_set():
            raise RuntimeError("the stage is being stopped")
        result = subprocess.run(self.command(*args), capture_output=True, text=True, timeout=timeout,
                                input=input, stdin=None if input is not None else subprocess.DEVNULL)
        if check and result.returncode != 0:
            raise AssertionError(f"{' '.join(args)} -> {result.returncode}\n{result.stdout}{result.stderr}")
        return result

    def sh(self, script: str, **kwargs) -> subprocess.CompletedProcess:
        return self.run("sh", "-c", script, **kwargs)

    def stop(self, timeout: float = 30) -> None:
        """Powers the container off (nspawn turns SIGTERM into a clean shutdown), kills it if
        that takes too long, and removes its cgroups."""
        if self.nspawn is not None and self.nspawn.poll() is None:
            self.nspawn.send_signal(signal.SIGTERM)
            try:
                self.nspawn.wait(timeout)
            except subprocess.TimeoutExpired:
                if self.leader:
                    try:
                        os.kill(self.leader, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.nspawn.kill()
                self.nspawn.wait()
        _remove_cgroup(self.cgroup)
