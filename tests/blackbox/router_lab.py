"""An IPv6 router with a real router-advertisement daemon, in a network namespace of the test's
own, for the privacy-address tests.

    lab = RouterLab(tmp_dir, ["2001:db8:1::/64"], temporary_lifetimes=(4, 8))
    lab.wait_for(lambda addresses: any(a.stable and a.usable for a in addresses))
    lab.echo.requests[-1].peer                        # what the echo endpoint saw
    lab.advertise(["2001:db8:1::/64", "2001:db8:2::/64"], deprecated=["2001:db8:1::/64"])
    lab.close()

The test process is the host: h0, with privacy extensions on (use_tempaddr=2, the temporary
addresses' lifetimes in seconds as given) and a fixed MAC, so its stable address in a prefix is
the prefix with ff:fe00:2501. The router's namespace holds r0, with an address of its own in
each prefix (the prefix with ::1), where radvd announces the prefixes and a default route
through the router, and the address-echo endpoint's address ECHO_ADDRESS on its loopback,
reached through that default route. With duplicate_stable the router holds the host's stable
address of each prefix itself, so the host's duplicate address detection fails for them: a host
with nothing but temporary addresses.
"""

import json
import os
import signal
import subprocess
import time
from dataclasses import dataclass
from typing import Callable, Iterable, List, Optional, Tuple

from netns import Namespace, ip
from support import HTTPSServer, Reply

ECHO_ADDRESS = "2001:db8:ec::1"
HOST_INTERFACE = "h0"
_HOST_MAC = "02:00:00:00:25:01"
_ROUTER_INTERFACE = "r0"


def stable_address(prefix: str) -> str:
    """The host's stable (EUI-64) address in a /64 like "2001:db8:1::/64"."""
    return prefix.split("::/")[0] + "::ff:fe00:2501"


@dataclass(frozen=True)
class HostAddress:
    address: str
    temporary: bool
    # Past duplicate address detection and not deprecated: a source the kernel may choose.
    usable: bool

    @property
    def stable(self) -> bool:
        return not self.temporary


def host_addresses() -> List[HostAddress]:
    """The global IPv6 addresses of the host's interface, newest first."""
    out = subprocess.run(["ip", "-j", "-6", "addr", "show", "dev", HOST_INTERFACE],
                         check=True, capture_output=True, text=True).stdout
    return [HostAddress(a["local"], bool(a.get("temporary")),
                        not any(a.get(flag) for flag in ("tentative", "dadfailed", "deprecated")))
            for link in json.loads(out) for a in link.get("addr_info", [])
            if a.get("scope") == "global"]


class RouterLab:
    def __init__(self, work_dir: str, prefixes: List[str],
                 temporary_lifetimes: Tuple[int, int] = (3600, 7200),
                 duplicate_stable: bool = False):
        self.work_dir = work_dir
        self.router = Namespace()
        self.radvd: Optional[subprocess.Popen] = None
        self.echo: Optional[HTTPSServer] = None
        try:
            self._set_up(prefixes, temporary_lifetimes, duplicate_stable)
        except BaseException:
            self.close()
            raise

    def _set_up(self, prefixes: List[str], temporary_lifetimes: Tuple[int, int],
                duplicate_stable: bool) -> None:
        ip("link", "add", HOST_INTERFACE, "address", _HOST_MAC, "type", "veth", "peer", "name",
           _ROUTER_INTERFACE, "netns", str(self.router.pid))
        preferred, valid = temporary_lifetimes
        self._host_sysctl(
            # Stable addresses from the MAC, whatever the machine's default.
            addr_gen_mode=0, use_tempaddr=2, temp_prefered_lft=preferred, temp_valid_lft=valid,
            # No random shortening of the preferred lifetime, and a new temporary address a
            # second (one duplicate address detection) before the old one is deprecated, so
            # that short lifetimes still regenerate.
            max_desync_factor=0, regen_max_retry=1,
            # Asks for the router's announcement at once and every second until it comes.
            router_solicitation_delay=0, router_solicitation_interval=1)
        r = self.router.run
        r("ip", "link", "set", "lo", "up")
        r("ip", "addr", "add", f"{ECHO_ADDRESS}/128", "dev", "lo")
        r("sysctl", "-qw", "net.ipv6.conf.all.forwarding=1")
        # The router's link-local address, which its announcements come from, is usable at once.
        r("sysctl", "-qw", f"net.ipv6.conf.{_ROUTER_INTERFACE}.accept_dad=0")
        for prefix in prefixes:
            self._take_prefix(prefix)
            if duplicate_stable:
                r("ip", "addr", "add", f"{stable_address(prefix)}/64", "dev", _ROUTER_INTERFACE,
                  "nodad")
        r("ip", "link", "set", _ROUTER_INTERFACE, "up")
        self._start_echo()
        self._write_radvd_config(prefixes, [])
        with open(os.path.join(self.work_dir, "radvd.log"), "wb") as log:
            self.radvd = subprocess.Popen(
                self.router.command("radvd", "--nodaemon", "--config", self._radvd_config,
                                    "--pidfile", os.path.join(self.work_dir, "radvd.pid"),
                                    "--logmethod", "stderr"),
                stdin=subprocess.DEVNULL, stderr=log)
        ip("link", "set", HOST_INTERFACE, "up")

    def _take_prefix(self, prefix: str) -> None:
        """The router's own address in the prefix, and with it the route back to the host."""
        self.router.run("ip", "addr", "replace", prefix.replace("::/", "::1/"), "dev",
                        _ROUTER_INTERFACE, "nodad")

    def _host_sysctl(self, **values: int) -> None:
        for name, value in values.items():
            with open(f"/proc/sys/net/ipv6/conf/{HOST_INTERFACE}/{name}", "w") as f:
                f.write(f"{value}\n")

    def _start_echo(self) -> None:
        """The address-echo endpoint on ECHO_ADDRESS: /ip6 answers the address it was asked
        from."""
        with self.router.entered():
            self.echo = HTTPSServer(ECHO_ADDRESS)
        self.echo.on("/ip6", lambda request: Reply(200, request.peer + "\n"))
        self.echo.start()

    @property
    def _radvd_config(self) -> str:
        return os.path.join(self.work_dir, "radvd.conf")

    def _write_radvd_config(self, prefixes: Iterable[str], deprecated: Iterable[str]) -> None:
        blocks = "".join(
            f"  prefix {p} {{ AdvPreferredLifetime {0 if p in deprecated else 14400}; }};\n"
            for p in prefixes)
        with open(self._radvd_config, "w") as f:
            f.write(f"interface {_ROUTER_INTERFACE} {{\n  AdvSendAdvert on;\n{blocks}}};\n")

    def advertise(self, prefixes: List[str], deprecated: List[str]) -> None:
        """Announces the prefixes from now on, those in `deprecated` with a preferred lifetime
        of 0, as a router does when its provider renumbers the network (radvd announces a
        reloaded set at once)."""
        for prefix in prefixes:
            self._take_prefix(prefix)
        self._write_radvd_config(prefixes, deprecated)
        self.radvd.send_signal(signal.SIGHUP)

    def stop_advertising(self) -> None:
        """Ends radvd without its farewell announcement, which would withdraw the default
        route: what the host learnt stays for the announced lifetimes."""
        self.radvd.kill()
        self.radvd.wait()

    def stop_regenerating(self) -> None:
        """The host makes no more temporary addresses; those it has go when they expire."""
        self._host_sysctl(use_tempaddr=0)

    def wait_for(self, predicate: Callable[[List[HostAddress]], bool],
                 timeout: float = 15) -> List[HostAddress]:
        """Waits until the host's global addresses satisfy predicate; returns them."""
        end = time.monotonic() + timeout
        while True:
            addresses = host_addresses()
            if predicate(addresses):
                return addresses
            if time.monotonic() > end:
                raise AssertionError(f"host addresses not reached in time: {addresses}")
            time.sleep(0.05)

    def close(self) -> None:
        if self.radvd is not None and self.radvd.poll() is None:
            self.stop_advertising()
        if self.echo is not None:
            self.echo.stop()
        subprocess.run(["ip", "link", "del", HOST_INTERFACE], capture_output=True)
        self.router.close()
