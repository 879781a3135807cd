"""A configuration and the two fake services a cycle talks to."""

import os
from typing import Optional

from support import ClientTestCase, HTTPSServer, Reply, update_port

HOSTNAME = "home.example.net"
API_KEY = "ombrel_test-key"


class CycleTestCase(ClientTestCase):
    """A discovery endpoint answering 192.0.2.7 and the update service answering good."""

    def setUp(self) -> None:
        super().setUp()
        self.discovery = self.serve()
        self.discovery.on("/ip", Reply(200, "192.0.2.7\n"))
        self.service = self.serve(port=update_port())
        self.service.on("/nic/update", Reply(200, "good 192.0.2.7\n"))

    def write_config(self, interval: int = 5, hostname: str = HOSTNAME,
                     ipv6: bool = False, **extra) -> None:
        """IPv4 from the discovery fake's /ip; with ipv6, also IPv6 from its /ip6; `extra`
        fields on top."""
        self.box.write_config(hostname=hostname, apiKey=API_KEY, updateIntervalMinutes=interval,
                              enableIpv4=True, enableIpv6=ipv6,
                              ipv4DiscoveryUrls=[self.discovery.url("/ip")],
                              ipv6DiscoveryUrls=[self.discovery.url("/ip6")], **extra)

    def state_file(self, name: str) -> str:
        return os.path.join(self.state_dir, name)

    def read_state(self, name: str) -> Optional[str]:
        try:
            with open(self.state_file(name)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def update_requests(self) -> list:
        return [r.path for r in self.service.requests]
