"""A NAT gateway in network namespaces of the test's own, for the announcement tests.

    lab = GatewayLab(tmp_dir)         # after the test process moved into a namespace of its own
    lab.start_gateway_daemon()        # the real gateway daemon, NAT-PMP and PCP on
    lab.change_wan_address(3)         # the gateway's WAN address becomes 198.51.100.3
    lab.send_announcement("192.0.2.77", 5351, NAT_PMP)
    lab.add_segment()                 # a second segment beside the LAN, seg0 to seg1
    lab.send_announcement(GATEWAY, 5351, NAT_PMP, interface="seg1")
    lab.close()

The test process is the LAN host (lan0, 192.0.2.2, default route through 192.0.2.1). The
gateway's namespace holds lan1 (192.0.2.1) and wan0 (198.51.100.2, default route through
198.51.100.1); the upstream's namespace holds wan1 (198.51.100.1) and a STUN responder. Only
documentation addresses are used, which the gateway daemon counts as private; so it runs in
its STUN mode, where the responder tells it its public address: 203.0.113.N for a WAN address
198.51.100.N below .100, the shared address 100.64.0.N from .100 on.

Run as a script, this file is the STUN responder (`stun ADDRESS`) or sends one datagram to the
announcement group (`send SOURCE PORT HEX [INTERFACE]`), inside a namespace through nsenter.
"""

import os
import socket
import struct
import subprocess
import sys
import time
from typing import List

from netns import Namespace, ip

GATEWAY = "192.0.2.1"
HOST = "192.0.2.2"
UPSTREAM = "198.51.100.1"
DAEMON_READY = "Listening for NAT-PMP/PCP traffic on port 5351"


def nat_pmp(address: str) -> bytes:
    """A NAT-PMP announcement of `address` (version 0, opcode 128, result 0, epoch 7)."""
    return bytes([0, 128, 0, 0]) + struct.pack("!I", 7) + socket.inet_aton(address)


# A PCP ANNOUNCE (version 2, response bit with opcode 0, result 0, epoch 7).
PCP_ANNOUNCE = bytes([2, 0x80, 0, 0]) + struct.pack("!II", 0, 7) + bytes(12)


def public_address(wan_host: int) -> str:
    return f"203.0.113.{wan_host}" if wan_host < 100 else f"100.64.0.{wan_host}"


class GatewayLab:
    def __init__(self, work_dir: str):
        self.work_dir = work_dir
        self.gateway = Namespace()
        self.upstream = Namespace()
        self.processes: List[subprocess.Popen] = []
        self.daemon_log = os.path.join(work_dir, "gateway-daemon.log")
        self.wan_host = 2
        ip("link", "add", "lan0", "type", "veth", "peer", "name", "lan1", "netns",
           str(self.gateway.pid))
        ip("addr", "add", f"{HOST}/24", "dev", "lan0")
        ip("link", "set", "lan0", "up")
        ip("route", "add", "default", "via", GATEWAY)
        g = self.gateway.run
        g("ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan1", "netns",
          str(self.upstream.pid))
        g("ip", "link", "set", "lo", "up")
        g("ip", "addr", "add", f"{GATEWAY}/24", "dev", "lan1")
        g("ip", "link", "set", "lan1", "up")
        # A new WAN address goes in beside the old one, which then leaves without taking the
        # new one and the default route with it.
        g("sysctl", "-qw", "net.ipv4.conf.wan0.promote_secondaries=1")
        g("ip", "addr", "add", "198.51.100.2/24", "dev", "wan0")
        g("ip", "link", "set", "wan0", "up")
        g("ip", "route", "add", "default", "via", UPSTREAM)
        u = self.upstream.run
        u("ip", "link", "set", "lo", "up")
        u("ip", "addr", "add", f"{UPSTREAM}/24", "dev", "wan1")
        u("ip", "link", "set", "wan1", "up")
        stun = self._spawn(self.upstream, [sys.executable, __file__, "stun", UPSTREAM],
                           stdout=subprocess.PIPE)
        if stun.stdout.readline() != b"ready\n":
            raise RuntimeError("the STUN responder did not start")

    def _spawn(self, namespace: Namespace, args: List[str], **kwargs) -> subprocess.Popen:
        process = subprocess.Popen(namespace.command(*args), stdin=subprocess.DEVNULL, **kwargs)
        self.processes.append(process)
        return process

    def start_gateway_daemon(self) -> None:
        config = os.path.join(self.work_dir, "gateway-daemon.conf")
        with open(config, "w") as f:
            f.write(f"""ext_ifname=wan0
listening_ip=lan1
enable_natpmp=yes
# Its watch on the WAN address runs only beside the UPnP part.
enable_upnp=yes
ext_perform_stun=yes
ext_stun_host={UPSTREAM}
ext_stun_port=3478
secure_mode=yes
lease_file={self.work_dir}/gateway-daemon.leases
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07a
allow 1024-65535 192.0.2.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
""")
        log = open(self.daemon_log, "wb")
        self._spawn(self.gateway, ["miniupnpd", "-f", config, "-d", "-P",
                                   os.path.join(self.work_dir, "gateway-daemon.pid")],
                    stdout=log, stderr=subprocess.STDOUT)
        log.close()
        end = time.monotonic() + 20
        while DAEMON_READY not in self.gateway_daemon_output():
            if time.monotonic() > end:
                raise RuntimeError("the gateway daemon did not start:\n" +
                                   self.gateway_daemon_output())
            time.sleep(0.05)

    def gateway_daemon_output(self) -> str:
        with open(self.daemon_log, errors="replace") as f:
            return f.read()

    def change_wan_address(self, wan_host: int) -> None:
        """A new WAN address, as after a reconnect: the new one comes, the old one goes."""
        old, self.wan_host = self.wan_host, wan_host
        self.gateway.run("ip", "addr", "add", f"198.51.100.{wan_host}/24", "dev", "wan0")
        self.gateway.run("ip", "addr", "del", f"198.51.100.{old}/24", "dev", "wan0")

    def add_segment(self) -> None:
        """A second segment beside the LAN, as a container bridge would be: seg0 here
        (172.17.0.1/16), seg1 in the gateway's namespace, which can send on it from the
        gateway's address."""
        ip("link", "add", "seg0", "type", "veth", "peer", "name", "seg1", "netns",
           str(self.gateway.pid))
        ip("addr", "add", "172.17.0.1/16", "dev", "seg0")
        ip("link", "set", "seg0", "up")
        self.gateway.run("ip", "link", "set", "seg1", "up")

    def send_announcement(self, source: str, port: int, datagram: bytes,
                          interface: str = "") -> None:
        """Sends the datagram to the announcement group from the gateway's namespace, from
        `source`:`port` (an address the LAN side gets for this when it is not the gateway's),
        out through `interface` (by default the one that holds the source address)."""
        if source != GATEWAY:
            self.gateway.run("ip", "addr", "replace", f"{source}/24", "dev", "lan1")
        self.gateway.run(sys.executable, __file__, "send", source, str(port), datagram.hex(),
                         interface)

    def close(self) -> None:
        for process in reversed(self.processes):
            process.kill()
            process.wait()
            if process.stdout:
                process.stdout.close()
        self.upstream.close()
        self.gateway.close()


def serve_stun(address: str) -> None:
    """Answers STUN binding requests with the public address of the requesting WAN address."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 3478))
    print("ready", flush=True)
    cookie = 0x2112A442
    while True:
        data, (host, port) = s.recvfrom(2048)
        if len(data) < 20 or data[:2] != b"\x00\x01":
            continue
        mapped = socket.inet_aton(public_address(int(host.rsplit(".", 1)[1])))
        xor_address = struct.unpack("!I", mapped)[0] ^ cookie
        attributes = (struct.pack("!HHBBHI", 0x0020, 8, 0, 1, port ^ (cookie >> 16), xor_address) +
                      struct.pack("!HHBBH4s", 0x0001, 8, 0, 1, port, mapped) +
                      struct.pack("!HHBBH4s", 0x802C, 8, 0, 1, 3479, socket.inet_aton(address)))
        s.sendto(b"\x01\x01" + struct.pack("!H", len(attributes)) + data[4:20] + attributes,
                 (host, port))


def send(source: str, port: int, datagram: bytes, interface: str) -> None:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((source, port))
    # Out through the LAN interface that holds the source address (or the one named), not the
    # default route.
    if interface:
        request = struct.pack("=4s4si", bytes(4), bytes(4), socket.if_nametoindex(interface))
    else:
        request = socket.inet_aton(source)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, request)
    s.sendto(datagram, ("224.0.0.1", 5350))


if __name__ == "__main__":
    if sys.argv[1] == "stun":
        serve_stun(sys.argv[2])
    else:
        send(sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4]), sys.argv[5])
