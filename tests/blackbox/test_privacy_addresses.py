"""`run` on a host with IPv6 privacy extensions, behind a real router-advertisement daemon in a
network namespace of the test's own: the echo endpoint sees, and the daemon publishes, the
stable address; temporary addresses that come and go bring no cycle; a new prefix brings one
that publishes its stable address; a host with nothing but temporary addresses publishes one
and notices when it goes."""

import shutil
import subprocess
import time
import unittest
from typing import List
from urllib.parse import parse_qs, urlsplit

from daemon_process import DaemonProcess
from fixtures import API_KEY, HOSTNAME, CycleTestCase
from netns import enter_own_network_namespace
from router_lab import HOST_INTERFACE, HostAddress, RouterLab, host_addresses, stable_address
from support import test_client

BROUGHT_FORWARD = "INFO Netzwerkänderung erkannt — Zyklus wird vorgezogen."
# Long enough in the test build (a second per minute) that only a change explains a cycle.
LONG_INTERVAL = 1440
# Longer than the settling time and the largest spread on top of it in the test build: a change
# that counted would have brought its cycle by then.
QUIET = 5
OLD = "2001:db8:1::/64"
NEW = "2001:db8:2::/64"


def setUpModule():
    # The test process is the host.
    enter_own_network_namespace()
    if shutil.which("radvd") is None:
        raise RuntimeError("the router-advertisement daemon is missing: scripts/setup.sh "
                           "installs it (radvd)")


def usable_temporaries(addresses: List[HostAddress]) -> List[str]:
    return [a.address for a in addresses if a.temporary and a.usable]


def has_usable_stable(addresses: List[HostAddress], prefix: str) -> bool:
    return HostAddress(stable_address(prefix), False, True) in addresses


class PrivacyAddressTest(CycleTestCase):
    def start_lab(self, prefixes: List[str], **kwargs) -> RouterLab:
        lab = RouterLab(self.tmp, prefixes, **kwargs)
        self.addCleanup(lab.close)
        return lab

    def start(self, lab: RouterLab) -> DaemonProcess:
        self.box.write_config(hostname=HOSTNAME, apiKey=API_KEY,
                              updateIntervalMinutes=LONG_INTERVAL, enableIpv4=True,
                              enableIpv6=True, ipv4DiscoveryUrls=[self.discovery.url("/ip")],
                              ipv6DiscoveryUrls=[lab.echo.url("/ip6")])
        daemon = DaemonProcess(test_client(), self.client_env())
        self.addCleanup(daemon.kill)
        self.wait_for(lambda: len(self.published()) == 1)
        return daemon

    def published(self) -> List[str]:
        """The IPv6 address of each update request."""
        return [parse_qs(urlsplit(r.path).query)["myipv6"][0] for r in self.service.requests]

    def cycles(self) -> int:
        """Cycles so far: each asks the IPv4 endpoint once."""
        return sum(1 for r in self.discovery.requests if r.path == "/ip")

    def forwarded(self, daemon: DaemonProcess) -> List[str]:
        return [line for line in daemon.lines if line == BROUGHT_FORWARD]

    def test_the_stable_address_is_published_and_temporary_ones_coming_and_going_change_nothing(
            self):
        # A new temporary address every second or two, each gone six seconds after it came.
        lab = self.start_lab([OLD], temporary_lifetimes=(3, 6))
        lab.wait_for(lambda a: has_usable_stable(a, OLD) and usable_temporaries(a))
        daemon = self.start(lab)
        self.assertEqual(self.published(), [stable_address(OLD)])
        self.assertEqual([r.peer for r in lab.echo.requests], [stable_address(OLD)])

        # Five regenerations at least: six temporary addresses that came after the first cycle.
        before = {a.address for a in host_addresses() if a.temporary}
        made = set()
        end = time.monotonic() + 30
        while len(made) < 6:
            self.assertLess(time.monotonic(), end, "fewer than six temporary addresses in 30 s")
            made |= {a.address for a in host_addresses() if a.temporary} - before
            time.sleep(0.1)
        # Then every temporary address goes, and nothing happens for longer than a change
        # that counted would wait: each of these comings and goings would have brought a cycle
        # if it counted.
        lab.stop_regenerating()
        lab.wait_for(lambda a: not any(x.temporary for x in a))
        time.sleep(QUIET)
        self.assertEqual(self.forwarded(daemon), [])
        self.assertEqual(self.cycles(), 1)

    def test_a_new_prefix_brings_one_cycle_that_publishes_its_stable_address(self):
        lab = self.start_lab([OLD])
        lab.wait_for(lambda a: has_usable_stable(a, OLD) and usable_temporaries(a))
        daemon = self.start(lab)
        # The provider renumbers: the old prefix is deprecated, a new one comes, with a stable
        # and a temporary address of the host's.
        lab.advertise([OLD, NEW], deprecated=[OLD])
        self.wait_for(lambda: len(self.published()) == 2, timeout=20)
        self.assertEqual(self.published(), [stable_address(OLD), stable_address(NEW)])
        self.assertEqual(lab.echo.requests[-1].peer, stable_address(NEW))
        self.assertTrue(any(a.address.startswith("2001:db8:2:") for a in host_addresses()
                            if a.temporary))
        self.assertEqual(len(self.forwarded(daemon)), 1)

    def test_a_host_with_only_temporary_addresses_publishes_one_and_notices_it_go(self):
        # The router holds the host's stable addresses, so the host's duplicate address
        # detection gives them up; it keeps one temporary address in each prefix.
        lab = self.start_lab([OLD, NEW], duplicate_stable=True)
        lab.wait_for(lambda a: {x[:11] for x in usable_temporaries(a)} ==
                     {"2001:db8:1:", "2001:db8:2:"} and not any(x.stable and x.usable for x in a))
        # No more announcements, which would bring the stable addresses back into detection.
        lab.stop_advertising()
        temporaries = usable_temporaries(lab.wait_for(lambda a: all(x.temporary for x in a)))
        daemon = self.start(lab)
        first = self.published()[0]
        self.assertIn(first, temporaries)
        self.assertEqual(lab.echo.requests[-1].peer, first)

        subprocess.run(["ip", "-6", "addr", "del", f"{first}/64", "dev", HOST_INTERFACE],
                       check=True)
        self.wait_for(lambda: len(self.published()) == 2, timeout=15)
        # The kernel's choice again: a temporary address it kept or one it made in its place.
        second = self.published()[1]
        self.assertNotEqual(second, first)
        self.assertIn(second, usable_temporaries(host_addresses()))
        self.assertEqual(len(self.forwarded(daemon)), 1)


if __name__ == "__main__":
    unittest.main()
