"""Shared pieces for black-box tests that run the real executable (standard library only).

    from support import ClientTestCase, HTTPSServer, Reply

    class UpdateTest(ClientTestCase):
        def test_good(self):
            server = self.serve(port=update_port())          # stopped after the test
            server.on("/nic/update", Reply(200, "good 192.0.2.1\\n"))
            result = self.run_client("once", exe=test_client())
            self.assertEqual(result.code, 0)
            self.assertEqual(server.requests[0].path, "/nic/update?...")

Pieces:
- test_pki(): a test CA and a server certificate for 127.0.0.1, ::1, localhost and the router
  lab's echo address (router_lab.ECHO_ADDRESS), made once per process with the openssl command
  in a temporary directory (removed at exit).
  Fields ca_file, cert_file, key_file.
- HTTPSServer(host="127.0.0.1" or "::1", port=0, idle_timeout=None): a loopback HTTPS server
  (or one on an address of a namespace of the test's own, made inside it)
  with per-path replies (Reply: status, body, headers, reason, delay, hang, or a function
  taking the Request and giving a Reply), recorded requests (Request: path with query,
  headers with lower-case names, the client's address) and recorded connections (Connection: whether the TLS
  session was resumed). Paths without a reply answer 404. With idle_timeout (seconds) a
  connection that stays idle that long is closed, as a real service's idle timer does. Use
  it as a context manager or call start() and stop().
- run_client(*args, exe=..., env=..., stdin=..., timeout=...): runs the executable with a
  clean environment (PATH, LANG, the test CA as SSL_CERT_FILE, no proxies) plus `env`, and
  returns Result(code, stdout, stderr) with bytes output.
- ClientTestCase: a unittest.TestCase with fresh OMBRELYTE_CONFIG_DIR and
  OMBRELYTE_STATE_DIR per test (self.config_dir, self.state_dir), self.run_client and
  self.serve.
- client(), test_client(), update_port(), download_port(), install_source(), version(): the
  values that CTest passes in the environment, each read when asked (version(): the version
  the build compiled in).
"""

import atexit
import http.server
import json
import os
import shlex
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass, field
from typing import Callable, Optional, Union


def client() -> str:
    """The release build of the executable."""
    return os.environ["OMBRELYTE_CLIENT"]


def test_client() -> str:
    """The test build: local update service and download site, one second per minute."""
    return os.environ["OMBRELYTE_TEST_CLIENT"]


def test_dns_client() -> str:
    """The test build with the record check, whose resolver configuration is
    OMBRELYTE_TEST_RESOLV_CONF (loopback, unless a suite mounts its own over it)."""
    return os.environ["OMBRELYTE_TEST_DNS_CLIENT"]


def update_port() -> int:
    return int(os.environ["OMBRELYTE_TEST_UPDATE_PORT"])


def download_port() -> int:
    return int(os.environ["OMBRELYTE_TEST_DOWNLOAD_PORT"])


def install_source() -> str:
    return os.environ["OMBRELYTE_TEST_INSTALL_SOURCE"]


def version() -> str:
    """The version the build compiled in."""
    return os.environ["OMBRELYTE_VERSION"]


def test_keys_dir() -> str:
    """The test builds' two throwaway minisign key pairs: current.{pub,key}, next.{pub,key}."""
    return os.environ["OMBRELYTE_TEST_KEYS_DIR"]


def minisign(data: bytes, key: str = "", *options: str) -> bytes:
    """The .minisig that minisign makes for data with the secret key file (default: the
    current test key)."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "manifest.json")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", "-s", key or os.path.join(test_keys_dir(), "current.key"),
                        "-m", path, *options], check=True, capture_output=True)
        with open(path + ".minisig", "rb") as f:
            return f.read()


# --- certificates ------------------------------------------------------------------------

@dataclass
class Pki:
    ca_file: str
    cert_file: str
    key_file: str


_pki: Optional[Pki] = None
_pki_lock = threading.Lock()


def _openssl(*args: str, cwd: str) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def test_pki() -> Pki:
    global _pki
    with _pki_lock:
        if _pki is None:
            d = tempfile.mkdtemp(prefix="ombrelyte-pki-")
            atexit.register(shutil.rmtree, d, True)
            ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
            _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
                     "-subj", "/CN=ombrelyte-test-ca",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
            _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr",
                     "-subj", "/CN=localhost", cwd=d)
            with open(os.path.join(d, "ext.cnf"), "w") as f:
                f.write("subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost,IP:2001:db8:ec::1\n"
                        "basicConstraints=critical,CA:FALSE\n"
                        "extendedKeyUsage=serverAuth\n"
                        "authorityKeyIdentifier=keyid\n")
            _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", "server.pem", "-days", "30",
                     "-extfile", "ext.cnf", cwd=d)
            _pki = Pki(os.path.join(d, "ca.pem"), os.path.join(d, "server.pem"),
                       os.path.join(d, "server.key"))
        return _pki


# --- server ------------------------------------------------------------------------------

@dataclass
class Reply:
    status: int = 200
    body: Union[str, bytes] = b""
    headers: dict = field(default_factory=dict)
    # The reason phrase; None sends the usual one for the status.
    reason: Optional[str] = None
    # Seconds to wait before answering.
    delay: float = 0.0
    # Never answer (until the server stops).
    hang: bool = False


@dataclass
class Request:
    # Path and query as sent, e.g. "/nic/update?hostname=h.example&myip=192.0.2.1".
    path: str
    # (lower-case name, value) pairs in arrival order.
    headers: list
    # The address the request came from.
    peer: str = ""
    method: str = "GET"
    body: bytes = b""

    def header(self, name: str) -> Optional[str]:
        for n, v in self.headers:
            if n == name.lower():
                return v
        return None


@dataclass
class Connection:
    # Whether the handshake resumed an earlier session instead of a full one.
    resumed: bool


Handler = Union[Reply, Callable[[Request], Reply]]


class HTTPSServer:
    def __init__(self, host: str = "127.0.0.1", port: int = 0,
                 idle_timeout: Optional[float] = None):
        self.host = host
        self._idle_timeout = idle_timeout
        self._handlers: dict = {}
        self._requests: list = []
        self._connections: list = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._server = self._make_server(host, port)
        self.port = self._server.server_address[1]
        self._thread: Optional[threading.Thread] = None

    def url(self, path: str = "") -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"https://{host}:{self.port}{path}"

    def on(self, path: str, handler: Handler) -> None:
        with self._lock:
            self._handlers[path] = handler

    def redirect(self, path: str, location: str, status: int = 302) -> None:
        self.on(path, Reply(status, headers={"Location": location}))

    @property
    def requests(self) -> list:
        with self._lock:
            return list(self._requests)

    @property
    def connections(self) -> list:
        """The connections whose handshake completed, in order."""
        with self._lock:
            return list(self._connections)

    def start(self) -> "HTTPSServer":
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join()
            self._thread = None
        self._server.server_close()

    def __enter__(self) -> "HTTPSServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _make_server(self, host: str, port: int):
        pki = test_pki()
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(pki.cert_file, pki.key_file)
        outer = self

        class Server(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
            daemon_threads = True

            def finish_request(self, request, client_address):
                # The handshake runs in the request's own thread, so a stalled client
                # cannot hold up the others.
                # As a real server's, an answer leaves at once: with Nagle's algorithm the body
                # would wait for the client to acknowledge the headers, up to the 40 ms of a
                # delayed ACK per request, and every timed figure would carry that wait.
                request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                secure = tls.wrap_socket(request, server_side=True)
                with outer._lock:
                    outer._connections.append(Connection(secure.session_reused))
                try:
                    super().finish_request(secure, client_address)
                finally:
                    secure.close()

            def handle_error(self, request, client_address):
                pass  # clients that hang up early are part of the tests

        class RequestHandler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            timeout = self._idle_timeout

            def log_message(self, *args):
                pass

            def do_GET(self):
                self.answer(Request(self.path, [(k.lower(), v) for k, v in self.headers.items()],
                                    self.client_address[0]))

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                self.answer(Request(self.path, [(k.lower(), v) for k, v in self.headers.items()],
                                    self.client_address[0], "POST", self.rfile.read(length)))

            def answer(self, req):
                with outer._lock:
                    outer._requests.append(req)
                    handler = outer._handlers.get(self.path.split("?", 1)[0])
                if handler is None:
                    reply = Reply(404)
                elif callable(handler):
                    reply = handler(req)
                else:
                    reply = handler
                if reply.hang:
                    outer._stopping.wait()
                    return
                if reply.delay and outer._stopping.wait(reply.delay):
                    return
                body = reply.body.encode() if isinstance(reply.body, str) else reply.body
                self.send_response(reply.status, reply.reason)
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        return Server((host, port), RequestHandler)


# --- running the executable --------------------------------------------------------------

@dataclass
class Result:
    code: int
    stdout: bytes
    stderr: bytes


def run_client(*args: str, exe: Optional[str] = None, env: Optional[dict] = None,
               stdin: Union[str, bytes, None] = None, timeout: float = 60) -> Result:
    """Runs the executable (default: the release build) and waits for it to end."""
    full_env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "LANG": "C.UTF-8",
        "SSL_CERT_FILE": test_pki().ca_file,
    }
    full_env.update(env or {})
    if isinstance(stdin, str):
        stdin = stdin.encode()
    proc = subprocess.run([exe or client(), *args], env=full_env, input=stdin,
                          capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL if stdin is None else None)
    return Result(proc.returncode, proc.stdout, proc.stderr)


def config_json(**fields):
    """A configuration file's text: the defaults with the given fields replaced."""
    record = {
        "hostname": "",
        "apiKey": "",
        "updateIntervalMinutes": 5,
        "enableIpv4": True,
        "enableIpv6": False,
        "ipv4DiscoveryUrls": ["https://api.ipify.org", "https://ipv4.icanhazip.com"],
        "ipv6DiscoveryUrls": ["https://api6.ipify.org", "https://ipv6.icanhazip.com"],
    }
    record.update(fields)
    return json.dumps(record, indent=2) + "\n"


class Sandbox:
    """A fresh configuration directory, state directory and PATH directory, readable by every
    user so that the program can also run as nobody. PATH holds only our directory, so there
    is no systemctl until a test puts a fake one there."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="ombrelyte-op-")
        os.chmod(self.root, 0o755)
        self.config_dir = os.path.join(self.root, "etc")
        self.state_dir = os.path.join(self.root, "state")
        self.bin_dir = os.path.join(self.root, "bin")
        for d in (self.config_dir, self.state_dir, self.bin_dir):
            os.mkdir(d)
            os.chmod(d, 0o755)
        self.calls_file = os.path.join(self.root, "systemctl-calls")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    @property
    def config_file(self):
        return os.path.join(self.config_dir, "config.json")

    @property
    def ipstate_file(self):
        return os.path.join(self.state_dir, "ipstate.json")

    @property
    def status_file(self):
        return os.path.join(self.state_dir, "status.json")

    @property
    def record_check_file(self):
        return os.path.join(self.state_dir, "dnscheck.json")

    def write(self, path, text, mode=0o644):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)

    def write_config(self, mode=0o644, **fields):
        self.write(self.config_file, config_json(**fields), mode)

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def read_config(self):
        return json.loads(self.read(self.config_file))

    def snapshot(self):
        """Every file under the sandbox's configuration and state directories with its
        content, mode and modification time."""
        files = {}
        for top in (self.config_dir, self.state_dir):
            for dirpath, _, names in os.walk(top):
                for name in names:
                    path = os.path.join(dirpath, name)
                    st = os.stat(path)
                    with open(path, "rb") as f:
                        files[path] = (f.read(), st.st_mode, st.st_mtime_ns)
        return files

    def env(self, **extra):
        """The directories of this sandbox, PATH with only our own directory, UTC as the
        local zone; `extra` on top (an empty directory value means the default one)."""
        env = {
            "PATH": self.bin_dir,
            "OMBRELYTE_CONFIG_DIR": self.config_dir,
            "OMBRELYTE_STATE_DIR": self.state_dir,
            "TZ": "UTC",
        }
        env.update(extra)
        return env

    # -- a fake systemctl -------------------------------------------------------------------

    def fake_systemctl(self, load_state="loaded\n", active="active\n", enabled="enabled\n"):
        """A systemctl that records its arguments, writes noise on standard error and answers
        the three queries with the given texts, with the non-zero exit statuses the real one
        uses for a stopped or disabled unit."""
        script = f"""#!/bin/sh
printf '%s\\n' "$*" >> {shlex.quote(self.calls_file)}
echo "Failed to connect to bus" >&2
case "$1" in
  show) printf '%s' {shlex.quote(load_state)}; exit 0 ;;
  is-active) printf '%s' {shlex.quote(active)}; [ {shlex.quote(active.strip())} = active ] || exit 3 ;;
  is-enabled) printf '%s' {shlex.quote(enabled)}; [ {shlex.quote(enabled.strip())} = enabled ] || exit 1 ;;
  *) exit 1 ;;
esac
"""
        self._install_systemctl(script)

    def hanging_systemctl(self):
        """A systemctl that never answers, and keeps a child of its own on the pipe."""
        script = f"""#!/bin/sh
printf '%s\\n' "$*" >> {shlex.quote(self.calls_file)}
/bin/sleep 120 &
exec /bin/sleep 120
"""
        self._install_systemctl(script)

    def _install_systemctl(self, script):
        path = os.path.join(self.bin_dir, "systemctl")
        self.write(path, script, 0o755)
        self.write(self.calls_file, "", 0o666)

    def systemctl_calls(self):
        if not os.path.exists(self.calls_file):
            return []
        return [line.split(" ") for line in self.read(self.calls_file).splitlines()]

    # -- running the program ----------------------------------------------------------------

    def run(self, *args, input=b"", env=None, uid=None, exe=None, timeout=60):
        """Runs the program to its end with `input` on a pipe. uid runs it as that user and
        group, without supplementary groups."""
        prefix = []
        if uid is not None:
            setpriv = shutil.which("setpriv", path="/usr/bin:/bin")
            if setpriv is None:
                raise unittest.SkipTest("setpriv is needed to run as another user")
            prefix = [f"--reuid={uid}", f"--regid={uid}", "--clear-groups", exe or client()]
            exe = setpriv
        return run_client(
            *prefix, *args, exe=exe, env=env if env is not None else self.env(), stdin=input,
            timeout=timeout,
        )


class ClientTestCase(unittest.TestCase):
    """A test with a sandbox of its own: configuration, state and PATH directories."""

    def setUp(self) -> None:
        super().setUp()
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)
        self.tmp = self.box.root
        self.config_dir = self.box.config_dir
        self.state_dir = self.box.state_dir

    def client_env(self) -> dict:
        return {"OMBRELYTE_CONFIG_DIR": self.config_dir, "OMBRELYTE_STATE_DIR": self.state_dir}

    def run_client(self, *args: str, env: Optional[dict] = None, **kwargs) -> Result:
        return run_client(*args, env={**self.client_env(), **(env or {})}, **kwargs)

    def serve(self, host: str = "127.0.0.1", port: int = 0) -> HTTPSServer:
        server = HTTPSServer(host, port).start()
        self.addCleanup(server.stop)
        return server

    def wait_for(self, predicate: Callable[[], bool], timeout: float = 10) -> None:
        """Waits until predicate() holds, for processes that run on their own."""
        end = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > end:
                self.fail("condition not reached in time")
            time.sleep(0.02)
