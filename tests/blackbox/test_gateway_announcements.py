"""`run` behind a NAT gateway in network namespaces of the test's own: the real gateway daemon
announces a new external address over NAT-PMP and PCP, and the daemon brings its cycle
forward; what it pushes still comes from discovery, and nothing else on the LAN can make it
push anything."""

import shutil
import subprocess
import time
import unittest
from typing import List

from daemon_process import DaemonProcess
from fixtures import CycleTestCase
from gateway_lab import GATEWAY, PCP_ANNOUNCE, GatewayLab, nat_pmp
from netns import enter_own_network_namespace
from support import Reply, test_client

ROUTER_LINE = "INFO Router 192.0.2.1 meldet eine neue öffentliche Adresse — Zyklus wird vorgezogen."
CHANGE_LINE = "INFO Netzwerkänderung erkannt — Zyklus wird vorgezogen."
# Long enough in the test build (a second per minute) that only an announcement explains a
# cycle.
LONG_INTERVAL = 1440


def sysctl(setting: str) -> None:
    subprocess.run(["sysctl", "-qw", setting], check=True)


def setUpModule():
    # The test process is the LAN host.
    enter_own_network_namespace()
    if shutil.which("miniupnpd") is None:
        raise RuntimeError("the gateway daemon is missing: scripts/setup.sh installs it "
                           "(miniupnpd-nftables)")


class GatewayAnnouncementTest(CycleTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.lab = GatewayLab(self.tmp)
        self.addCleanup(self.lab.close)
        # What the echo endpoint reports: the public address the first cycle pushes.
        self.discovery.on("/ip", Reply(200, "203.0.113.2\n"))
        self.service.on("/nic/update", Reply(200, "good\n"))

    def start(self, ipv6: bool = False, **extra) -> DaemonProcess:
        self.write_config(LONG_INTERVAL, ipv6=ipv6, **extra)
        self.discovery.on("/ip6", Reply(200, "2001:db8::99\n"))
        daemon = DaemonProcess(test_client(), self.client_env())
        self.addCleanup(daemon.kill)
        daemon.wait_for_line("INFO DynDNS aktualisiert: 203.0.113.2…")
        return daemon

    def cycles(self) -> int:
        return sum(1 for r in self.discovery.requests if r.path == "/ip")

    def pushed(self) -> List[str]:
        return [r.path.split("myip=", 1)[1].split("&")[0] for r in self.service.requests]

    def assert_no_cycle_for(self, seconds: float, cycles: int) -> None:
        time.sleep(seconds)
        self.assertEqual(self.cycles(), cycles)

    def router_lines(self, daemon: DaemonProcess) -> List[str]:
        return [line for line in daemon.lines if line.startswith("INFO Router")]

    def test_a_new_external_address_brings_a_cycle_that_pushes_what_discovery_reports(self):
        self.lab.start_gateway_daemon()
        daemon = self.start()
        # The gateway is about to announce 203.0.113.3; the echo endpoint knows better.
        self.discovery.on("/ip", Reply(200, "203.0.113.30\n"))
        self.lab.change_wan_address(3)
        self.wait_for(lambda: len(self.service.requests) == 2, timeout=15)
        self.assertEqual(self.pushed(), ["203.0.113.2", "203.0.113.30"])
        self.assertEqual(self.router_lines(daemon), [ROUTER_LINE])
        # The gateway announces each of its three address events once; they settle into one
        # cycle.
        self.assert_no_cycle_for(3, 2)

    def test_announcements_from_another_host_or_port_or_malformed_bring_no_cycle(self):
        daemon = self.start()
        started = len(daemon.lines)
        self.lab.send_announcement("192.0.2.77", 5351, nat_pmp("203.0.113.66"))
        self.lab.send_announcement("192.0.2.77", 5351, PCP_ANNOUNCE)
        self.lab.send_announcement(GATEWAY, 5350, nat_pmp("203.0.113.66"))
        self.lab.send_announcement(GATEWAY, 5351, nat_pmp("203.0.113.66") + b"\0")
        self.lab.send_announcement(GATEWAY, 5351, bytes([0, 128, 0, 3]) + bytes(8))
        # The NAT-PMP announcement of the address the last cycle confirmed is no news either.
        self.lab.send_announcement(GATEWAY, 5351, nat_pmp("203.0.113.2"))
        self.assert_no_cycle_for(4, 1)
        self.assertEqual(daemon.lines[started:], [])
        # The gateway itself is heard.
        self.lab.send_announcement(GATEWAY, 5351, PCP_ANNOUNCE)
        self.wait_for(lambda: self.cycles() == 2, timeout=6)
        self.assertEqual(self.router_lines(daemon), [ROUTER_LINE])

    def test_switched_off_the_listener_hears_nothing(self):
        daemon = self.start(enableGatewayAnnouncements=False)
        started = len(daemon.lines)
        self.lab.send_announcement(GATEWAY, 5351, PCP_ANNOUNCE)
        self.lab.send_announcement(GATEWAY, 5351, nat_pmp("203.0.113.66"))
        self.assert_no_cycle_for(4, 1)
        self.assertEqual(daemon.lines[started:], [])
        self.assertFalse(any(":14E6 " in line for line in open("/proc/net/udp")))

    def test_a_burst_of_announcements_brings_one_cycle(self):
        daemon = self.start()
        for i in range(40):
            self.lab.send_announcement(GATEWAY, 5351, nat_pmp(f"203.0.113.{100 + i}"))
            self.lab.send_announcement(GATEWAY, 5351, PCP_ANNOUNCE)
        self.wait_for(lambda: self.cycles() == 2, timeout=6)
        self.assert_no_cycle_for(4, 2)
        self.assertEqual(self.router_lines(daemon), [ROUTER_LINE])
        self.assertEqual(self.pushed(), ["203.0.113.2"])

    def test_a_stream_of_announcements_holds_off_the_cycle_no_longer_than_the_bound(self):
        # A gateway announcing once a second never lets the burst settle; the cycle comes 10 s
        # (and its spread, a sixth of a second in the test build) after the first announcement
        # all the same, while the stream goes on.
        daemon = self.start()
        asked = []
        self.discovery.on("/ip", lambda _request: asked.append(time.monotonic()) or
                          Reply(200, "203.0.113.2\n"))
        first = time.monotonic()
        while time.monotonic() - first < 14:
            self.lab.send_announcement(GATEWAY, 5351, PCP_ANNOUNCE)
            time.sleep(1)
        self.assertTrue(asked, "the stream held off the cycle")
        self.assertGreater(asked[0] - first, 9.5)
        self.assertLess(asked[0] - first, 11)
        # The announcements after it wait for the spacing of 30 s.
        self.assertEqual(self.cycles(), 2)
        self.assertEqual(self.router_lines(daemon), [ROUTER_LINE])

    def test_a_shared_external_address_is_told_and_never_pushed(self):
        self.lab.start_gateway_daemon()
        daemon = self.start()
        # Behind a carrier's NAT: the gateway's STUN answer is 100.64.0.107.
        self.lab.change_wan_address(107)
        self.wait_for(lambda: self.cycles() == 2, timeout=15)
        daemon.wait_for_line(ROUTER_LINE)
        self.assertEqual(
            [line for line in daemon.lines if "private Adresse" in line],
            ["INFO Router 192.0.2.1 meldet die private Adresse 100.64.0.107 (ein weiteres NAT "
             "davor) — maßgeblich bleibt die Adresse aus der IP-Discovery."])
        self.assertNotIn("100.64.0.107", " ".join(r.path for r in self.service.requests))

    def assert_gateway_heard_after(self, *changes: List[str], ipv6: bool = False) -> None:
        """After the `ip` commands, which leave the default route through the gateway as it
        was, the gateway's announcement is among the changes that bring the next cycle
        forward, and names it."""
        daemon = self.start(ipv6)
        for change in changes:
            subprocess.run(change, check=True)
        self.assertIn(f"default via {GATEWAY} dev lan0",
                      subprocess.run(["ip", "route"], capture_output=True, text=True).stdout)
        # The daemon has taken the changes before the announcement comes.
        time.sleep(0.5)
        self.lab.send_announcement(GATEWAY, 5351, PCP_ANNOUNCE)
        self.wait_for(lambda: self.cycles() == 2, timeout=8)
        self.wait_for(lambda: any(line in (ROUTER_LINE, CHANGE_LINE) for line in daemon.lines))
        self.assertEqual([line for line in daemon.lines if line in (ROUTER_LINE, CHANGE_LINE)],
                         [ROUTER_LINE])

    def test_an_address_that_comes_and_goes_leaves_the_gateway_heard(self):
        self.assert_gateway_heard_after(["ip", "addr", "add", "198.51.100.7/24", "dev", "lan0"],
                                        ["ip", "addr", "del", "198.51.100.7/24", "dev", "lan0"])

    def test_a_carrier_bounce_leaves_the_gateway_heard(self):
        # The peer goes down and up: lan0 loses its carrier and gets it back.
        peer = self.lab.gateway.command
        self.assert_gateway_heard_after(peer("ip", "link", "set", "lan1", "down"),
                                        peer("ip", "link", "set", "lan1", "up"))

    def test_ipv6_changes_on_the_dual_stack_link_leave_the_gateway_heard(self):
        self.assert_gateway_heard_after(
            ["ip", "-6", "addr", "add", "2001:db8::5/64", "dev", "lan0", "nodad"],
            ["ip", "-6", "addr", "del", "2001:db8::5/64", "dev", "lan0"], ipv6=True)

    def test_the_gateways_address_on_another_interface_is_not_the_gateway(self):
        # A link that comes up is news of its own: the segment is there before the daemon.
        self.lab.add_segment()
        daemon = self.start()
        # Whatever the reverse-path filter lets through there: loose, then none (the value
        # for all interfaces, inherited from the host, would otherwise win where it is higher).
        sysctl("net.ipv4.conf.all.rp_filter=0")
        for rp_filter in (2, 0):
            sysctl(f"net.ipv4.conf.seg0.rp_filter={rp_filter}")
            self.lab.send_announcement(GATEWAY, 5351, PCP_ANNOUNCE, interface="seg1")
        self.assert_no_cycle_for(4, 1)
        self.assertEqual(self.router_lines(daemon), [])
        self.lab.send_announcement(GATEWAY, 5351, PCP_ANNOUNCE)
        self.wait_for(lambda: self.cycles() == 2, timeout=6)
        self.assertEqual(self.router_lines(daemon), [ROUTER_LINE])

    def test_a_gateway_that_does_not_announce_changes_nothing(self):
        daemon = self.start()
        started = len(daemon.lines)
        self.lab.change_wan_address(3)
        self.lab.change_wan_address(4)
        self.assert_no_cycle_for(5, 1)
        self.assertEqual(daemon.lines[started:], [])


if __name__ == "__main__":
    unittest.main()
