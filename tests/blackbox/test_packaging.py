"""The packages built by scripts/package.sh and the manifests of scripts/release-manifests.py.

The release executable of the test build is packed once per run. The .deb and the .rpm each go
through a whole install, upgrade and remove cycle in a throwaway root: their own package
database, and the real maintainer scripts and scriptlets run chrooted into that root by dpkg and
rpm themselves. The root holds a shell, the few host programs the scripts call and a fake
systemctl that records what they ask of systemd. Nothing is installed into the machine itself.

With OMBRELYTE_ARM64_BUILD naming a build directory of the arm64 cross build, its packages are
checked as well (scripts/test.sh does that in its arm64 stage).
"""

import datetime
import glob
import hashlib
import io
import json
import os
import pathlib
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
CLIENT = os.environ.get("OMBRELYTE_CLIENT", "")
VERSION = os.environ.get("OMBRELYTE_VERSION", "")
UNIT = "ombrelyte-client.service"
# The instances of the template unit end with the package.
INSTANCES_STOP = "stop ombrelyte-client@*.service"
TEMPLATE = "ombrelyte-client@.service"
BASE_URL = "https://download.ombrelyte.net/downloads/linux/" + VERSION
# The test builds' throwaway signing keys (tests/CMakeLists.txt).
KEYS_DIR = pathlib.Path(os.environ.get("OMBRELYTE_TEST_KEYS_DIR", "/nonexistent"))
SECRET_KEY = KEYS_DIR / "current.key"

_missing = [t for t in ("dpkg-deb", "dpkg", "rpmbuild", "rpm", "rpm2archive", "deb-systemd-helper")
            if not shutil.which(t)]
_skip_reason = (
    "packaging tools missing: " + ", ".join(_missing) + " (scripts/setup.sh installs dpkg-dev and rpm)"
    if _missing
    else ""
)

_built = {}


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


def setUpModule():
    if _skip_reason:
        raise unittest.SkipTest(_skip_reason)
    tmp = tempfile.TemporaryDirectory(prefix="ombrelyte-packaging-")
    _built["tmp"] = tmp
    out = pathlib.Path(tmp.name) / "dist"
    # The test build's own directory: its release executable is already built. Test packages:
    # the tree's release build trusts no signing keys.
    lines = run([str(REPO / "scripts/package.sh"), "-t", "-o", str(out),
                 os.path.dirname(CLIENT)]).stdout.split()
    _built["deb"], _built["rpm"], _built["tarball"] = (pathlib.Path(p) for p in lines)


def tearDownModule():
    if "tmp" in _built:
        _built["tmp"].cleanup()


def assert_lintian_clean(test, deb):
    result = subprocess.run(["lintian", "--tag-display-limit", "0", str(deb)], capture_output=True, text=True)
    findings = [l for l in result.stdout.splitlines() if l[:2] in ("E:", "W:")]
    test.assertEqual(findings, [], result.stdout)


# The example hooks, as the packages ship them (not executable: they are copied into place).
EXAMPLES = {f"usr/share/doc/ombrelyte-client/examples/{name}":
            (0o644, (REPO / "packaging/examples" / name).read_bytes())
            for name in ("heartbeat", "ntfy", "wireguard")}


def tar_members(data):
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:*") as archive:
        return {m.name.lstrip("./"): (m, archive.extractfile(m).read() if m.isfile() else None)
                for m in archive.getmembers()}


class PackageContentsTest(unittest.TestCase):
    def assert_files(self, members, expected):
        """members: path -> (mode, content or None); expected: path -> (mode, marker or None)."""
        for path, (mode, content) in expected.items():
            with self.subTest(path=path):
                self.assertIn(path, members)
                self.assertEqual(oct(members[path][0]), oct(mode))
                if content is not None:
                    self.assertEqual(members[path][1], content)
        self.assertTrue(members["usr/bin/ombrelyte-client"][1].startswith(b"\x7fELF"))

    def test_deb_control_and_files(self):
        deb = _built["deb"]
        self.assertEqual(deb.name, f"ombrelyte-client_{VERSION}_amd64.deb")
        fields = run(["dpkg-deb", "-f", str(deb), "Package", "Version", "Architecture", "Depends"]).stdout
        self.assertIn("Package: ombrelyte-client\n", fields)
        self.assertIn(f"Version: {VERSION}\n", fields)
        self.assertIn("Architecture: amd64\n", fields)
        self.assertIn("libc6", fields)
        self.assertIn("ca-certificates", fields)

        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True,
                              capture_output=True).stdout
        members = tar_members(data)
        self.assertTrue(all(m.uid == 0 and m.gid == 0 for m, _ in members.values()))
        self.assert_files({k: (m.mode, c) for k, (m, c) in members.items()}, {
            "usr/bin/ombrelyte-client": (0o755, None),
            f"lib/systemd/system/{UNIT}": (0o644, (REPO / "packaging" / UNIT).read_bytes()),
            f"lib/systemd/system/{TEMPLATE}": (0o644, (REPO / "packaging" / TEMPLATE).read_bytes()),
            "usr/share/man/man1/ombrelyte-client.1.gz": (0o644, None),
            "usr/lib/ombrelyte/install-source": (0o644, b"deb\n"),
            "usr/share/doc/ombrelyte-client/copyright": (0o644, None),
            **EXAMPLES,
        })
        self.assertEqual(oct(members["etc/ombrelyte/hooks.d"][0].mode), oct(0o755))
        self.assertEqual([p for p in members if p.startswith("etc/ombrelyte/hooks.d/")], [])
        control = run(["dpkg-deb", "-I", str(deb)]).stdout
        for script in ("preinst", "postinst", "prerm", "postrm"):
            self.assertIn(script, control)

    @unittest.skipUnless(shutil.which("lintian"), "lintian not installed")
    def test_deb_has_no_lintian_errors_or_warnings(self):
        assert_lintian_clean(self, _built["deb"])

    def test_rpm_header_files_and_scripts(self):
        rpm = str(_built["rpm"])
        self.assertEqual(run(["rpm", "-qp", "--qf", "%{NAME} %{VERSION} %{ARCH}", rpm]).stdout,
                         f"ombrelyte-client {VERSION} x86_64")
        with open(rpm, "rb") as package:
            archive = subprocess.run(["rpm2archive", "-"], stdin=package, check=True,
                                     capture_output=True).stdout
        members = tar_members(archive)
        self.assert_files({k: (stat.S_IMODE(m.mode), c) for k, (m, c) in members.items()}, {
            "usr/bin/ombrelyte-client": (0o755, None),
            f"usr/lib/systemd/system/{UNIT}": (0o644, (REPO / "packaging" / UNIT).read_bytes()),
            f"usr/lib/systemd/system/{TEMPLATE}": (0o644, (REPO / "packaging" / TEMPLATE).read_bytes()),
            "usr/share/man/man1/ombrelyte-client.1.gz": (0o644, None),
            "usr/lib/ombrelyte/install-source": (0o644, b"rpm\n"),
            "usr/lib/systemd/system-preset/80-ombrelyte-client.preset": (0o644, None),
            **EXAMPLES,
        })
        hooks = members["etc/ombrelyte/hooks.d"][0]
        self.assertTrue(hooks.isdir())
        self.assertEqual(oct(stat.S_IMODE(hooks.mode)), oct(0o755))
        self.assertEqual([p for p in members if p.startswith("etc/ombrelyte/hooks.d/")], [])
        owners = run(["rpm", "-qp", "--qf", "[%{FILEUSERNAME}:%{FILEGROUPNAME}\n]", rpm]).stdout
        self.assertEqual(set(owners.split()), {"root:root"})

        # Every scriptlet is there and plain POSIX shell (RpmLifecycleTest runs them with dash).
        for tag in ("PREIN", "POSTIN", "PREUN", "POSTUN"):
            with self.subTest(scriptlet=tag):
                body = run(["rpm", "-qp", "--qf", "%{" + tag + "}", rpm]).stdout
                self.assertNotIn("(none)", body)
                run(["sh", "-n"], input=body)

    def test_packages_depend_on_the_tar_library_the_executable_loads_on_use(self):
        # The executable does not link it, so neither dpkg-shlibdeps nor rpmbuild sees it.
        with tempfile.TemporaryDirectory() as tmp:
            exe = pathlib.Path(tmp, "ombrelyte-client")
            exe.write_bytes(tar_members(subprocess.run(
                ["dpkg-deb", "--fsys-tarfile", str(_built["deb"])], check=True,
                capture_output=True).stdout)["usr/bin/ombrelyte-client"][1])
            needed = run(["readelf", "-d", str(exe)]).stdout
        self.assertIn("[libcurl.so.4]", needed)
        self.assertNotIn("libarchive", needed)
        depends = run(["dpkg-deb", "-f", str(_built["deb"]), "Depends"]).stdout
        self.assertIn("libcurl4", depends)
        self.assertIn("libarchive13", depends)
        requires = run(["rpm", "-qp", "--requires", str(_built["rpm"])]).stdout.split("\n")
        self.assertIn("libcurl.so.4()(64bit)", requires)
        self.assertIn("libarchive.so.13()(64bit)", requires)

    def test_man_page_renders_without_warnings(self):
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(_built["deb"])], check=True,
                              capture_output=True).stdout
        page = tar_members(data)["usr/share/man/man1/ombrelyte-client.1.gz"][1]
        with tempfile.NamedTemporaryFile(suffix=".1.gz") as f:
            f.write(page)
            f.flush()
            result = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", f.name], capture_output=True,
                                    text=True, env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
        if result.returncode != 0 and "man" in result.stderr and not result.stdout:
            self.skipTest("man not usable here: " + result.stderr.strip())
        self.assertEqual(result.stderr, "")
        for section in ("BEFEHLE", "OPTIONEN", "DATEIEN", "UMGEBUNG", "EXIT-STATUS", "--api-key-stdin",
                        f"ombrelyte-client {VERSION}"):
            self.assertIn(section, result.stdout)

    def test_template_differs_from_the_plain_unit_only_in_what_makes_it_an_instance(self):
        def settings(name):
            lines = [l for l in (REPO / "packaging" / name).read_text().splitlines()
                     if l and not l.startswith("#")]
            return [l for l in lines if l.split("=", 1)[0] not in (
                "Description", "ExecStart", "StateDirectory", "ConfigurationDirectory",
                "ConfigurationDirectoryMode", "RestartPreventExitStatus")]
        self.assertEqual(settings(TEMPLATE), settings(UNIT))
        template = (REPO / "packaging" / TEMPLATE).read_text()
        self.assertIn("\nExecStart=/usr/bin/ombrelyte-client run --instance %i\n", template)
        self.assertIn("\nStateDirectory=ombrelyte/instances/%i\n", template)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze not installed")
    def test_unit_passes_systemd_verify(self):
        with tempfile.TemporaryDirectory() as root:
            subprocess.run(["dpkg-deb", "-x", str(_built["deb"]), root], check=True)
            # The targets the unit refers to come from the machine's own unit folder.
            shutil.copytree("/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"),
                            symlinks=True, ignore=shutil.ignore_patterns(UNIT))
            result = subprocess.run(
                ["systemd-analyze", "verify", f"--root={root}", f"/lib/systemd/system/{UNIT}"],
                capture_output=True, text=True,
                env={**os.environ, "MANPATH": os.path.join(root, "usr/share/man")})
        self.assertEqual((result.returncode, result.stderr), (0, ""))


# A stand-in for systemctl inside a throwaway root. It records every call in /systemctl.log
# and keeps enablement where systemctl keeps it, in the unit's link in multi-user.target.wants,
# so that the packaging tools' queries get true answers. With /systemctl.fail present every call
# fails, as in a container without systemd.
FAKE_SYSTEMCTL = f"""#!/bin/sh
echo "$*" >>/systemctl.log
[ ! -e /systemctl.fail ] || exit 1
wants=/etc/systemd/system/multi-user.target.wants/{UNIT}
case " $* " in
*" is-enabled "*)
  if [ "$(readlink /etc/systemd/system/{UNIT})" = /dev/null ]; then echo masked; exit 1; fi
  if [ -L "$wants" ]; then echo enabled; exit 0; fi
  echo disabled; exit 1 ;;
*" is-active "*) echo inactive; exit 3 ;;
*" preset "*)
  if grep -qsx "enable {UNIT}" /usr/lib/systemd/system-preset/*.preset; then
    mkdir -p "${{wants%/*}}" && ln -sf /usr/lib/systemd/system/{UNIT} "$wants"
  fi ;;
*" disable "*) rm -f "$wants" ;;
esac
exit 0
"""


def copy_into_root(root, program):
    """Copies a host program and the shared libraries it loads to the same paths below root."""
    paths = [program]
    if pathlib.Path(program).read_bytes()[:2] != b"#!":
        libraries = run(["ldd", program]).stdout
        paths += [word for word in libraries.split() if word.startswith("/")]
    for path in paths:
        target = root / path.lstrip("/")
        if not target.exists():
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(os.path.realpath(path), target)


def make_root(root, programs, trees=()):
    """A root to chroot into: the usual merged /usr layout, /dev/null, a POSIX shell as /bin/sh,
    and the named host programs and host folders."""
    for folder in ("usr/bin", "usr/sbin", "usr/lib", "usr/lib64", "usr/local/bin", "etc", "dev", "tmp",
                   "var/tmp", "run"):
        (root / folder).mkdir(parents=True, exist_ok=True)
    for link in ("bin", "sbin", "lib", "lib64"):
        (root / link).symlink_to("usr/" + link)
    os.mknod(root / "dev/null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    (root / "tmp").chmod(0o1777)
    copy_into_root(root, "/usr/bin/dash")
    (root / "usr/bin/sh").symlink_to("dash")
    for program in programs:
        copy_into_root(root, shutil.which(program))
    for tree in trees:
        shutil.copytree(tree, root / tree.lstrip("/"), symlinks=True, dirs_exist_ok=True)


class LifecycleTestCase(unittest.TestCase):
    """Base of the two package managers' cycles: a throwaway root with systemd running or not."""

    # Where the scripts look for systemctl, and the programs they (and the fake) call.
    SYSTEMCTL = ""
    PROGRAMS = ("cat", "grep", "ln", "mkdir", "readlink", "rm")
    TREES = ()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ombrelyte-root-")
        self.root = pathlib.Path(self.tmp.name) / "root"
        make_root(self.root, self.PROGRAMS, self.TREES)
        fake = self.root / self.SYSTEMCTL.lstrip("/")
        fake.write_text(FAKE_SYSTEMCTL)
        fake.chmod(0o755)
        self.log = self.root / "systemctl.log"
        self.env = {"PATH": "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
        self.wants = self.root / "etc/systemd/system/multi-user.target.wants" / UNIT
        self.marker = self.root / "usr/lib/ombrelyte/install-source"

    def tearDown(self):
        self.tmp.cleanup()

    def systemd_running(self):
        (self.root / "run/systemd/system").mkdir(parents=True, exist_ok=True)

    def systemctl_fails(self):
        (self.root / "systemctl.fail").touch()

    def calls(self, command, **env):
        """Runs the package manager; gives the systemctl calls that change something (no
        queries: is-enabled, is-active, and list-units for the running instances)."""
        self.log.write_text("")
        result = subprocess.run(command, capture_output=True, text=True, env={**self.env, **env})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return [line for line in self.log.read_text().splitlines()
                if "is-enabled" not in line and "is-active" not in line and "list-units" not in line]

    def keep_configuration_and_state(self):
        config = self.root / "etc/ombrelyte/config.json"
        config.write_text("{}\n")
        # A hook of the administrator's stays with the configuration.
        (self.root / "etc/ombrelyte/hooks.d/50-mine").write_text("#!/bin/sh\n")
        (self.root / "var/lib/ombrelyte").mkdir(parents=True, exist_ok=True)
        (self.root / "var/lib/ombrelyte/status.json").write_text("{}\n")
        return config, self.root / "var/lib/ombrelyte/status.json"


class DebLifecycleTest(LifecycleTestCase):
    """dpkg itself, on a root of its own, with the package's real maintainer scripts run in it."""

    # Outside /usr/bin, so that deb-systemd-helper makes the links itself, as it does wherever
    # systemctl is missing (the links are what systemctl enable would make).
    SYSTEMCTL = "/usr/local/bin/systemctl"
    PROGRAMS = LifecycleTestCase.PROGRAMS + ("perl", "deb-systemd-helper", "deb-systemd-invoke")
    TREES = tuple(sorted(glob.glob("/usr/lib/*/perl-base")))

    def setUp(self):
        super().setUp()
        admin = self.root / "var/lib/dpkg"
        for sub in ("info", "updates", "triggers"):
            (admin / sub).mkdir(parents=True)
        (admin / "status").touch()
        (admin / "available").touch()
        self.host_has_package = self.host_knows_package()

    def tearDown(self):
        # The machine's own dpkg database must not have learnt about the package.
        self.assertEqual(self.host_knows_package(), self.host_has_package)
        super().tearDown()

    def host_knows_package(self):
        return subprocess.run(["dpkg-query", "-W", "ombrelyte-client"], capture_output=True).returncode == 0

    def dpkg(self, *args, **env):
        return self.calls(["dpkg", f"--root={self.root}", "--force-depends", f"--log={self.root}/dpkg.log",
                           *args], **env)

    def test_install_upgrade_remove_purge_with_systemd(self):
        self.systemd_running()
        deb = str(_built["deb"])
        reload, start, restart = "--system daemon-reload", f"--quiet --system start {UNIT}", \
            f"--quiet --system restart {UNIT}"
        # deb-systemd-helper reloads by itself after it has made the links.
        self.assertEqual(self.dpkg("--install", deb), ["daemon-reload", reload, start])
        self.assertTrue(self.wants.is_symlink())
        self.assertEqual(self.marker.read_text(), "deb\n")
        self.assertTrue(os.access(self.root / "usr/bin/ombrelyte-client", os.X_OK))

        self.assertEqual(self.dpkg("--install", deb), [reload, restart])
        # The same from the package's earlier scripts, which left no record of deb-systemd-helper's.
        shutil.rmtree(self.root / "var/lib/systemd/deb-systemd-helper-enabled")
        self.assertEqual(self.dpkg("--install", deb), [reload, restart])
        self.assertTrue(self.wants.is_symlink())
        # Inside a self-update the daemon ends by itself; a restart would kill the installer's parent.
        self.assertEqual(self.dpkg("--install", deb, OMBRELYTE_SELF_UPDATE="1"), [reload])

        config, status = self.keep_configuration_and_state()
        self.assertEqual(self.dpkg("--remove", "ombrelyte-client"), [f"stop {UNIT}", INSTANCES_STOP, reload])
        self.assertFalse((self.root / "usr/bin/ombrelyte-client").exists())
        self.assertTrue(config.exists())
        self.assertTrue(status.exists())
        self.assertTrue((self.root / "etc/ombrelyte/hooks.d/50-mine").exists())

        # Back from the kept configuration: still enabled, and started again.
        self.assertEqual(self.dpkg("--install", deb), [reload, restart])
        self.assertEqual(self.dpkg("--purge", "ombrelyte-client"),
                         [f"stop {UNIT}", INSTANCES_STOP, reload, "daemon-reload"])
        self.assertFalse(self.wants.is_symlink())
        self.assertFalse((self.root / "etc/ombrelyte").exists())
        self.assertFalse((self.root / "var/lib/ombrelyte").exists())

    def test_upgrade_keeps_the_administrators_disable_and_mask(self):
        self.systemd_running()
        deb = str(_built["deb"])
        self.dpkg("--install", deb)
        self.wants.unlink()
        self.assertEqual(self.dpkg("--install", deb), ["--system daemon-reload"])
        self.assertFalse(self.wants.is_symlink())

        # As the package's earlier scripts left it: enabled by systemctl, with no record of
        # deb-systemd-helper's, and then disabled by the administrator.
        shutil.rmtree(self.root / "var/lib/systemd/deb-systemd-helper-enabled")
        self.assertEqual(self.dpkg("--install", deb), ["--system daemon-reload"])
        self.assertFalse(self.wants.is_symlink())

        self.wants.symlink_to(f"/lib/systemd/system/{UNIT}")
        mask = self.root / "etc/systemd/system" / UNIT
        mask.symlink_to("/dev/null")
        self.assertEqual(self.dpkg("--install", deb), ["--system daemon-reload"])
        self.assertEqual(os.readlink(mask), "/dev/null")

    def test_without_running_systemd_scripts_succeed_and_only_enable(self):
        self.systemctl_fails()
        deb = str(_built["deb"])
        self.assertEqual(self.dpkg("--install", deb), [])
        self.assertTrue(self.wants.is_symlink())
        self.assertEqual(self.dpkg("--install", deb), [])
        self.assertEqual(self.dpkg("--purge", "ombrelyte-client"), [])
        self.assertFalse(self.wants.is_symlink())

    def test_upgrade_keeps_self_update_switched_off(self):
        deb = str(_built["deb"])
        self.dpkg("--install", deb)
        self.marker.unlink()
        self.dpkg("--install", deb)
        self.assertFalse(self.marker.exists())
        self.assertFalse((self.root / "var/lib/ombrelyte/.self-update-off").exists())
        # A new installation after purging starts with the self-update on again.
        self.dpkg("--purge", "ombrelyte-client")
        self.dpkg("--install", deb)
        self.assertEqual(self.marker.read_text(), "deb\n")


class RpmLifecycleTest(LifecycleTestCase):
    """rpm itself, on a root of its own (rpm --root runs the scriptlets chrooted into it).

    --nodeps: the root holds what the scriptlets run, not the libraries the program links."""

    SYSTEMCTL = "/usr/bin/systemctl"

    def setUp(self):
        super().setUp()
        run(["rpm", f"--root={self.root}", "--initdb"])

    def rpm(self, *args, **env):
        return self.calls(["rpm", f"--root={self.root}", "--nodeps", *args], **env)

    def install(self, **env):
        # Installing the same package again is an upgrade to the scriptlets (counts 2 and 1).
        return self.rpm("-U", "--replacepkgs", str(_built["rpm"]), **env)

    def test_install_upgrade_remove_with_systemd(self):
        self.systemd_running()
        preset, start = f"--no-reload preset {UNIT}", f"start {UNIT}"
        self.assertEqual(self.install(), [preset, "daemon-reload", start])
        self.assertTrue(self.wants.is_symlink())
        self.assertEqual(self.marker.read_text(), "rpm\n")
        self.assertTrue(os.access(self.root / "usr/bin/ombrelyte-client", os.X_OK))

        self.assertEqual(self.install(), ["daemon-reload", f"try-restart {UNIT}"])
        # Inside a self-update the daemon ends by itself; a restart would kill the installer's parent.
        self.assertEqual(self.install(OMBRELYTE_SELF_UPDATE="1"), ["daemon-reload"])
        self.assertTrue(self.wants.is_symlink())

        config, status = self.keep_configuration_and_state()
        self.assertEqual(self.rpm("-e", "ombrelyte-client"),
                         [f"--no-reload disable --now {UNIT}", INSTANCES_STOP, "daemon-reload"])
        self.assertFalse((self.root / "usr/bin/ombrelyte-client").exists())
        self.assertFalse(self.wants.is_symlink())
        self.assertTrue(config.exists())
        self.assertTrue(status.exists())
        self.assertTrue((self.root / "etc/ombrelyte/hooks.d/50-mine").exists())

        # Back from the kept configuration: enabled and started again like a first installation.
        self.assertEqual(self.install(), [preset, "daemon-reload", start])

    def test_upgrade_keeps_the_administrators_disable(self):
        self.systemd_running()
        self.install()
        self.wants.unlink()
        self.assertEqual(self.install(), ["daemon-reload", f"try-restart {UNIT}"])
        self.assertFalse(self.wants.is_symlink())

    def test_without_running_systemd_scriptlets_succeed(self):
        self.systemctl_fails()
        self.assertEqual(self.install(), [f"--no-reload preset {UNIT}"])
        self.assertEqual(self.install(), [f"try-restart {UNIT}"])
        self.assertEqual(self.rpm("-e", "ombrelyte-client"), [f"--no-reload disable --now {UNIT}", INSTANCES_STOP])

    def test_upgrade_keeps_self_update_switched_off(self):
        self.install()
        self.marker.unlink()
        self.install()
        self.assertFalse(self.marker.exists())
        self.assertFalse((self.root / "var/lib/ombrelyte/.self-update-off").exists())
        self.rpm("-e", "ombrelyte-client")
        self.install()
        self.assertEqual(self.marker.read_text(), "rpm\n")


class TarballTest(unittest.TestCase):
    def test_layout_and_install_script(self):
        tarball = _built["tarball"]
        self.assertEqual(tarball.name, f"ombrelyte-client-{VERSION}-linux-amd64.tar.gz")
        members = tar_members(tarball.read_bytes())
        folder = f"ombrelyte-client-{VERSION}"
        # The self-update takes the first regular file named ombrelyte-client.
        first = next(m for m, _ in members.values() if m.isfile() and m.name.endswith("/ombrelyte-client"))
        self.assertEqual((first.name, oct(first.mode)), (f"{folder}/ombrelyte-client", "0o755"))
        self.assertEqual(members[f"{folder}/install-source"][1], b"tarball\n")

        with tempfile.TemporaryDirectory() as tmp:
            run(["tar", "-xzf", str(tarball), "-C", tmp])
            dest = pathlib.Path(tmp) / "dest"
            install = [os.path.join(tmp, folder, "install.sh")]
            run(install, env={**os.environ, "DESTDIR": str(dest)})
            for path, mode in (("usr/bin/ombrelyte-client", 0o755), (f"etc/systemd/system/{UNIT}", 0o644),
                               (f"etc/systemd/system/{TEMPLATE}", 0o644),
                               ("usr/share/man/man1/ombrelyte-client.1.gz", 0o644),
                               ("usr/lib/ombrelyte/install-source", 0o644), ("etc/ombrelyte/hooks.d", 0o755),
                               *((p, 0o644) for p in EXAMPLES)):
                self.assertEqual(oct(stat.S_IMODE((dest / path).stat().st_mode)), oct(mode), path)
            for path, (_, content) in EXAMPLES.items():
                self.assertEqual((dest / path).read_bytes(), content, path)
            self.assertEqual((dest / "usr/lib/ombrelyte/install-source").read_text(), "tarball\n")
            self.assertEqual(run([str(dest / "usr/bin/ombrelyte-client"), "version"]).stdout, VERSION + "\n")

            # The marker the script left is what `status` reads; the test build looks for it
            # at a path of its own, since the release path belongs to the machine.
            marker = pathlib.Path(os.environ["OMBRELYTE_TEST_INSTALL_SOURCE"])
            marker.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(dest / "usr/lib/ombrelyte/install-source", marker)
            try:
                report = run([os.environ["OMBRELYTE_TEST_CLIENT"], "status"],
                             env={**os.environ, "OMBRELYTE_CONFIG_DIR": tmp, "OMBRELYTE_STATE_DIR": tmp})
            finally:
                marker.unlink()
            port = os.environ["OMBRELYTE_TEST_DOWNLOAD_PORT"]
            self.assertIn("Self-Update: aktiv (tarball, Manifest "
                          f"https://127.0.0.1:{port}/downloads/linux/latest-tarball-amd64.json)\n",
                          report.stdout)

            # Run again after the marker was removed: the self-update stays off. The hooks
            # directory keeps what the administrator made of it.
            (dest / "usr/lib/ombrelyte/install-source").unlink()
            hooks = dest / "etc/ombrelyte/hooks.d"
            hooks.chmod(0o700)
            (hooks / "50-mine").write_text("#!/bin/sh\n")
            run(install, env={**os.environ, "DESTDIR": str(dest)})
            self.assertFalse((dest / "usr/lib/ombrelyte/install-source").exists())
            self.assertEqual(oct(stat.S_IMODE(hooks.stat().st_mode)), oct(0o700))
            self.assertEqual(os.listdir(hooks), ["50-mine"])


    def test_install_script_refuses_a_machine_of_another_processor(self):
        tarball = _built["tarball"]
        with tempfile.TemporaryDirectory() as tmp:
            run(["tar", "-xzf", str(tarball), "-C", tmp])
            fake = pathlib.Path(tmp, "bin/uname")
            fake.parent.mkdir()
            fake.write_text("#!/bin/sh\necho aarch64\n")
            fake.chmod(0o755)
            dest = pathlib.Path(tmp, "dest")
            env = {**os.environ, "DESTDIR": str(dest), "PATH": f"{fake.parent}:{os.environ['PATH']}"}
            result = subprocess.run([os.path.join(tmp, f"ombrelyte-client-{VERSION}", "install.sh")],
                                    capture_output=True, text=True, env=env)
            self.assertEqual((result.returncode, result.stdout), (1, ""))
            self.assertEqual(result.stderr, "Dieses Paket ist für x86_64-Rechner gebaut, dieser Rechner ist "
                             "aarch64. Bitte das Paket für diese Architektur verwenden; es wurde nichts "
                             "installiert.\n")
            self.assertFalse(dest.exists())


ARM64_BUILD = os.environ.get("OMBRELYTE_ARM64_BUILD", "")


def elf_machine(data):
    """The machine field of an ELF header: 0x3e for x86-64, 0xb7 for aarch64."""
    return int.from_bytes(data[18:20], "little")


@unittest.skipUnless(ARM64_BUILD, "OMBRELYTE_ARM64_BUILD names no arm64 build")
class Arm64PackagesTest(unittest.TestCase):
    """The packages of the arm64 cross build: named, labelled and built for that processor."""

    @classmethod
    def setUpClass(cls):
        out = pathlib.Path(_built["tmp"].name) / "dist-arm64"
        lines = run([str(REPO / "scripts/package.sh"), "-t", "-o", str(out), ARM64_BUILD]).stdout.split()
        cls.deb, cls.rpm, cls.tarball = (pathlib.Path(p) for p in lines)

    def test_names_architectures_and_executables(self):
        self.assertEqual([self.deb.name, self.rpm.name, self.tarball.name],
                         [f"ombrelyte-client_{VERSION}_arm64.deb", f"ombrelyte-client-{VERSION}-1.aarch64.rpm",
                          f"ombrelyte-client-{VERSION}-linux-arm64.tar.gz"])
        fields = run(["dpkg-deb", "-f", str(self.deb), "Architecture", "Depends"]).stdout
        self.assertIn("Architecture: arm64\n", fields)
        self.assertIn("libc6", fields)
        self.assertEqual(run(["rpm", "-qp", "--qf", "%{ARCH}", str(self.rpm)]).stdout, "aarch64")

        deb_files = tar_members(subprocess.run(["dpkg-deb", "--fsys-tarfile", str(self.deb)], check=True,
                                               capture_output=True).stdout)
        with open(self.rpm, "rb") as package:
            rpm_files = tar_members(subprocess.run(["rpm2archive", "-"], stdin=package, check=True,
                                                   capture_output=True).stdout)
        tar_files = tar_members(self.tarball.read_bytes())
        for name, executable in (("deb", deb_files["usr/bin/ombrelyte-client"][1]),
                                 ("rpm", rpm_files["usr/bin/ombrelyte-client"][1]),
                                 ("tarball", tar_files[f"ombrelyte-client-{VERSION}/ombrelyte-client"][1])):
            with self.subTest(name):
                self.assertEqual(hex(elf_machine(executable)), hex(0xB7))

    @unittest.skipUnless(shutil.which("lintian"), "lintian not installed")
    def test_deb_has_no_lintian_errors_or_warnings(self):
        assert_lintian_clean(self, self.deb)

    def test_install_script_refuses_this_machine(self):
        with tempfile.TemporaryDirectory() as tmp:
            run(["tar", "-xzf", str(self.tarball), "-C", tmp])
            dest = pathlib.Path(tmp, "dest")
            result = subprocess.run([os.path.join(tmp, f"ombrelyte-client-{VERSION}", "install.sh")],
                                    capture_output=True, text=True, env={**os.environ, "DESTDIR": str(dest)})
            self.assertEqual(result.returncode, 1)
            self.assertIn("Dieses Paket ist für aarch64-Rechner gebaut, dieser Rechner ist x86_64.",
                          result.stderr)
            self.assertFalse(dest.exists())


class ReleaseKeysTest(unittest.TestCase):
    def test_release_packages_without_signing_keys_are_refused(self):
        cache = pathlib.Path(os.path.dirname(CLIENT), "CMakeCache.txt").read_text()
        if "OMBRELYTE_UPDATE_PUBLIC_KEYS:STRING=\n" not in cache:
            self.skipTest("this build trusts keys of its own")
        env = {k: v for k, v in os.environ.items() if k != "OMBRELYTE_UPDATE_PUBLIC_KEYS"}
        with tempfile.TemporaryDirectory() as out:
            result = subprocess.run([str(REPO / "scripts/package.sh"), "-o", out, os.path.dirname(CLIENT)],
                                    capture_output=True, text=True, env=env)
            self.assertEqual(result.returncode, 1)
            self.assertIn("package.sh: keine Signaturschlüssel: ", result.stderr)
            self.assertIn("OMBRELYTE_UPDATE_PUBLIC_KEYS", result.stderr)
            self.assertEqual(os.listdir(out), [])


class ReleaseManifestsTest(unittest.TestCase):
    SCRIPT = str(REPO / "scripts/release-manifests.py")
    MANIFESTS = ("latest-deb-amd64.json", "latest-rpm-x86_64.json", "latest-tarball-amd64.json",
                 "latest-deb-arm64.json", "latest-rpm-aarch64.json", "latest-tarball-arm64.json")

    def setUp(self):
        # The arm64 packages are stand-ins under their real names: the script reads nothing of
        # a package but its name and its digest.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.packages = [str(_built[k]) for k in ("deb", "rpm", "tarball")]
        for path, (amd64, arm64) in zip(list(self.packages), (("_amd64.deb", "_arm64.deb"),
                                                               (".x86_64.rpm", ".aarch64.rpm"),
                                                               ("-linux-amd64.", "-linux-arm64."))):
            name = os.path.basename(path).replace(amd64, arm64)
            pathlib.Path(self.tmp, name).write_text(name)
            self.packages.append(os.path.join(self.tmp, name))

    def verify(self, manifest):
        """minisign's own check, as the man page tells a user to make it; the trusted comment."""
        public_key = KEYS_DIR.joinpath("current.pub").read_text().split("\n")[1]
        return run(["minisign", "-Vm", str(manifest), "-P", public_key, "-Q"]).stdout.strip()

    def test_manifests_name_each_package_and_are_signed(self):
        with tempfile.TemporaryDirectory() as out:
            # In any order: each package is known by its name.
            run([self.SCRIPT, "--serial", "2026121801", "--secret-key", str(SECRET_KEY), "-o", out,
                 BASE_URL + "/", *reversed(self.packages)])
            expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=45)
            words = [("deb", "amd64"), ("rpm", "x86_64"), ("tarball", "amd64"), ("deb", "arm64"),
                     ("rpm", "aarch64"), ("tarball", "arm64")]
            for manifest, package, (source, arch) in zip(self.MANIFESTS, self.packages, words):
                with self.subTest(manifest=manifest):
                    record = json.loads(pathlib.Path(out, manifest).read_text())
                    written = datetime.datetime.fromisoformat(record.pop("expires").replace("Z", "+00:00"))
                    self.assertLess(abs(written - expires), datetime.timedelta(minutes=5))
                    self.assertEqual(record, {
                        "version": VERSION,
                        "url": BASE_URL + "/" + os.path.basename(package),
                        "sha256": hashlib.sha256(pathlib.Path(package).read_bytes()).hexdigest(),
                        "mandatory": False,
                        "product": "ombrelyte-client",
                        "source": source,
                        "arch": arch,
                        "size": os.path.getsize(package),
                        "serial": 2026121801,
                    })
                    self.assertIn(f"ombrelyte-client {VERSION} Seriennummer 2026121801",
                                  self.verify(pathlib.Path(out, manifest)))
            self.assertEqual(sorted(os.listdir(out)),
                             sorted(self.MANIFESTS + tuple(m + ".minisig" for m in self.MANIFESTS)))

    def test_resigning_extends_the_expiry_and_keeps_the_rest(self):
        with tempfile.TemporaryDirectory() as out:
            run([self.SCRIPT, "--serial", "4", "--days", "1", "--secret-key", str(SECRET_KEY),
                 "-o", out, BASE_URL, *self.packages])
            manifests = [os.path.join(out, m) for m in self.MANIFESTS]
            before = [json.loads(pathlib.Path(m).read_text()) for m in manifests]
            run([self.SCRIPT, "--resign", "--days", "90", "--secret-key", str(SECRET_KEY), *manifests])
            for old, path in zip(before, manifests):
                new = json.loads(pathlib.Path(path).read_text())
                self.assertGreater(new.pop("expires"), old.pop("expires"))
                self.assertEqual(new, old)
                self.assertIn("erneut signiert", self.verify(path))

    def test_refuses_what_no_client_could_install(self):
        packages = self.packages
        newer_rpm = os.path.join(self.tmp, os.path.basename(packages[1]).replace(VERSION, VERSION + ".1"))
        shutil.copy(packages[1], newer_rpm)
        other = os.path.join(self.tmp, "other")
        os.mkdir(other)
        second_deb = shutil.copy(packages[0], other)
        i386 = os.path.join(self.tmp, f"ombrelyte-client_{VERSION}_i386.deb")
        shutil.copy(packages[0], i386)
        key = ["--serial", "1", "--secret-key", str(SECRET_KEY)]
        for name, args in (("http base", [*key, "http://download.ombrelyte.net", *packages]),
                           ("no serial", ["--secret-key", str(SECRET_KEY), BASE_URL, *packages]),
                           ("no key file", ["--serial", "1", "--secret-key", "/nonexistent", BASE_URL,
                                            *packages]),
                           ("versions differ", [*key, BASE_URL, packages[0], newer_rpm, *packages[2:]]),
                           ("a package missing", [*key, BASE_URL, *packages[:-1]]),
                           ("a package twice", [*key, BASE_URL, *packages, second_deb]),
                           ("unknown architecture", [*key, BASE_URL, *packages, i386])):
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                result = subprocess.run([self.SCRIPT, "-o", out, *args], capture_output=True, text=True)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    unittest.main()
