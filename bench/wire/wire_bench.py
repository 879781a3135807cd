"""What the daemon's cycles cost on the wire; see run.sh. Prints one table.

Runs in a network namespace of its own, so every TCP packet on its loopback belongs to the
daemon and the local servers. The servers close a connection after 1.25 s of quiet: a
service's idle timer of 75 s in the test build's minutes of one second, shorter than every
interval from 2 minutes on and longer than the 1-minute one, as a real service's is.
"""

import glob
import json
import os
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "blackbox"))

from daemon_process import DaemonProcess  # noqa: E402
from support import HTTPSServer, Reply, test_client, update_port  # noqa: E402

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
ETHERNET_HEADER = 14
IDLE_TIMEOUT = 1.25
CYCLES = 15


class Wire:
    """IP bytes on loopback, up (to one of the server ports) and down (from one)."""

    def __init__(self, server_ports: set):
        self._ports = server_ports
        self._sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self._sock.bind(("lo", 0))
        self._lock = threading.Lock()
        self.up = 0
        self.down = 0
        threading.Thread(target=self._count, daemon=True).start()

    def _count(self) -> None:
        while True:
            frame, addr = self._sock.recvfrom(70000)
            # Loopback shows every packet twice, leaving and arriving: count it once.
            if addr[2] != PACKET_OUTGOING:
                continue
            ip = frame[ETHERNET_HEADER:]
            if ip[0] >> 4 == 4:
                proto, l4 = ip[9], ip[(ip[0] & 0xF) * 4:]
            else:
                proto, l4 = ip[6], ip[40:]
            if proto != socket.IPPROTO_TCP:
                continue
            sport, dport = struct.unpack("!HH", l4[:4])
            with self._lock:
                if dport in self._ports:
                    self.up += len(ip)
                elif sport in self._ports:
                    self.down += len(ip)

    def snapshot(self) -> tuple:
        with self._lock:
            return self.up, self.down


def cpu_ns(pid: int) -> int:
    """Time on a CPU of every thread of the process, in nanoseconds."""
    total = 0
    for stat in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        with open(stat) as f:
            total += int(f.read().split()[0])
    return total


def held_connections(pid: int, server_ports: set) -> int:
    """TCP sockets the process holds to one of the server ports, in whatever state."""
    inodes = set()
    for fd in glob.glob(f"/proc/{pid}/fd/*"):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    held = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                remote_port = int(fields[2].rsplit(":", 1)[1], 16)
                if fields[9] in inodes and remote_port in server_ports:
                    held += 1
    return held


def measure(label: str, interval: int, dual: bool, changed: bool) -> None:
    tmp = tempfile.TemporaryDirectory(prefix="ombrelyte-wire-")
    env = {"OMBRELYTE_CONFIG_DIR": os.path.join(tmp.name, "config"),
           "OMBRELYTE_STATE_DIR": os.path.join(tmp.name, "state")}
    service = HTTPSServer(port=update_port(), idle_timeout=IDLE_TIMEOUT).start()
    echo4 = HTTPSServer(idle_timeout=IDLE_TIMEOUT).start()
    echo6 = HTTPSServer("::1", idle_timeout=IDLE_TIMEOUT).start()
    servers = [service, echo4, echo6]
    # A changed cycle finds both families' addresses changed.
    answer = (lambda echo: len(echo.requests) % 2 + 1) if changed else (lambda echo: 7)
    echo4.on("/ip", lambda req: Reply(200, f"192.0.2.{answer(echo4)}\n"))
    echo6.on("/ip", lambda req: Reply(200, f"2001:db8::{answer(echo6)}\n"))
    service.on("/nic/update", Reply(200, "good\n"))
    os.makedirs(env["OMBRELYTE_CONFIG_DIR"])
    with open(os.path.join(env["OMBRELYTE_CONFIG_DIR"], "config.json"), "w") as f:
        json.dump({"hostname": "bench.example.net", "apiKey": "ombrel_bench",
                   "updateIntervalMinutes": interval, "enableIpv6": dual,
                   "ipv4DiscoveryUrls": [echo4.url("/ip")],
                   "ipv6DiscoveryUrls": [echo6.url("/ip")]}, f)
    ports = {s.port for s in servers}
    wire = Wire(ports)
    daemon = DaemonProcess(test_client(), env)
    pid = daemon._proc.pid
    started = lambda: len(echo4.requests)  # every cycle asks the IPv4 echo once

    def middle_of_wait_after(cycle: int) -> None:
        while started() < cycle:
            time.sleep(0.002)
        time.sleep(interval * 0.8)

    middle_of_wait_after(1)
    up0, down0 = wire.snapshot()
    cpu0 = cpu_ns(pid)
    conns0 = [len(s.connections) for s in servers]
    held = []
    for cycle in range(2, 2 + CYCLES):
        middle_of_wait_after(cycle)
        held.append(held_connections(pid, ports))
    up, down = wire.snapshot()
    cpu = cpu_ns(pid) - cpu0
    per_server = [s.connections for s in servers]
    daemon.signal()
    daemon.wait()
    daemon.kill()
    for s in servers:
        s.stop()
    tmp.cleanup()
    window = [c for cs, k in zip(per_server, conns0) for c in cs[k:]]
    new = len(window)
    resumed = sum(c.resumed for c in window)
    # Each endpoint's first handshake has nothing to resume.
    later = [c for cs in per_server for c in cs[1:]]
    n = CYCLES
    print(f"| {label} | {interval} min | {new / n:.2f} | {(new - resumed) / n:.2f} | "
          f"{resumed / n:.2f} | {(up - up0) / n:,.0f} | {(down - down0) / n:,.0f} | "
          f"{(up - up0 + down - down0) / n:,.0f} | {max(held)} | {cpu / n / 1e6:.2f} | "
          f"{sum(c.resumed for c in later)}/{len(later)} |", flush=True)


def main() -> None:
    print(f"{CYCLES} cycles each after the first; per cycle:\n")
    print("| cycle | interval | connections | full handshakes | resumed | bytes up | bytes down "
          "| bytes total | held in the wait | client CPU ms | resumed after the first |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    measure("IPv4, unchanged", 2, dual=False, changed=False)
    measure("IPv4, changed", 2, dual=False, changed=True)
    measure("dual-stack, unchanged", 2, dual=True, changed=False)
    measure("dual-stack, changed", 2, dual=True, changed=True)
    measure("IPv4, unchanged", 1, dual=False, changed=False)


if __name__ == "__main__":
    main()
