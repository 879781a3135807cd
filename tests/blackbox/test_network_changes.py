"""`run` in a network namespace of its own: a change of the machine's addresses, default routes
or links brings the next cycle forward; what changes nothing, does nothing."""

import ctypes
import json
import os
import platform
import struct
import subprocess
import threading
import time
import unittest
from typing import List

from daemon_process import DaemonProcess
from fixtures import CycleTestCase
from netns import enter_own_network_namespace, ip
from support import Reply, test_client

BROUGHT_FORWARD = "INFO Netzwerkänderung erkannt — Zyklus wird vorgezogen."
# Long enough in the test build (a second per minute) that only a change explains a cycle.
LONG_INTERVAL = 1440

_libc = ctypes.CDLL(None, use_errno=True)


def setUpModule():
    enter_own_network_namespace()


def refuse_netlink_sockets() -> None:
    """Runs in the daemon's child process before exec: a seccomp filter makes every
    socket(AF_NETLINK, …) fail with EAFNOSUPPORT, as in a sandbox without netlink."""
    arch, nr_socket = {"x86_64": (0xC000003E, 41), "aarch64": (0xC00000B7, 198)}[platform.machine()]
    allow, refuse = 0x7FFF0000, 0x00050000 | 97  # SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO | EAFNOSUPPORT
    ld, jeq, ret = 0x20, 0x15, 0x06  # BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K, BPF_RET|BPF_K
    program = [(ld, 0, 0, 4), (jeq, 0, 4, arch),        # seccomp_data.arch
               (ld, 0, 0, 0), (jeq, 0, 2, nr_socket),   # seccomp_data.nr
               (ld, 0, 0, 16), (jeq, 1, 0, 16),         # args[0] == AF_NETLINK
               (ret, 0, 0, allow), (ret, 0, 0, refuse)]
    filters = b"".join(struct.pack("=HBBI", *f) for f in program)
    buffer = ctypes.create_string_buffer(filters)
    fprog = struct.pack("=HxxxxxxQ", len(program), ctypes.addressof(buffer))
    if _libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_NO_NEW_PRIVS)")
    if _libc.prctl(22, 2, ctypes.c_char_p(fprog), 0, 0) != 0:  # PR_SET_SECCOMP, FILTER
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_SECCOMP)")


class NetworkChangeTest(CycleTestCase):
    def setUp(self) -> None:
        super().setUp()
        # A veth pair: some kernels lack the dummy driver. va is the machine's interface.
        ip("link", "add", "va", "type", "veth", "peer", "name", "vb")
        self.addCleanup(ip, "link", "del", "va")
        ip("link", "set", "va", "up")
        ip("link", "set", "vb", "up")

    def start(self, interval: int = LONG_INTERVAL, ipv6: bool = False,
              **kwargs) -> DaemonProcess:
        self.write_config(interval, ipv6=ipv6)
        self.discovery.on("/ip6", Reply(200, "2001:db8::99\n"))
        daemon = DaemonProcess(test_client(), self.client_env(), **kwargs)
        self.addCleanup(daemon.kill)
        # The watch is open before the first cycle asks for the address.
        self.wait_for(lambda: self.cycles() == 1)
        return daemon

    def cycles(self) -> int:
        """Cycles so far: each asks the IPv4 endpoint once."""
        return sum(1 for r in self.discovery.requests if r.path == "/ip")

    def assert_no_cycle_for(self, seconds: float, cycles: int) -> None:
        time.sleep(seconds)
        self.assertEqual(self.cycles(), cycles)

    def forwarded(self, daemon: DaemonProcess) -> List[str]:
        return [line for line in daemon.lines if line == BROUGHT_FORWARD]

    def test_a_new_global_address_brings_one_cycle_and_its_reannouncement_none(self):
        daemon = self.start(ipv6=True)
        ip("-6", "addr", "add", "2001:db8::5/64", "dev", "va", "nodad",
           "valid_lft", "1000", "preferred_lft", "500")
        self.wait_for(lambda: self.cycles() == 2, timeout=5)
        daemon.wait_for_line(BROUGHT_FORWARD)
        # New lifetimes, then deprecation: the same address, announced again.
        ip("-6", "addr", "change", "2001:db8::5/64", "dev", "va", "valid_lft", "2000",
           "preferred_lft", "1000")
        ip("-6", "addr", "change", "2001:db8::5/64", "dev", "va", "valid_lft", "2000",
           "preferred_lft", "0")
        # A link-local address is not a public one either.
        ip("addr", "add", "169.254.7.7/16", "dev", "va")
        self.assert_no_cycle_for(4, 2)
        self.assertEqual(len(self.forwarded(daemon)), 1)
        # The brought-forward cycle is an ordinary one: its record is written.
        with open(self.state_file("status.json")) as f:
            self.assertEqual(json.load(f)["state"], "ok")

    def test_a_burst_of_flaps_brings_one_cycle_after_it_settled(self):
        self.start()
        flaps = "".join("address add 198.51.100.7/24 dev va\naddress del 198.51.100.7/24 dev va\n"
                        for _ in range(50))
        began = time.monotonic()
        # Fifty flaps spread over a second, each well within the settling time of the last.
        for i in range(10):
            subprocess.run(["ip", "-batch", "-"], input=flaps[i * len(flaps) // 10:
                                                             (i + 1) * len(flaps) // 10].encode(),
                           check=True)
            time.sleep(0.1)
        ended = time.monotonic()
        self.wait_for(lambda: self.cycles() == 2, timeout=6)
        cycled = time.monotonic()
        self.assertGreater(ended - began, 0.9)
        self.assertGreater(cycled - ended, 1.5, "the cycle did not wait for the burst to settle")
        self.assert_no_cycle_for(3, 2)

    def test_a_new_default_route_and_a_link_coming_up_count(self):
        ip("addr", "add", "198.51.100.7/24", "dev", "va")
        self.start()
        ip("route", "add", "default", "via", "198.51.100.1", "dev", "va")
        self.wait_for(lambda: self.cycles() == 2, timeout=5)
        # A second change within 30 seconds of a brought-forward cycle waits for them.
        ip("link", "add", "vc", "type", "veth", "peer", "name", "vd")
        self.addCleanup(ip, "link", "del", "vc")
        ip("link", "set", "vc", "up")
        ip("link", "set", "vd", "up")
        self.assert_no_cycle_for(20, 2)
        self.wait_for(lambda: self.cycles() == 3, timeout=15)

    def test_a_carrier_loss_changes_nothing_and_a_route_gone_with_its_link_counts(self):
        ip("addr", "add", "198.51.100.7/24", "dev", "va")
        ip("route", "add", "default", "via", "198.51.100.1", "dev", "va")
        self.start()
        # The peer goes: va loses its carrier, the kernel keeps the route, and the watch reads
        # it again unchanged.
        ip("link", "set", "vb", "down")
        self.assert_no_cycle_for(4, 1)
        # Taken down, va loses its route without a word from the kernel; beside another default
        # route the machine would now go out another way.
        ip("link", "set", "va", "down")
        self.wait_for(lambda: self.cycles() == 2, timeout=5)

    def test_ipv6_changes_count_only_while_ipv6_is_enabled(self):
        self.start(ipv6=False)
        ip("-6", "addr", "add", "2001:db8::5/64", "dev", "va", "nodad")
        ip("-6", "route", "add", "default", "via", "2001:db8::1", "dev", "va")
        self.assert_no_cycle_for(4, 1)
        ip("addr", "add", "198.51.100.7/24", "dev", "va")
        self.wait_for(lambda: self.cycles() == 2, timeout=5)

    def test_no_change_shortens_the_back_off_after_a_permanent_refusal(self):
        self.service.on("/nic/update", Reply(200, "badauth\n"))
        daemon = self.start(interval=5)
        began = time.monotonic()
        daemon.wait_for_line("ERROR Fataler Fehler — nächster Versuch in 30m0s: "
                             "Authentifizierung fehlgeschlagen — API-Key prüfen.")
        ip("addr", "add", "198.51.100.7/24", "dev", "va")
        self.wait_for(lambda: self.cycles() == 2, timeout=40)
        self.assertGreater(time.monotonic() - began, 29)
        self.assertEqual(self.forwarded(daemon), [])

    def test_an_overflow_while_the_watch_reloads_is_retried_not_the_end_of_the_watch(self):
        # A full routing table: 200000 routes (in the documentation prefix), which the watch
        # reads whole at its start and after each overflow.
        routes = "".join(f"route add 2001:db8:{i >> 16:x}:{i & 0xffff:x}::/64 dev va\n"
                         for i in range(200000))
        subprocess.run(["ip", "-6", "-batch", "-"], input=routes.encode(), check=True)
        # Churn of routes that change nothing: announcements pour in while the watch reads
        # the table, faster than its socket holds them.
        stop = threading.Event()

        def churn() -> None:
            flaps = "".join(f"route add 198.51.100.{i}/32 dev va\n"
                            f"route del 198.51.100.{i}/32 dev va\n" for i in range(1, 250))
            while not stop.is_set():
                subprocess.run(["ip", "-batch", "-"], input=flaps.encode(), check=True)

        churner = threading.Thread(target=churn)
        churner.start()
        try:
            daemon = self.start()
            time.sleep(5)
        finally:
            stop.set()
            churner.join()
        # Lost announcements may have held a change: once a reload gets the table whole (the
        # back-off is some seconds by then), a cycle comes forward; without an overflow, none
        # would, since these routes change nothing.
        self.wait_for(lambda: self.cycles() == 2, timeout=25)
        ip("addr", "add", "198.51.100.7/24", "dev", "va")
        self.wait_for(lambda: self.cycles() == 3, timeout=40)
        self.assertEqual(len(self.forwarded(daemon)), 2)
        self.assertEqual([line for line in daemon.lines if line.startswith("WARN")], [])

    def test_without_netlink_the_daemon_warns_once_and_keeps_its_interval(self):
        daemon = self.start(interval=1, preexec_fn=refuse_netlink_sockets)
        daemon.wait_for_line("WARN Netzwerkänderungen werden nicht beobachtet (socket(netlink): "
                             "Address family not supported by protocol) — Zyklen nur im "
                             "Intervall.")
        ip("addr", "add", "198.51.100.7/24", "dev", "va")
        self.wait_for(lambda: self.cycles() >= 4, timeout=10)
        warnings = [line for line in daemon.lines if line.startswith("WARN Netzwerk")]
        self.assertEqual(len(warnings), 1)
        self.assertEqual(self.forwarded(daemon), [])


if __name__ == "__main__":
    unittest.main()
