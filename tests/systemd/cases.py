"""The cases, each in a container of its own. box.figure() records what a case prints (also when
it fails later); box.expect() records a finding and goes on, box.check() ends the case.

The daemon looks for a new release two minutes after its start, so each self-update case waits
that long (the build keeps 60 seconds per minute).
"""

import time

from box import UNIT, Box
from fakes import DOWNLOAD_PORT
from packages import CANDIDATE_MARK, CANDIDATE_SLEEP, PREINST_MARK

FIRST_CHECK = 180  # seconds: the daemon's first look at the manifest (120 s) and an installation
# The figure systemd-analyze security gave in the hand trial; it must not get worse. 3.3 until
# the hooks' cgroups: ProtectControlGroups= would make the delegated cgroup read-only, and
# without it the figure is 3.5.
SECURITY_LIMIT = 3.5
# Stopping→Stopped of a stop during a hanging update request: the figure's target, printed;
# the case itself only fails when the stop waits for the request, which would take seconds.
STOP_TARGET_MS = 50
STOP_BOUND_MS = 2000


def install_and_configure(box: Box) -> None:
    box.apt_install(box.packages.old_deb)
    box.configure()
    box.wait_for_cycle()


def case_apt_install(box: Box) -> None:
    box.apt_install(box.packages.old_deb)
    box.wait_for(lambda: box.prop("StatusText").startswith("[idle] "), 10, "idle STATUS= text")
    props = box.props("UnitFileState", "ActiveState", "SubState", "StatusText")
    box.figure(f"unit {props['UnitFileState']}, {props['ActiveState']}/{props['SubState']}, "
               f"STATUS={props['StatusText']!r}")
    box.expect((props["UnitFileState"], props["ActiveState"], props["SubState"]) == ("enabled", "active", "running"),
               "unit not enabled and running after apt install")
    verify = box.run("systemd-analyze", "verify", "--man=no", f"/lib/systemd/system/{UNIT}", check=False)
    box.figure(f"systemd-analyze verify: exit {verify.returncode}, {verify.stderr.strip() or 'nothing said'}")
    box.expect((verify.returncode, verify.stderr.strip()) == (0, ""), "systemd-analyze verify is not clean")
    security = box.run("systemd-analyze", "security", "--no-pager", UNIT, check=False).stdout
    overall = [line for line in security.splitlines() if "Overall exposure level" in line]
    box.check(bool(overall), "systemd-analyze security printed no overall level:\n" + security[-2000:])
    exposure = float(overall[0].split(":")[1].split()[0])
    box.figure(f"systemd-analyze security: {exposure} (hand trial {SECURITY_LIMIT}, must not be higher)")
    box.expect(exposure <= SECURITY_LIMIT, f"exposure {exposure} is worse than {SECURITY_LIMIT}")


def case_configure_and_stop(box: Box) -> None:
    box.apt_install(box.packages.old_deb)
    box.configure()
    configured = time.monotonic()
    # The idle daemon reads the configuration again every minute, then starts its cycles. The
    # container shares the machine's monotonic clock, so the journal's stamps compare with ours.
    box.wait_for_cycle(timeout=70)
    request = time.monotonic() - configured
    starts = [int(e["__MONOTONIC_TIMESTAMP"]) / 1e6 - configured for e in box.journal("-u", UNIT)
              if str(e.get("MESSAGE", "")).startswith("Update-Worker gestartet (Intervall")]
    box.check(bool(starts), "no journal line of the update loop's start")
    box.figure(f"configure → cycle started after {starts[0]:.2f} s (limit 60 s, the idle daemon's minute), "
               f"update request after {request:.2f} s, STATUS={box.prop('StatusText')!r}")
    # configure ends after the daemon's start, so the next re-read comes within 60 s of it; the
    # second on top is for the timer's and the journal's jitter on a loaded machine.
    box.expect(0 < starts[0] <= 61, "no cycle within 60 s of configure")
    # A restart into a cycle that finds a new address and whose update request never ends.
    box.hang_update_service()
    box.move_address("192.0.2.8")
    box.run("systemctl", "restart", UNIT)
    box.wait_for_cycle(2, timeout=30)
    time.sleep(0.5)
    start = time.monotonic()
    box.run("systemctl", "stop", UNIT)
    call_ms = (time.monotonic() - start) * 1000
    entries = box.journal("-u", UNIT)
    stopping = [e for e in entries if e.get("MESSAGE_ID") == "de5b426a63be47a7b6ac3eaac82e2f6f"]
    stopped = [e for e in entries if e.get("MESSAGE_ID") == "9d1aaa27d60140bd96365438aad20286"]
    box.check(bool(stopping and stopped), "no Stopping/Stopped lines in the journal")
    journal_ms = (int(stopped[-1]["__MONOTONIC_TIMESTAMP"]) - int(stopping[-1]["__MONOTONIC_TIMESTAMP"])) / 1000
    props = box.props("ActiveExitTimestampMonotonic", "InactiveEnterTimestampMonotonic", "Result")
    unit_ms = (int(props["InactiveEnterTimestampMonotonic"]) - int(props["ActiveExitTimestampMonotonic"])) / 1000
    box.figure(f"stop during a hanging update request: Stopping→Stopped {journal_ms:.1f} ms in the journal, "
               f"{unit_ms:.1f} ms by the unit's timestamps (target {STOP_TARGET_MS} ms); systemctl stop "
               f"returned after {call_ms:.0f} ms, result {props['Result']}")
    box.expect(journal_ms <= STOP_BOUND_MS, f"Stopping→Stopped took {journal_ms:.1f} ms")
    box.expect(props["Result"] == "success", f"stop result {props['Result']}")


def case_deb_self_update(box: Box) -> None:
    p = box.packages
    install_and_configure(box)
    box.publish("deb", p.new_deb, p.new_version)
    box.wait_for(lambda: box.running_version() == p.new_version, FIRST_CHECK, f"daemon {p.new_version} running",
                 step=1)
    restarts, status = box.prop("NRestarts"), box.dpkg_status()
    audit = box.run("dpkg", "--audit").stdout.strip()
    box.figure(f"self-update: daemon {p.new_version} running {box.since_daemon_start():.0f} s after the first "
               f"daemon's start, NRestarts={restarts}, dpkg {status!r}, dpkg --audit {audit or 'silent'}")
    box.expect(restarts == "1", f"NRestarts={restarts}")
    box.expect(status == f"ii {p.new_version}", f"dpkg: {status}")
    box.expect(audit == "", f"dpkg --audit: {audit}")


def _interrupt_dpkg(box: Box, action: str) -> None:
    """Starts a self-update with the slow package and does `action` while its preinst sleeps."""
    p = box.packages
    install_and_configure(box)
    box.publish("deb", p.slow_deb, p.new_version)
    box.wait_for(lambda: box.run("test", "-e", PREINST_MARK, check=False).returncode == 0, FIRST_CHECK,
                 "the self-update's dpkg in its preinst", step=0.2)
    box.check(box.dpkg_running(), "no dpkg running at the preinst mark")
    if action == "stop":
        box.run("systemctl", "stop", UNIT)
    elif action == "restart":
        box.run("systemctl", "restart", UNIT)
    else:
        box.run("kill", "-KILL", box.prop("MainPID"))
    took = box.wait_for(lambda: not box.dpkg_running(), 90, "dpkg to end", step=0.2)
    status = box.dpkg_status()
    box.figure(f"{action} during the self-update's dpkg (preinst asleep): dpkg ended {took:.1f} s later, "
               f"package {status!r}")
    box.expect(status == f"ii {p.new_version}", f"dpkg status after the {action}: {status!r} "
               f"(journal: {box.daemon_lines()[-3:]})")
    box.apt_works()
    if action == "stop":
        time.sleep(7)  # longer than RestartSec
        active = box.prop("ActiveState")
        box.figure(f"apt-get check and an install work, dpkg --audit silent; service {active} 7 s later")
        box.expect(active == "inactive", f"the stopped service is {active}")
    else:
        # The daemon that started dpkg is gone, so postinst restarts the service into the new version.
        box.wait_for(lambda: box.prop("ActiveState") == "active", 30, "service active again")
        box.wait_for(lambda: box.running_version() == p.new_version, 30, f"daemon {p.new_version} running")
        box.figure(f"apt-get check and an install work, dpkg --audit silent; service active, daemon "
                   f"{box.running_version()}")


def case_stop_during_dpkg(box: Box) -> None:
    _interrupt_dpkg(box, "stop")


def case_restart_during_dpkg(box: Box) -> None:
    _interrupt_dpkg(box, "restart")


def case_kill_during_dpkg(box: Box) -> None:
    _interrupt_dpkg(box, "SIGKILL")


def case_admin_apt_install(box: Box) -> None:
    p = box.packages
    install_and_configure(box)
    before = box.prop("MainPID")
    box.apt_install(p.new_deb)
    box.wait_for(lambda: box.running_version() == p.new_version, 30, f"daemon {p.new_version} running")
    after = box.props("MainPID", "ActiveState")
    box.figure(f"apt install ./{p.new_deb} while running: {after['ActiveState']}, daemon {p.new_version}, "
               f"MainPID {before} → {after['MainPID']}")
    box.expect(after["MainPID"] != before and after["ActiveState"] == "active", f"after apt install: {after}")


def case_disable_survives_self_update(box: Box) -> None:
    p = box.packages
    install_and_configure(box)
    box.run("systemctl", "disable", "--now", UNIT)
    # Started by hand for once, it finds the update and installs it.
    box.run("systemctl", "start", UNIT)
    box.publish("deb", p.new_deb, p.new_version)
    box.wait_for(lambda: box.running_version() == p.new_version, FIRST_CHECK, f"daemon {p.new_version} running",
                 step=1)
    state = box.run("systemctl", "is-enabled", UNIT, check=False).stdout.strip()
    link = box.run("test", "-e", f"/etc/systemd/system/multi-user.target.wants/{UNIT}", check=False)
    box.figure(f"disable --now, then started by hand: self-update to {p.new_version}, unit {state}")
    box.expect(state == "disabled", f"after the self-update the unit is {state}")
    box.expect(link.returncode != 0, "the multi-user.target.wants link is back")


def case_tarball(box: Box) -> None:
    p = box.packages
    folder = f"ombrelyte-client-{p.old_version}"
    box.sh(f"mkdir -p /root/t && tar -xzf {box.pkg(p.old_tarball)} -C /root/t && /root/t/{folder}/install.sh")
    state = box.props("UnitFileState", "ActiveState")
    box.figure(f"install.sh: unit {state['UnitFileState']}, {state['ActiveState']}")
    box.expect((state["UnitFileState"], state["ActiveState"]) == ("enabled", "active"), "not enabled and active")
    box.configure()
    box.wait_for_cycle()
    box.publish("tarball", p.new_tarball, p.new_version)
    box.wait_for(lambda: box.running_version() == p.new_version, FIRST_CHECK, f"daemon {p.new_version} running",
                 step=1)
    restarts = box.prop("NRestarts")
    box.figure(f"self-update: daemon {p.new_version} running, NRestarts={restarts}")
    box.expect(restarts == "1", f"NRestarts={restarts}")

    # The next release's candidate takes its time to tell its version; the service stops then.
    box.publish("tarball", p.slow_tarball, p.slow_version)
    box.wait_for(lambda: box.run("test", "-e", CANDIDATE_MARK, check=False).returncode == 0, FIRST_CHECK,
                 "the candidate asked for its version", step=0.2)
    start = time.monotonic()
    box.run("systemctl", "stop", UNIT)
    took = time.monotonic() - start
    left = box.sh("ls -a /usr/bin | grep '^\\.ombrelyte-client' || true").stdout.split()
    version = box.run("/usr/bin/ombrelyte-client", "version", check=False, timeout=60).stdout.strip()
    candidates = "\n".join(filter(None, (box.processes(CANDIDATE_SLEEP), box.processes(r"\.ombrelyte-client\."))))
    box.figure(f"stop during the candidate's version check: took {took:.2f} s; /usr/bin/ombrelyte-client "
               f"says {version!r}; beside it {left or 'nothing'}; candidate processes: "
               f"{candidates.replace(chr(10), '; ') or 'none'}")
    box.expect(left == [], f"left beside the program: {left}")
    box.expect(candidates == "", "candidate processes left")
    box.expect(version in (p.new_version, p.slow_version), f"/usr/bin/ombrelyte-client version says {version!r}")


# Writes what the hook sees of the service's sandbox where hooks may write, and one line to the
# journal: the event's facts, its environment, its capability bounding set and whether it can
# write below /root and into the /tmp that the container sees.
EVIDENCE_HOOK = """#!/bin/sh
[ "$OMBRELYTE_EVENT" = changed ] || exit 0
out=/var/lib/ombrelyte-hook-evidence
{
  echo "facts $OMBRELYTE_EVENT $OMBRELYTE_HOSTNAME $OMBRELYTE_IPV4 [$OMBRELYTE_PREVIOUS_IPV4] $OMBRELYTE_STATE"
  grep '^CapBnd:' /proc/self/status
  if touch /root/ombrelyte-hook-probe 2>/dev/null; then echo 'root writable'; else echo 'root refused'; fi
  echo probe >/tmp/ombrelyte-hook-probe && echo 'tmp written'
  echo "cwd $(pwd)"
  tr '\\0' '\\n' </proc/$$/environ | sed 's/^/env /'
} >"$out.new" && mv "$out.new" "$out"
echo "neue Adresse $OMBRELYTE_IPV4"
"""
CAP_NET_ADMIN = 12


def case_hooks(box: Box) -> None:
    box.apt_install(box.packages.old_deb)
    mode = box.run("stat", "-c", "%a %U:%G", "/etc/ombrelyte/hooks.d").stdout.strip()
    box.expect(mode == "755 root:root", f"hooks.d as packaged: {mode}")
    box.run("sh", "-c", "cat >/etc/ombrelyte/hooks.d/50-evidence && chmod 0755 /etc/ombrelyte/hooks.d/50-evidence",
            input=EVIDENCE_HOOK)
    box.configure()
    box.wait_for_cycle()
    box.wait_for(lambda: box.run("test", "-e", "/var/lib/ombrelyte-hook-evidence", check=False).returncode == 0,
                 30, "the hook's evidence file")
    lines = box.run("cat", "/var/lib/ombrelyte-hook-evidence").stdout.splitlines()
    bounding = int(next((l.split()[1] for l in lines if l.startswith("CapBnd:")), "0"), 16)
    env = sorted(l.removeprefix("env ").split("=", 1)[0] for l in lines if l.startswith("env "))
    tmp_seen = box.run("test", "-e", "/tmp/ombrelyte-hook-probe", check=False).returncode == 0
    journal = [l for l in box.daemon_lines() if l.startswith("Hook ")]
    box.figure(f"hook on changed: {lines[0] if lines else 'no facts'}; {', '.join(l for l in lines[2:5])}; "
               f"CAP_NET_ADMIN in its bounding set: {bool(bounding >> CAP_NET_ADMIN & 1)}; its /tmp visible "
               f"outside the service: {tmp_seen}; environment {', '.join(env)}; journal {journal}")
    box.expect(lines[:1] == ["facts changed home.example.net 192.0.2.7 [] ok"], f"facts: {lines[:1]}")
    box.expect("root refused" in lines, "the hook could write below /root")
    box.expect("tmp written" in lines and not tmp_seen, "the hook's /tmp is not the service's own")
    box.expect("cwd /" in lines, "the hook did not start in /")
    box.expect(not bounding >> CAP_NET_ADMIN & 1, "CAP_NET_ADMIN in the hook's bounding set")
    box.expect(not any("ombrel_test-key" in l for l in lines), "the API key in the hook's environment")
    # LANG only where the service has one.
    box.expect([n for n in env if n != "LANG"] ==
               ["OMBRELYTE_EVENT", "OMBRELYTE_HOSTNAME", "OMBRELYTE_IPV4", "OMBRELYTE_IPV6", "OMBRELYTE_MESSAGE",
                "OMBRELYTE_PREVIOUS_IPV4", "OMBRELYTE_PREVIOUS_IPV6", "OMBRELYTE_STATE", "PATH"],
               f"environment: {env}")
    box.expect(journal == ["Hook 50-evidence: neue Adresse 192.0.2.7"], f"journal: {journal}")
    status = box.run("ombrelyte-client", "status").stdout.splitlines()
    box.expect(status[-2:] == ["Hooks: /etc/ombrelyte/hooks.d", "  50-evidence"], f"status: {status[-2:]}")

    # The drop-in the documentation gives for a hook that changes the network.
    box.run("mkdir", "-p", f"/etc/systemd/system/{UNIT}.d")
    box.run("sh", "-c", f"cat >/etc/systemd/system/{UNIT}.d/hooks.conf",
            input="[Service]\nCapabilityBoundingSet=CAP_NET_ADMIN\n")
    box.run("systemctl", "daemon-reload")
    box.move_address("192.0.2.8")
    box.run("systemctl", "restart", UNIT)
    box.wait_for(lambda: "192.0.2.8" in box.run("cat", "/var/lib/ombrelyte-hook-evidence").stdout, 60,
                 "the hook's evidence of the new address")
    lines = box.run("cat", "/var/lib/ombrelyte-hook-evidence").stdout.splitlines()
    bounding = int(next((l.split()[1] for l in lines if l.startswith("CapBnd:")), "0"), 16)
    box.figure(f"with the drop-in CapabilityBoundingSet=CAP_NET_ADMIN: {lines[0]}; CAP_NET_ADMIN in the "
               f"hook's bounding set: {bool(bounding >> CAP_NET_ADMIN & 1)}")
    box.expect(bool(bounding >> CAP_NET_ADMIN & 1), "the drop-in did not give the hook CAP_NET_ADMIN")


# Two further host names beside the plain service's home.example.net, each with an answer of the
# update service of its own: accepted without change, and refused for good.
INSTANCES = {"vpn": ("vpn.example.net", "nochg 192.0.2.7", "ok"), "lab": ("lab.example.net", "badauth", "error")}
INSTANCE_UNITS = [f"ombrelyte-client@{name}.service" for name in INSTANCES]
# Leaves, after every cycle, which hooks folder it came from and the facts it was given.
FACTS_HOOK = """#!/bin/sh
[ "$OMBRELYTE_EVENT" = cycle ] || exit 0
echo "{tag} $OMBRELYTE_HOSTNAME $OMBRELYTE_STATE" >/var/lib/ombrelyte-facts-{tag}.new &&
  mv /var/lib/ombrelyte-facts-{tag}.new /var/lib/ombrelyte-facts-{tag}
"""


def _facts_hook(box: Box, folder: str, tag: str) -> None:
    box.run("sh", "-c", f"mkdir -p {folder}/hooks.d && cat >{folder}/hooks.d/50-facts && "
            f"chmod 0755 {folder}/hooks.d/50-facts", input=FACTS_HOOK.format(tag=tag))


def _install_tarball(box: Box) -> None:
    folder = f"ombrelyte-client-{box.packages.old_version}"
    box.sh(f"mkdir -p /root/t && tar -xzf {box.pkg(box.packages.old_tarball)} -C /root/t && "
           f"/root/t/{folder}/install.sh")


def _three_services(box: Box, tarball: bool = False) -> None:
    """The plain service and the two instances, each with its hook, through their first cycles."""
    if tarball:
        _install_tarball(box)
    else:
        box.apt_install(box.packages.old_deb)
    _facts_hook(box, "/etc/ombrelyte", "plain")
    box.configure()
    for name, (host, answer, _) in INSTANCES.items():
        box.answer_for(host, answer)
        _facts_hook(box, f"/etc/ombrelyte/instances/{name}", name)
        box.configure_instance(name, host)
    hosts = ["home.example.net"] + [host for host, _, _ in INSTANCES.values()]
    # The plain daemon waits idle for its configuration up to a minute.
    box.wait_for(lambda: all(any(f"hostname={h}&" in r for r in box.requests()) for h in hosts), 90,
                 "an update request for each host name")


def _rss_anon(box: Box, unit: str) -> str:
    status = box.run("cat", f"/proc/{box.prop('MainPID', unit=unit)}/status", check=False).stdout
    return next((" ".join(l.split()[1:]) for l in status.splitlines() if l.startswith("RssAnon:")), "?")


def case_instances(box: Box) -> None:
    _three_services(box)
    facts_files = {tag: f"/var/lib/ombrelyte-facts-{tag}" for tag in ["plain", *INSTANCES]}
    box.wait_for(lambda: all(box.run("test", "-e", f, check=False).returncode == 0 for f in facts_files.values()),
                 30, "each hook's facts")
    facts = {tag: box.run("cat", f).stdout.strip() for tag, f in facts_files.items()}
    box.figure(f"hooks after the first cycles: {facts}")
    box.expect(facts == {"plain": "plain home.example.net ok",
                         **{name: f"{name} {host} {state}" for name, (host, _, state) in INSTANCES.items()}},
               f"hook facts: {facts}")

    for name, (host, _, state) in INSTANCES.items():
        lines = box.run("ombrelyte-client", "status", "--instance", name).stdout.splitlines()
        box.expect(f"Konfiguration: /etc/ombrelyte/instances/{name}/config.json" in lines and
                   f"  Hostname:  {host}" in lines, f"status --instance {name}: {lines}")
        box.expect(any(l.startswith(f"Letzter Zyklus: [{state}] ") for l in lines), f"status --instance {name}: {lines}")
        box.expect(f"Dienst: läuft (Log: journalctl -u ombrelyte-client@{name}.service)" in lines,
                   f"status --instance {name}: {lines}")
        box.expect(not any(l.startswith("Instanzen:") for l in lines), f"status --instance {name} lists instances")
        duty = [l for l in box.daemon_lines(f"ombrelyte-client@{name}.service") if l.startswith("Self-Update")]
        box.expect(duty == [f"Self-Update übernimmt {UNIT} für alle Dienste dieses Rechners; diese Instanz prüft "
                            "nicht selbst."], f"{name}: {duty}")
    plain = box.run("ombrelyte-client", "status").stdout.splitlines()
    listed = plain[plain.index("Instanzen: /etc/ombrelyte/instances"):] if "Instanzen: /etc/ombrelyte/instances" \
        in plain else []
    box.figure(f"plain status: {plain[2]!r}, {[l for l in plain if l.startswith('Letzter Zyklus')]}, then {listed}")
    box.expect([l.split(" — ")[0] for l in listed[1:]] == ["  lab: lab.example.net", "  vpn: vpn.example.net"] and
               listed[1].split(" — ")[1].startswith("[error] ") and listed[2].split(" — ")[1].startswith("[ok] "),
               f"the plain status' instance list: {listed}")
    box.expect("  Hostname:  home.example.net" in plain, f"plain status: {plain}")

    box.figure("RssAnon per daemon: " + ", ".join(f"{u} {_rss_anon(box, u)}" for u in [UNIT, *INSTANCE_UNITS]))

    # A stop of one instance leaves the others as they were.
    before = {u: box.prop("MainPID", unit=u) for u in [UNIT, INSTANCE_UNITS[0]]}
    box.run("systemctl", "stop", INSTANCE_UNITS[1])
    time.sleep(7)  # longer than RestartSec
    after = {u: box.props("MainPID", "ActiveState", unit=u) for u in [UNIT, *INSTANCE_UNITS]}
    box.figure(f"after systemctl stop {INSTANCE_UNITS[1]}: " +
               ", ".join(f"{u} {p['ActiveState']} (MainPID {p['MainPID']})" for u, p in after.items()))
    box.expect(after[INSTANCE_UNITS[1]]["ActiveState"] == "inactive", f"{INSTANCE_UNITS[1]} is not stopped")
    box.expect(all(after[u] == {"MainPID": pid, "ActiveState": "active"} for u, pid in before.items()),
               f"the others changed: {before} → {after}")

    # Names that could leave the instances folder.
    refused = {name: box.run("ombrelyte-client", "configure", "--instance", name, "--hostname", "x.example.net",
                             "--api-key-stdin", input="ombrel_test-key\n", check=False)
               for name in ("../escape", "a/b", "..")}
    box.figure("configure --instance refuses: " + "; ".join(f"{n!r} exit {r.returncode} {r.stderr.splitlines()[:1]}"
                                                            for n, r in refused.items()))
    box.expect(all(r.returncode == 64 for r in refused.values()), "a name was not refused with 64")
    escaped = box.sh("ls -a /etc | grep -x escape; ls -a /etc/ombrelyte/instances; ls /etc/ombrelyte/a 2>&1 || true")
    box.expect("escape" not in escaped.stdout.split() and "b" not in escaped.stdout.split(), escaped.stdout)
    # What systemd itself lets through: "/" comes in escaped (a\x2fb, no such instance, exit 1),
    # a leading "." is left to the program (64); neither starts anew.
    for unit, status in (("ombrelyte-client@a/b", "1"), ("ombrelyte-client@.hidden.service", "64")):
        started = box.run("systemctl", "start", unit, check=False)
        name = box.run("systemd-escape", "--mangle", unit, check=False).stdout.strip() or unit
        time.sleep(7)
        p = box.props("ActiveState", "ExecMainStatus", "NRestarts", unit=name)
        box.figure(f"systemctl start {unit}: exit {started.returncode}, {name} {p}")
        box.expect(p["ActiveState"] != "active" and p["ExecMainStatus"] == status and p["NRestarts"] == "0",
                   f"{name}: {p}")
    dotdot = box.run("systemctl", "start", "ombrelyte-client@...service", check=False)
    box.figure(f"systemctl start ombrelyte-client@...service: exit {dotdot.returncode}, "
               f"{dotdot.stderr.strip()[:200]!r}")
    box.expect(box.prop("ActiveState", unit="ombrelyte-client@...service") != "active", "the unit of '..' runs")


def case_instances_self_update(box: Box, tarball: bool = False) -> None:
    p = box.packages
    _three_services(box, tarball)
    units = [UNIT, *INSTANCE_UNITS]
    box.publish(*(("tarball", p.new_tarball) if tarball else ("deb", p.new_deb)), p.new_version)
    took = box.wait_for(lambda: all(box.running_version(u) == p.new_version for u in units), FIRST_CHECK + 60,
                        f"all three daemons {p.new_version}", step=1)
    manifests = [r for r in box.requests(DOWNLOAD_PORT) if r.endswith(".json")]
    restarts = {u: box.prop("NRestarts", unit=u) for u in units}
    box.figure(f"self-update: all three run {p.new_version} {took:.0f} s after publishing; manifest requests "
               f"{manifests}; NRestarts {restarts}")
    box.expect(len(manifests) == 1, f"manifest asked for {len(manifests)} times")
    box.expect(restarts[UNIT] == "1", f"the plain service: NRestarts={restarts[UNIT]}")


def case_instances_tarball_self_update(box: Box) -> None:
    """The same without package scripts: the daemon that replaced the program restarts the rest."""
    case_instances_self_update(box, tarball=True)
    lines = [l for l in box.daemon_lines() if l.startswith("Neue Version auch für")]
    box.figure(f"the plain daemon: {lines}")
    box.expect(lines == [f"Neue Version auch für {', '.join(INSTANCE_UNITS)} — Neustart angestoßen."] or
               lines == [f"Neue Version auch für {', '.join(reversed(INSTANCE_UNITS))} — Neustart angestoßen."],
               f"restart line: {lines}")
# On "changed": children that leave the hook's process group (a new session, a new group, one
# in a new session that keeps the output pipe open) and one that stays in it, their process ids
# and the hook's cgroup written down; then the hook ends or, in the "hang" mode, sleeps on.
CHILDREN = "/var/lib/ombrelyte-hook-children"
CHILDREN_HOOK = f"""#!/bin/sh
[ "$OMBRELYTE_EVENT" = changed ] || exit 0
out={CHILDREN}
rm -f $out.ready
: >$out.pids
setsid sleep 1000 >/dev/null 2>&1 &
echo $! >>$out.pids
python3 -c 'import os; os.setpgid(0, 0); os.execvp("sleep", ["sleep", "1000"])' >/dev/null 2>&1 &
echo $! >>$out.pids
setsid sh -c 'echo $$ >>"$0"; exec sleep 1000' $out.pids &
sleep 1000 &
echo $! >>$out.pids
while [ $(wc -l <$out.pids) -lt 4 ]; do sleep 0.01; done
grep '^0::' /proc/self/cgroup >$out.cgroup
: >$out.ready
[ "$(cat $out.mode)" = hang ] && sleep 1000
exit 0
"""


def case_hook_children(box: Box) -> None:
    box.apt_install(box.packages.old_deb)
    box.run("sh", "-c", f"echo exit >{CHILDREN}.mode && cat >/etc/ombrelyte/hooks.d/50-children && "
            "chmod 0755 /etc/ombrelyte/hooks.d/50-children", input=CHILDREN_HOOK)

    def started() -> list:
        box.wait_for(lambda: box.run("test", "-e", f"{CHILDREN}.ready", check=False).returncode == 0, 60,
                     "the hook's children started")
        return box.run("cat", f"{CHILDREN}.pids").stdout.split()

    def alive(pids: list) -> list:
        return [p for p in pids if box.run("test", "-e", f"/proc/{p}", check=False).returncode == 0]

    service = "/sys/fs/cgroup" + ("/unified" if box.run("test", "-d", "/sys/fs/cgroup/unified",
                                                       check=False).returncode == 0 else "")
    service += "/system.slice/" + UNIT
    box.configure()
    pids = started()
    hook_cgroup = box.run("cat", f"{CHILDREN}.cgroup").stdout.strip()
    daemon_cgroup = box.sh(f"grep '^0::' /proc/{box.prop('MainPID')}/cgroup").stdout.strip()
    took = box.wait_for(lambda: not alive(pids), 10, "the hook's children gone after its end")
    left = box.run("ls", service).stdout.split()
    box.figure(f"hook that ends with children (setsid, setpgid, pipe, group): all gone {took:.2f} s after "
               f"they started; hook in {hook_cgroup}, daemon in {daemon_cgroup}; "
               f"sub-cgroups left: {[n for n in left if n in ('hook', 'main')]}")
    box.expect(hook_cgroup == f"0::/system.slice/{UNIT}/hook", f"the hook ran in {hook_cgroup}")
    box.expect(daemon_cgroup == f"0::/system.slice/{UNIT}/main", f"the daemon runs in {daemon_cgroup}")
    box.expect("hook" not in left, "the hook's cgroup is left after its end")

    # A stop while the hook sleeps on beside its children.
    box.run("sh", "-c", f"echo hang >{CHILDREN}.mode && rm {CHILDREN}.ready")
    box.move_address("192.0.2.8")
    box.run("systemctl", "restart", UNIT)
    pids = started()
    time.sleep(0.5)
    box.check(len(alive(pids)) == 4, f"the hook's children not all running: {alive(pids)} of {pids}")
    box.run("systemctl", "stop", UNIT)
    entries = box.journal("-u", UNIT)
    stopping = [e for e in entries if e.get("MESSAGE_ID") == "de5b426a63be47a7b6ac3eaac82e2f6f"]
    stopped = [e for e in entries if e.get("MESSAGE_ID") == "9d1aaa27d60140bd96365438aad20286"]
    box.check(bool(stopping and stopped), "no Stopping/Stopped lines in the journal")
    journal_ms = (int(stopped[-1]["__MONOTONIC_TIMESTAMP"]) - int(stopping[-1]["__MONOTONIC_TIMESTAMP"])) / 1000
    still = alive(pids)
    box.figure(f"stop during a hook with children: Stopping→Stopped {journal_ms:.1f} ms; left running: "
               f"{still or 'none'}; cgroup hook left: {box.run('test', '-e', service + '/hook', check=False).returncode == 0}")
    box.expect(still == [], f"the hook's children outlived the stop: {still}")
    box.expect(journal_ms <= STOP_BOUND_MS, f"Stopping→Stopped took {journal_ms:.1f} ms")

    # A SIGKILL of the daemon: the hook's keeper sees it go and ends the hook's processes
    # itself, long before systemd restarts the service (RestartSec=5s).
    box.run("rm", f"{CHILDREN}.ready")
    box.move_address("192.0.2.9")
    box.run("systemctl", "start", UNIT)
    pids = started()
    box.run("kill", "-KILL", box.prop("MainPID"))
    took = box.wait_for(lambda: not alive(pids), 3, "the killed daemon's hook children gone before the restart")
    box.figure(f"SIGKILL of the daemon during a hook with children: all gone {took:.2f} s later")


def case_purge(box: Box) -> None:
    install_and_configure(box)
    box.run("apt-get", "purge", "-y", "-q", "ombrelyte-client", timeout=300)
    paths = ["/usr/bin/ombrelyte-client", "/lib/systemd/system/" + UNIT, "/etc/systemd/system/" + UNIT,
             "/etc/ombrelyte", "/var/lib/ombrelyte", "/var/cache/ombrelyte", "/usr/lib/ombrelyte",
             "/usr/share/doc/ombrelyte-client", "/usr/share/man/man1/ombrelyte-client.1.gz"]
    # Ours are the package's paths and anything named after it, but not the test's own things.
    left = box.sh("for p in " + " ".join(paths) + "; do [ ! -e $p ] && [ ! -L $p ] || echo $p; done; "
                  "find / -xdev \\( -name '*ombrelyte*' -o -lname '*ombrelyte*' \\) "
                  "-not -path '/srv/ombrelyte-test*' -not -path '/opt/ombrelyte-test*' "
                  "-not -path '/usr/local/share/ca-certificates/ombrelyte-test-ca.crt' "
                  "-not -path '/etc/ssl/certs/ombrelyte-test-ca.pem' -not -path '/run/systemd/transient/*' "
                  "-not -lname '*ombrelyte-test-ca*' -not -path '/run/ombrelyte-test*' 2>/dev/null | sort -u || true").stdout.split()
    procs = box.processes("ombrelyte-client")
    known = box.run("systemctl", "list-unit-files", UNIT, "--no-legend", check=False).stdout.strip()
    box.figure(f"apt purge: left {left or 'nothing'}; processes {procs or 'none'}; unit files {known or 'none'}")
    box.expect(left == [], "files left after purge")
    box.expect(procs == "", "processes left after purge")
    box.expect(known == "", "systemd still knows the unit")


CASES = [case_apt_install, case_configure_and_stop, case_deb_self_update, case_stop_during_dpkg,
         case_restart_during_dpkg, case_kill_during_dpkg, case_admin_apt_install,
         case_disable_survives_self_update, case_tarball, case_hooks, case_hook_children, case_instances,
         case_instances_self_update, case_instances_tarball_self_update, case_purge]
# The order they run in: the longest first, so that the lanes end about together.
RUN_ORDER = [case_instances_self_update, case_instances_tarball_self_update, case_tarball,
             case_disable_survives_self_update, case_stop_during_dpkg, case_restart_during_dpkg, case_kill_during_dpkg,
             case_deb_self_update, case_configure_and_stop, case_admin_apt_install, case_instances, case_hooks,
             case_hook_children, case_purge, case_apt_install]
