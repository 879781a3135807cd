"""`run` against a real authoritative server under a real resolver: every accepted push is
confirmed at the authoritative server, a record changed behind the daemon's back is healed, the
resolver's own answer (split DNS) never counts, a lame server's never either (a referral, or a
reply without the AA bit), and DNS that fails never touches the cycles."""

import os
import signal
import time
import unittest
import urllib.parse

from daemon_process import DaemonProcess
from dns_lab import AUTHORITATIVE, RECURSING, RESOLVER, SILENT, UNREACHABLE, ZONE, DnsLab
from fixtures import API_KEY, CycleTestCase
from support import Reply, Sandbox, test_dns_client

ADDRESS = "192.0.2.7"
# What the zone holds where only a lame server is listed: another address than the pushed one.
LAME_ADDRESS = "198.51.100.66"
# Long enough in the test build (a second per minute) that only a heal explains a push.
LONG_INTERVAL = 1440
# The hourly check at its random phase, its second look a minute later, and slack: in the test
# build a little over a minute.
CHECK_PERIOD = 60

lab = None


def setUpModule():
    global lab
    lab = DnsLab(
        # ref is delegated back to the server that holds only the parent; a resolver that
        # recurses for anyone is listed for lame, and before the real server for both.
        records=[f"alias CNAME target", f"target A 198.51.100.1", "ref NS ns1",
                 f"host.lame A {LAME_ADDRESS}"],
        resolver_data=[
            f"split.{ZONE}. A 10.0.0.5",
            f"down.{ZONE}. NS ns.down.{ZONE}.", f"ns.down.{ZONE}. A {UNREACHABLE}",
            f"hang.{ZONE}. NS ns.hang.{ZONE}.", f"ns.hang.{ZONE}. A {SILENT}",
            f"ref.{ZONE}. NS ns1.{ZONE}.",
            f"lame.{ZONE}. NS ns.lame.{ZONE}.", f"ns.lame.{ZONE}. A {RECURSING}",
            f"both.{ZONE}. NS ns.both.{ZONE}.", f"ns.both.{ZONE}. A {RECURSING}",
            f"ns.both.{ZONE}. A {AUTHORITATIVE}",
        ])


def tearDownModule():
    if lab is not None:
        lab.stop()


def owner(hostname: str) -> str:
    return hostname[: -len(ZONE) - 1]


class RecordCheckTest(CycleTestCase):
    def setUp(self) -> None:
        super().setUp()
        # The service puts every accepted push into the zone; an alias's target takes it.
        self.service.on("/nic/update", self.apply_push)

    def apply_push(self, request) -> Reply:
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(request.path).query))
        host, address = query["hostname"], query["myip"]
        if host.endswith("." + ZONE) and "." not in owner(host):
            lab.set_record("target" if host == f"alias.{ZONE}" else owner(host), "A", address)
        return Reply(200, f"good {address}\n")

    def start(self, hostname: str, interval: int = LONG_INTERVAL) -> (DaemonProcess, Sandbox):
        box = Sandbox()
        self.addCleanup(box.cleanup)
        # What the hooks hear of the check: each dns-mismatch event with its variables, and
        # each changed event's previous and new address.
        os.mkdir(os.path.join(box.config_dir, "hooks.d"), 0o755)
        box.write(os.path.join(box.config_dir, "hooks.d", "50-mismatch"),
                  '#!/bin/sh\nif [ "$OMBRELYTE_EVENT" = changed ]; then echo '
                  f'"$OMBRELYTE_PREVIOUS_IPV4>$OMBRELYTE_IPV4" >>{box.state_dir}/changed-events; fi\n'
                  '[ "$OMBRELYTE_EVENT" = dns-mismatch ] || exit 0\n'
                  f'env | grep ^OMBRELYTE_ | sort >>{box.state_dir}/mismatch-events\n', 0o755)
        box.write_config(hostname=hostname, apiKey=API_KEY, updateIntervalMinutes=interval,
                         enableIpv4=True, enableIpv6=False,
                         ipv4DiscoveryUrls=[self.discovery.url("/ip")])
        daemon = DaemonProcess(test_dns_client(), {"OMBRELYTE_CONFIG_DIR": box.config_dir,
                                               "OMBRELYTE_STATE_DIR": box.state_dir})
        self.addCleanup(daemon.kill)
        return daemon, box

    def pushes(self, hostname: str) -> int:
        return sum(1 for r in self.service.requests if f"hostname={hostname}&" in r.path)

    def status_line(self, box: Sandbox) -> str:
        report = self.run_client("status", env={"OMBRELYTE_CONFIG_DIR": box.config_dir,
                                                "OMBRELYTE_STATE_DIR": box.state_dir})
        return next(line for line in report.stdout.decode().splitlines()
                    if line.startswith("DNS-Eintrag"))

    def test_a_push_is_confirmed_at_the_authoritative_server_behind_an_alias_or_a_lame_one(self):
        # both: the lame resolver is asked first, then the server that holds the name.
        for host in (f"home.{ZONE}", f"alias.{ZONE}", f"both.{ZONE}"):
            with self.subTest(host):
                daemon, box = self.start(host)
                daemon.wait_for_line(f"INFO DNS bestätigt: {host} zeigt nach …")
                self.assertEqual(self.pushes(host), 1)
                self.assertEqual(self.status_line(box), f"DNS-Eintrag: [stimmt] {host} zeigt auf "
                                                        f"{ADDRESS}")
                daemon.signal()
                self.assertEqual(daemon.wait(), 0)

    def test_hourly_checks_heal_drift_but_never_split_dns_lame_servers_or_failures(self):
        hosts = {name: f"{name}.{ZONE}" for name in ("drift", "gone", "split")}
        daemons = {name: self.start(host) for name, host in hosts.items()}
        down_host = f"host.down.{ZONE}"
        down, _ = self.start(down_host, interval=5)
        # A referral, another address and NXDOMAIN, each from the only server listed.
        lame_reason = {
            f"host.ref.{ZONE}": f"Die eingetragenen Nameserver von ref.{ZONE} sind nicht "
                                f"zuständig ({AUTHORITATIVE}: Verweis statt Antwort).",
            f"host.lame.{ZONE}": f"Die eingetragenen Nameserver von lame.{ZONE} sind nicht "
                                 f"zuständig ({RECURSING}: Antwort ohne AA-Bit).",
            f"gone.lame.{ZONE}": f"Die eingetragenen Nameserver von lame.{ZONE} sind nicht "
                                 f"zuständig ({RECURSING}: Antwort ohne AA-Bit).",
        }
        lame = {host: self.start(host) for host in lame_reason}
        self.assertEqual(lab.resolve(f"host.lame.{ZONE}", RECURSING), LAME_ADDRESS)
        for name, host in hosts.items():
            daemons[name][0].wait_for_line(f"INFO DNS bestätigt: {host} zeigt nach …")
        self.assertEqual(lab.resolve(hosts["split"]), "10.0.0.5")
        # Behind the daemons' backs: another address, and no record at all.
        lab.set_record("drift", "A", "198.51.100.77")
        lab.set_record("gone", "A", None)
        self.assertEqual(lab.resolve(hosts["drift"], AUTHORITATIVE), "198.51.100.77")
        started = time.monotonic()
        cycles_before = self.down_cycles()

        drift, gone = daemons["drift"][0], daemons["gone"][0]
        timeout = 2 * CHECK_PERIOD + 5
        drift.wait_for_line(f"WARN DNS-Eintrag von {hosts['drift']} weicht ab: die zuständigen "
                            "Nameserver antworten 198.51.100.77, gepusht war 192.0.2.7 — Zyklus "
                            "wird vorgezogen.", timeout=timeout)
        gone.wait_for_line(f"WARN DNS-Eintrag von {hosts['gone']} weicht ab: die zuständigen "
                           "Nameserver antworten NXDOMAIN, gepusht war 192.0.2.7 — Zyklus wird "
                           "vorgezogen.", timeout=timeout)
        if os.geteuid() == 0:  # the daemon runs only root's hooks
            events = os.path.join(daemons["drift"][1].state_dir, "mismatch-events")
            self.wait_for(lambda: os.path.exists(events) and "DNS_IPV6" in open(events).read())
            with open(events) as f:
                self.assertEqual(f.read().splitlines(), [
                    "OMBRELYTE_DNS_IPV4=198.51.100.77",
                    "OMBRELYTE_DNS_IPV6=",
                    "OMBRELYTE_EVENT=dns-mismatch",
                    f"OMBRELYTE_HOSTNAME={hosts['drift']}",
                    f"OMBRELYTE_IPV4={ADDRESS}",
                    "OMBRELYTE_IPV6=",
                    f"OMBRELYTE_MESSAGE=DNS-Eintrag von {hosts['drift']} weicht ab: die "
                    "zuständigen Nameserver antworten 198.51.100.77, gepusht war 192.0.2.7.",
                    f"OMBRELYTE_PREVIOUS_IPV4={ADDRESS}",
                    "OMBRELYTE_PREVIOUS_IPV6=",
                    "OMBRELYTE_STATE=warning",
                ])
        # Each heal pushed once more, and that push is confirmed in turn.
        for name in ("drift", "gone"):
            confirmed = f"INFO DNS bestätigt: {hosts[name]} zeigt nach "
            self.wait_for(lambda: sum(1 for l in daemons[name][0].lines
                                      if l.startswith(confirmed)) == 2)
            self.assertEqual(self.pushes(hosts[name]), 2)
            self.assertEqual(lab.resolve(hosts[name], AUTHORITATIVE), ADDRESS)
            if os.geteuid() == 0:
                # The heal sent the same address again: no change for the hooks.
                changed = os.path.join(daemons[name][1].state_dir, "changed-events")
                self.wait_for(lambda: os.path.exists(changed))
                time.sleep(1)
                with open(changed) as f:
                    self.assertEqual(f.read().splitlines(), [f">{ADDRESS}"])
        # The split host saw at least one hourly check by now, and pushed only once.
        elapsed = time.monotonic() - started
        if elapsed < CHECK_PERIOD + 2:
            time.sleep(CHECK_PERIOD + 2 - elapsed)
        self.assertEqual(self.pushes(hosts["split"]), 1)
        self.assertFalse([l for l in daemons["split"][0].lines if "weicht ab" in l])
        # The lame ones had their hourly check and its second look too: one WARN, no heal.
        for host, reason in lame_reason.items():
            with self.subTest(host):
                daemon, box = lame[host]
                self.assertEqual([l for l in daemon.lines if l.startswith("WARN")],
                                 [f"WARN DNS-Prüfung von {host} nicht möglich: {reason} Die "
                                  "Zyklen laufen wie gewohnt weiter."])
                self.assertEqual(self.pushes(host), 1)
                self.assertEqual(self.status_line(box), f"DNS-Eintrag: [unbekannt] {reason}")

        # The unreachable servers: one WARN for the stretch, the cycles every 5 s as ever.
        failures = [l for l in down.lines if l.startswith(f"WARN DNS-Prüfung von {down_host}")]
        self.assertEqual(failures, [f"WARN DNS-Prüfung von {down_host} nicht möglich: Die "
                                    "zuständigen Nameserver von down.example.net antworten "
                                    "nicht (Could not contact DNS servers). Die Zyklen laufen "
                                    "wie gewohnt weiter."])
        elapsed = time.monotonic() - started
        self.assertGreaterEqual(self.down_cycles() - cycles_before, int(elapsed / 5) - 1)

    def down_cycles(self) -> int:
        return sum(1 for r in self.discovery.requests if r.path == "/ip")

    def test_a_stop_during_a_hanging_query_ends_the_daemon_at_once(self):
        lab.silent_queries.clear()
        daemon, _ = self.start(f"host.hang.{ZONE}")
        # The confirmation of the first push asks the silent server, whose first try alone
        # lasts longer than the bound below.
        self.assertTrue(lab.silent_queries.wait(10))
        started = time.monotonic()
        daemon.signal(signal.SIGTERM)
        self.assertEqual(daemon.wait(), 0)
        self.assertLess(time.monotonic() - started, 1.0)
        self.assertEqual(daemon.lines[-1], "INFO Beende auf Signal.")


if __name__ == "__main__":
    unittest.main()
