"""A real authoritative server (knot) for the zone example.net under a real resolver
(unbound), inside the test process's own network and mount namespaces: the test build's
resolver configuration (OMBRELYTE_TEST_RESOLV_CONF) names the resolver there, for every daemon
the test process starts. Beside them a second resolver that recurses whatever a query's RD bit
says, as the lame name server of delegations that list it."""

import ctypes
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from typing import List, Optional

from netns import enter_own_network_namespace, ip

ZONE = "example.net"
AUTHORITATIVE = "192.0.2.53"
RESOLVER = "198.51.100.53"
# The name servers of two delegations the resolver knows of: one without a route, one whose
# socket takes every query and answers none.
UNREACHABLE = "192.0.2.99"
SILENT = "192.0.2.54"
# A resolver that answers every query from its own recursion, so without the AA bit.
RECURSING = "192.0.2.55"

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNS = 0x00020000
_MS_REC, _MS_PRIVATE, _MS_BIND = 0x4000, 1 << 18, 4096


def _enter_own_mount_namespace(resolv_conf: str) -> None:
    if _libc.unshare(_CLONE_NEWNS) != 0:
        raise unittest.SkipTest("no mount namespace of our own: " +
                                os.strerror(ctypes.get_errno()))
    target = os.environ["OMBRELYTE_TEST_RESOLV_CONF"].encode()
    if _libc.mount(None, b"/", None, _MS_REC | _MS_PRIVATE, None) != 0 or \
            _libc.mount(resolv_conf.encode(), target, None, _MS_BIND, None) != 0:
        raise unittest.SkipTest("cannot put a resolv.conf of our own in place: " +
                                os.strerror(ctypes.get_errno()))


def _zone_text(records: List[str]) -> str:
    return "\n".join(["$TTL 1", f"@ SOA ns1 hostmaster 1 3600 600 86400 1", "@ NS ns1",
                      f"ns1 A {AUTHORITATIVE}", *records]) + "\n"


class DnsLab:
    """Started once per suite; stop() ends both servers."""

    def __init__(self, records: List[str], resolver_data: List[str]):
        for tool in ("knotd", "knotc", "unbound"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} not installed (scripts/setup.sh installs it)")
        self.dir = tempfile.mkdtemp(prefix="ombrelyte-dns-")
        self._lock = threading.Lock()
        self._procs: List[subprocess.Popen] = []
        resolv = self._write("resolv.conf", f"nameserver {RESOLVER}\n")
        enter_own_network_namespace()
        _enter_own_mount_namespace(resolv)
        for address in (AUTHORITATIVE, RESOLVER, SILENT, RECURSING):
            ip("addr", "add", f"{address}/32", "dev", "lo")
        self._silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._silent.bind((SILENT, 53))
        self.silent_queries = threading.Event()
        threading.Thread(target=self._swallow, daemon=True).start()
        self._write(f"{ZONE}.zone", _zone_text(records))
        self._knot_conf = self._write("knot.conf", f"""server:
    rundir: {self.dir}
    listen: {AUTHORITATIVE}@53
database:
    storage: {self.dir}
control:
    listen: {self.dir}/knot.sock
zone:
  - domain: {ZONE}
    file: {self.dir}/{ZONE}.zone
    journal-content: none
""")
        data = "".join(f'  local-data: "{d}"\n' for d in resolver_data)
        # What the lab's two resolvers share: no daemon habits, the lab's folder, no caching.
        common = f"""  do-not-query-localhost: no
  username: ""
  chroot: ""
  directory: "{self.dir}"
  pidfile: ""
  use-syslog: no
  logfile: ""
  module-config: "iterator"
  cache-max-ttl: 1
  cache-max-negative-ttl: 1
"""
        unbound_conf = self._write("unbound.conf", f"""server:
  interface: {RESOLVER}
  access-control: 0.0.0.0/0 allow
  # Name servers' addresses in the order given, for delegations that list several.
  rrset-roundrobin: no
{common}  local-zone: "split.{ZONE}." transparent
  local-zone: "down.{ZONE}." static
  local-zone: "hang.{ZONE}." static
  local-zone: "ref.{ZONE}." static
  local-zone: "lame.{ZONE}." static
  local-zone: "both.{ZONE}." static
{data}stub-zone:
  name: "{ZONE}"
  stub-addr: {AUTHORITATIVE}
""")
        recursing_conf = self._write("recursing.conf", f"""server:
  interface: {RECURSING}
  access-control: 0.0.0.0/0 allow_setrd
{common}stub-zone:
  name: "{ZONE}"
  stub-addr: {AUTHORITATIVE}
""")
        self._start(["knotd", "-c", self._knot_conf])
        self._start(["unbound", "-d", "-c", unbound_conf])
        self._start(["unbound", "-d", "-c", recursing_conf])
        self._wait_until_answering()

    def _write(self, name: str, text: str) -> str:
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def _start(self, argv: List[str]) -> None:
        self._procs.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def _swallow(self) -> None:
        while True:
            try:
                self._silent.recv(4096)
            except OSError:
                return
            self.silent_queries.set()

    def _wait_until_answering(self) -> None:
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if all(self.resolve(f"ns1.{ZONE}", server) == AUTHORITATIVE
                   for server in (RESOLVER, RECURSING)):
                return
            time.sleep(0.05)
        raise AssertionError("the DNS servers did not come up")

    def resolve(self, name: str, server: str = RESOLVER, kind: str = "A") -> str:
        """What a server answers (dig +short), recursion off for the authoritative one."""
        flags = ["+norec"] if server == AUTHORITATIVE else []
        out = subprocess.run(["dig", "+short", "+time=1", "+tries=1", *flags, f"@{server}",
                              name, kind], capture_output=True, text=True)
        return out.stdout.strip()

    def set_record(self, owner: str, kind: str, data: Optional[str]) -> None:
        """Replaces the owner's records of the kind (None removes them), as a change behind the
        daemon's back or as the update service applying a push."""
        with self._lock:
            self._knotc("zone-begin", ZONE)
            subprocess.run(["knotc", "-c", self._knot_conf, "zone-unset", ZONE, owner, kind],
                           capture_output=True)
            if data is not None:
                self._knotc("zone-set", ZONE, owner, "1", kind, data)
            self._knotc("zone-commit", ZONE)

    def _knotc(self, *args: str) -> None:
        subprocess.run(["knotc", "-c", self._knot_conf, *args], check=True, capture_output=True)

    def stop(self) -> None:
        for proc in self._procs:
            proc.terminate()
        for proc in self._procs:
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self._silent.close()
        shutil.rmtree(self.dir, ignore_errors=True)
