"""Hooks run by the daemon (the test build: one second per minute) from its hooks directory.

The heartbeat example is run as shipped. Its curl trusts the system's store, not the test CA
(a hook's environment is clean), so that daemon runs in a private mount namespace where the
store's bundle has the test CA added. Root only: the daemon runs only root's hooks.
"""

import ctypes
import os
import pathlib
import shutil
import signal
import time
import unittest

from daemon_process import DaemonProcess
from fixtures import API_KEY, HOSTNAME, CycleTestCase
from support import Reply, test_client, test_pki

REPO = pathlib.Path(__file__).resolve().parents[2]
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
STOP = "INFO Beende auf Signal."
# Another user, who needs no account: only the owner number counts, and setpriv takes it.
OTHER = 4242
AS_OTHER = f"setpriv --reuid={OTHER} --regid={OTHER} --clear-groups"
PR_SET_CHILD_SUBREAPER = 36

# Children that leave the hook's process group: a new session, a new group, and one in a new
# session that keeps the hook's output pipe open. Each writes its process id to the file "$1".
ESCAPING_CHILDREN = """
setsid sleep 1000 >/dev/null 2>&1 &
echo $! >> "$1"
python3 -c 'import os; os.setpgid(0, 0); os.execvp("sleep", ["sleep", "1000"])' >/dev/null 2>&1 &
echo $! >> "$1"
setsid sh -c 'echo $$ >> "$0"; exec sleep 1000' "$1" &
"""


def process_gone(pid: int) -> bool:
    """Ended and reaped: no zombie left for anyone."""
    return not os.path.exists(f"/proc/{pid}")


def process_ended(pid: int) -> bool:
    """Gone, or a zombie: either way no longer running."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@unittest.skipUnless(os.geteuid() == 0, "the daemon runs only root's hooks")
class HooksTest(CycleTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.hooks = os.path.join(self.config_dir, "hooks.d")
        os.mkdir(self.hooks, 0o755)

    def hook(self, name: str, text: str) -> None:
        self.box.write(os.path.join(self.hooks, name), text, 0o755)

    def escaping_hook(self, then: str) -> str:
        """A hook that on "changed" starts ESCAPING_CHILDREN and a child in its own group,
        then does `then`; gives the file of their process ids (4 once all have started)."""
        pids = os.path.join(self.tmp, "pids")
        self.box.write(os.path.join(self.tmp, "escape"), ESCAPING_CHILDREN, 0o755)
        self.hook("50-escapes", '#!/bin/sh\n[ "$OMBRELYTE_EVENT" = changed ] || exit 0\n'
                  f"sh {self.tmp}/escape {pids}\nsleep 1000 &\necho $! >> {pids}\n"
                  f"while [ $(wc -l < {pids}) -lt 4 ]; do sleep 0.01; done\n{then}\n")
        return pids

    def started_children(self, pids: str) -> list:
        self.wait_for(lambda: os.path.exists(pids) and len(open(pids).read().split()) == 4)
        with open(pids) as f:
            children = [int(p) for p in f.read().split()]
        self.addCleanup(kill_sleepers, children)
        return children

    def start(self, exe: str = "") -> DaemonProcess:
        daemon = DaemonProcess(exe or test_client(), self.client_env())
        self.addCleanup(daemon.kill)
        return daemon

    def with_test_ca_in_the_system_store(self) -> str:
        """A program that starts the test build where the system bundle trusts the test CA."""
        if not os.path.exists(BUNDLE) or not shutil.which("curl"):
            self.skipTest(f"curl and {BUNDLE} are needed")
        bundle = os.path.join(self.tmp, "bundle.crt")
        with open(BUNDLE) as system, open(test_pki().ca_file) as ca, open(bundle, "w") as out:
            out.write(system.read() + ca.read())
        start = os.path.join(self.tmp, "start-daemon")
        self.box.write(start, "#!/bin/sh\n"
                       "exec unshare --mount --propagation private sh -c "
                       f"'mount --bind \"$0\" {BUNDLE} && exec \"$@\"' {bundle} {test_client()} \"$@\"\n",
                       0o755)
        return start

    def install_example(self, name: str, placeholder: str, url: str) -> None:
        example = (REPO / "packaging/examples" / name).read_text()
        self.assertIn(f'"{placeholder}"\n', example)
        self.hook(f"50-{name}", example.replace(placeholder, url))

    def test_heartbeat_and_ntfy_examples_and_a_clean_environment(self):
        monitor = self.serve()
        for path in ("/ping/abc", "/ping/abc/fail", "/topic"):
            monitor.on(path, Reply(200, "OK"))
        self.install_example("heartbeat", "https://monitor.example/ping/DEINE-ID",
                             monitor.url("/ping/abc"))
        self.install_example("ntfy", "https://ntfy.sh/DEIN-THEMA", monitor.url("/topic"))
        seen = os.path.join(self.tmp, "environment")
        self.hook("10-environment", '#!/bin/sh\n[ "$OMBRELYTE_EVENT" = changed ] || exit 0\n'
                  f"{{ pwd; tr '\\0' '\\n' < /proc/$$/environ; }} > {seen}\n")
        self.write_config(interval=1)
        daemon = self.start(self.with_test_ca_in_the_system_store())

        self.wait_for(lambda: any(r.path == "/ping/abc" for r in monitor.requests), timeout=20)
        ping = next(r for r in monitor.requests if r.path == "/ping/abc")
        self.assertEqual((ping.method, ping.body), ("POST", b"DynDNS aktualisiert: 192.0.2.7."))
        with open(seen) as f:
            environment = f.read()
        self.assertEqual(environment.splitlines(), [
            "/",
            "PATH=" + os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG=C.UTF-8",
            "OMBRELYTE_EVENT=changed",
            f"OMBRELYTE_HOSTNAME={HOSTNAME}",
            "OMBRELYTE_IPV4=192.0.2.7",
            "OMBRELYTE_IPV6=",
            "OMBRELYTE_PREVIOUS_IPV4=",
            "OMBRELYTE_PREVIOUS_IPV6=",
            "OMBRELYTE_STATE=ok",
            "OMBRELYTE_MESSAGE=DynDNS aktualisiert: 192.0.2.7.",
        ])
        self.assertNotIn(API_KEY, environment)

        # Without an address the cycle fails, and the heartbeat goes to the failure URL.
        self.discovery.on("/ip", Reply(500))
        self.wait_for(lambda: any(r.path == "/ping/abc/fail" for r in monitor.requests), timeout=20)
        failure = next(r for r in monitor.requests if r.path == "/ping/abc/fail")
        self.assertEqual(failure.body, "Keine öffentliche IP-Adresse ermittelbar.".encode())
        # A long outage is one notification; the first good cycle after it another.
        time.sleep(2)
        self.discovery.on("/ip", Reply(200, "192.0.2.7\n"))
        self.wait_for(lambda: len([r for r in monitor.requests if r.path == "/topic"]) >= 3,
                      timeout=20)
        notes = [(r.header("Title"), r.header("Priority"), r.body)
                 for r in monitor.requests if r.path == "/topic"]
        self.assertEqual(notes, [
            (f"Neue Adresse ({HOSTNAME})", "low", b"DynDNS aktualisiert: 192.0.2.7."),
            (f"DynDNS-Updates scheitern ({HOSTNAME})", "high",
             "Keine öffentliche IP-Adresse ermittelbar.".encode()),
            (f"DynDNS-Updates gelingen wieder ({HOSTNAME})", "default",
             "IP unverändert (192.0.2.7).".encode()),
        ])
        daemon.signal()
        self.assertEqual(daemon.wait(), 0)
        self.assertEqual([l for l in daemon.lines if "Hook" in l], [])

    def test_a_hanging_hook_delays_no_cycle_and_a_stop_ends_it(self):
        pids = os.path.join(self.tmp, "pids")
        self.hook("50-hangs", f"#!/bin/sh\nsleep 1000 &\necho $$ $! > {pids}\nwait\n")
        self.write_config(interval=1)
        daemon = self.start()
        self.wait_for(lambda: os.path.exists(pids) and os.path.getsize(pids) > 0)
        with open(pids) as f:
            hook, child = (int(p) for p in f.read().split())
        # One cycle a second goes on while the first cycle's hook hangs.
        before = len(self.discovery.requests)
        self.wait_for(lambda: len(self.discovery.requests) >= before + 3, timeout=10)
        self.assertFalse(process_ended(hook))

        start = time.monotonic()
        daemon.signal(signal.SIGTERM)
        self.assertEqual(daemon.wait(), 0)
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual(daemon.lines[-1], STOP)
        self.assertTrue(process_ended(hook))
        self.assertTrue(process_ended(child))
        self.assertEqual([l for l in daemon.lines if "Hook" in l], [])

    def events(self) -> list:
        """What the 50-events hook heard: "event previous-IPv4" per run."""
        try:
            with open(os.path.join(self.tmp, "events")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def one_daemon_life(self, cycles: int = 1) -> None:
        """A daemon until the hooks of its first `cycles` cycles ran, then stopped."""
        before = self.events().count("cycle -")
        daemon = self.start()
        self.wait_for(lambda: self.events().count("cycle -") >= before + cycles, timeout=20)
        daemon.signal()
        self.assertEqual(daemon.wait(), 0)

    def test_a_failure_before_a_restart_is_followed_by_its_recovery_after_it(self):
        self.hook("50-events", "#!/bin/sh\n"
                  'if [ "$OMBRELYTE_EVENT" = cycle ]; then echo "cycle -"; '
                  'else echo "$OMBRELYTE_EVENT ${OMBRELYTE_PREVIOUS_IPV4:--}"; fi'
                  f" >> {self.tmp}/events\n")
        # Long enough that each daemon runs only its first cycle.
        self.write_config(interval=60)
        # A wrong key: told once, also across a restart during the same stretch.
        self.service.on("/nic/update", Reply(200, "badauth\n"))
        self.one_daemon_life()
        self.one_daemon_life()
        self.service.on("/nic/update", Reply(200, "good 192.0.2.7\n"))
        self.one_daemon_life()
        self.assertEqual(self.events(), ["failed -", "cycle -", "cycle -",
                                         "recovered -", "changed -", "cycle -"])

    def test_changed_only_for_another_address_also_after_configure_emptied_the_cache(self):
        self.hook("50-events", "#!/bin/sh\n"
                  'if [ "$OMBRELYTE_EVENT" = cycle ]; then echo "cycle -"; '
                  'else echo "$OMBRELYTE_EVENT ${OMBRELYTE_PREVIOUS_IPV4:--}"; fi'
                  f" >> {self.tmp}/events\n")
        self.write_config(interval=60)
        self.one_daemon_life()
        for address in ("192.0.2.7", "192.0.2.8"):
            self.discovery.on("/ip", Reply(200, f"{address}\n"))
            self.service.on("/nic/update", Reply(200, f"good {address}\n"))
            configured = self.run_client("configure", "--interval", "60", stdin=b"")
            self.assertEqual(configured.code, 0, configured.stderr)
            pushes = len(self.update_requests())
            self.one_daemon_life()
            self.assertEqual(len(self.update_requests()), pushes + 1)
        self.assertEqual(self.events(), ["changed -", "cycle -",
                                         "cycle -",
                                         "changed 192.0.2.7", "cycle -"])

    def test_a_hook_that_cannot_start_is_named_for_its_first_line_in_the_log_and_in_status(self):
        crlf = "#!/bin/sh\r\necho hi\r\n"
        cases = {
            "10-crlf": ("Interpreter /bin/sh\\x0d fehlt (Windows-Zeilenenden?)", crlf),
            "20-no-shebang": ("erste Zeile ohne #! (etwa #!/bin/sh)", "echo hi\n"),
            "30-no-interpreter": ("Interpreter /usr/bin/ombrelyte-none fehlt",
                                  "#!/usr/bin/ombrelyte-none -x\necho hi\n"),
            "40-crlf-env": ("#!-Zeile endet mit CR (Windows-Zeilenenden?)",
                            "#!/usr/bin/env sh\r\necho hi\r\n"),
        }
        for name, (_, text) in cases.items():
            self.hook(name, text)
        self.hook("50-sound", self.mark("$OMBRELYTE_EVENT"))
        self.write_config(interval=1)
        daemon = self.start()
        self.wait_for(lambda: self.marks()[:2] == ["changed", "cycle"])
        daemon.signal()
        self.assertEqual(daemon.wait(), 0)
        warned = [l for l in daemon.lines if l.startswith("WARN Hook ") and "(changed)" in l]
        # The one whose interpreter starts fails as that interpreter has it.
        self.assertEqual(warned, [f"WARN Hook {name} (changed) fehlgeschlagen: {why}."
                                  for name, (why, _) in cases.items() if name != "40-crlf-env"]
                         + ["WARN Hook 40-crlf-env (changed) fehlgeschlagen: Exit-Status 127."])
        self.assertEqual(self.status_hooks(), [f"Hooks: {self.hooks}"]
                         + [f"  {name} — ⚠ {why}" for name, (why, _) in cases.items()]
                         + ["  50-sound"])

    def other_users_folder(self) -> str:
        """A folder another user owns, beside the configuration, and a file of theirs in it."""
        folder = os.path.join(os.path.realpath(self.tmp), "mallory")
        os.mkdir(folder, 0o755)
        os.chown(folder, OTHER, OTHER)
        return folder

    def marks(self) -> list:
        try:
            with open(os.path.join(self.tmp, "marks")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def mark(self, word: str) -> str:
        return f"#!/bin/sh\necho {word} >> {self.tmp}/marks\n"

    def status_hooks(self) -> list:
        """The status report's hooks block, its last."""
        report = self.run_client("status").stdout.decode().split("\n")[:-1]
        return report[next(i for i, l in enumerate(report) if l.startswith("Hooks:")):]

    def test_a_linked_hook_in_another_users_folder_is_skipped_and_their_swap_never_runs(self):
        folder = self.other_users_folder()
        self.box.write(os.path.join(folder, "hook"), self.mark("root"), 0o755)
        evil = os.path.join(folder, "evil")
        self.box.write(evil, self.mark("evil"), 0o755)
        os.chown(evil, OTHER, OTHER)
        # The other user's move, while an earlier hook runs: their file behind the checked name.
        self.hook("10-swap", f"#!/bin/sh\n[ -e {evil} ] && {AS_OTHER} mv -f {evil} {folder}/hook\n"
                  f"echo swap >> {self.tmp}/marks\n")
        os.symlink(os.path.join(folder, "hook"), os.path.join(self.hooks, "20-linked"))
        self.write_config(interval=1)
        daemon = self.start()
        self.wait_for(lambda: self.marks().count("swap") >= 3, timeout=20)
        daemon.signal()
        self.assertEqual(daemon.wait(), 0)

        self.assertNotIn("evil", self.marks())
        self.assertNotIn("root", self.marks())
        broken = f"Verzeichnis {folder} im Pfad gehört nicht root"
        self.assertEqual([l for l in daemon.lines if "Hook" in l],
                         [f"WARN Hook {self.hooks}/20-linked übersprungen: {broken}."])
        self.assertIn(f"  ⚠ übersprungen: 20-linked — {broken}", self.status_hooks())

    def test_a_linked_hooks_directory_in_another_users_folder_runs_nothing(self):
        folder = self.other_users_folder()
        theirs = os.path.join(folder, "theirs")
        os.mkdir(theirs, 0o755)
        self.box.write(os.path.join(theirs, "20-hook"), self.mark("evil"), 0o755)
        os.chown(theirs, OTHER, OTHER)
        linked = os.path.join(folder, "hooks")
        os.mkdir(linked, 0o755)
        # The other user swaps the whole directory while the first hook runs.
        self.box.write(os.path.join(linked, "10-swap"),
                       f"#!/bin/sh\n{AS_OTHER} sh -c 'mv {linked} {folder}/old && "
                       f"mv {theirs} {linked}'\necho swap >> {self.tmp}/marks\n", 0o755)
        self.box.write(os.path.join(linked, "20-hook"), self.mark("root"), 0o755)
        os.rmdir(self.hooks)
        os.symlink(linked, self.hooks)
        self.write_config(interval=1)
        daemon = self.start()
        self.wait_for(lambda: len(self.discovery.requests) >= 3, timeout=20)
        daemon.signal()
        self.assertEqual(daemon.wait(), 0)

        self.assertEqual(self.marks(), [])
        broken = f"Verzeichnis {folder} im Pfad gehört nicht root"
        self.assertEqual([l for l in daemon.lines if "Hook" in l],
                         [f"WARN Hook-Verzeichnis {self.hooks} übersprungen: {broken}."])
        self.assertEqual(self.status_hooks(), [f"Hooks: keine — {self.hooks} übersprungen: {broken}"])

    def test_links_along_root_owned_folders_run_a_script_and_a_binary(self):
        lib = os.path.join(self.tmp, "lib")
        os.makedirs(os.path.join(lib, "hooks.d"), 0o755)
        self.box.write(os.path.join(lib, "hook"), self.mark("$OMBRELYTE_EVENT"), 0o755)
        os.symlink("../hook", os.path.join(lib, "hooks.d", "10-script"))
        shutil.copy("/usr/bin/env", os.path.join(lib, "hooks.d", "20-binary"))
        os.rmdir(self.hooks)
        os.symlink(os.path.join(lib, "hooks.d"), self.hooks)
        self.write_config(interval=1)
        daemon = self.start()
        daemon.wait_for_line("INFO Hook 20-binary: OMBRELYTE_EVENT=changed")
        self.wait_for(lambda: self.marks()[:2] == ["changed", "cycle"])
        daemon.signal()
        self.assertEqual(daemon.wait(), 0)
        self.assertEqual([l for l in daemon.lines if l.startswith("WARN")], [])
        self.assertEqual(self.status_hooks(), [f"Hooks: {self.hooks}", "  10-script", "  20-binary"])


    def test_what_a_hook_started_ends_with_it_whatever_group_or_session_it_moved_to(self):
        pids = self.escaping_hook("exit 0")
        self.write_config(interval=1)
        daemon = self.start()
        children = self.started_children(pids)
        self.wait_for(lambda: all(process_gone(p) for p in children), timeout=10)
        daemon.signal()
        self.assertEqual(daemon.wait(), 0)
        self.assertEqual(daemon.lines[-1], STOP)
        self.assertEqual([l for l in daemon.lines if "Hook" in l], [])

    def test_a_stop_during_a_hook_with_children_ends_them_all_at_once(self):
        # Orphans come to this test process, which reaps none of them while the daemon stops:
        # a PID 1 that does not reap at once, as in a container without an init.
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        self.addCleanup(libc.prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        pids = self.escaping_hook("sleep 1000")
        self.write_config(interval=1)
        daemon = self.start()
        children = self.started_children(pids)
        self.addCleanup(reap, children)
        time.sleep(0.2)
        self.assertFalse(any(process_ended(p) for p in children))

        start = time.monotonic()
        daemon.signal(signal.SIGTERM)
        self.assertEqual(daemon.wait(), 0)
        took = time.monotonic() - start
        # The stop itself takes milliseconds; the bound leaves room for a loaded machine.
        self.assertLess(took, 0.5, f"the stop took {took * 1000:.0f} ms")
        self.assertEqual(daemon.lines[-1], STOP)
        self.assertEqual([p for p in children if not process_gone(p)], [])


def kill_sleepers(pids: list) -> None:
    """Kills those of `pids` that still run sleep (what a failed test left behind)."""
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read().startswith(b"sleep\0"):
                    os.kill(pid, signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError):
            pass


def reap(pids: list) -> None:
    """Reaps those of `pids` that came to this process as orphans."""
    for pid in pids:
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass


if __name__ == "__main__":
    unittest.main()
