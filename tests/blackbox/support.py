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
- test_pki(): a test CA and a server certificate for 127.0.0.1, ::1 and localhost, made
  once per process with the openssl command in a temporary directory (removed at exit).
  Fields ca_file, cert_file, key_file.
- HTTPSServer(host="127.0.0.1" or "::1", port=0, idle_timeout=None): a loopback HTTPS server
  with per-path replies (Reply: status, body, headers, reason, delay, hang, or a function
  taking the Request and giving a Reply), recorded requests (Request: path with query,
  headers with lower-case names) and recorded connections (Connection: whether the TLS
  session was resumed). Paths without a reply answer 404. With idle_timeout (seconds) a
  connection that stays idle that long is closed, as a real service's idle timer does. Use
  it as a context manager or call start() and stop().
- run_client(*args, exe=..., env=..., stdin=..., timeout=...): runs the executable with a
  clean environment (PATH, LANG, the test CA as SSL_CERT_FILE, no proxies) plus `env`, and
  returns Result(code, stdout, stderr) with bytes output.
- ClientTestCase: a unittest.TestCase with fresh OMBRELYTE_CONFIG_DIR and
  OMBRELYTE_STATE_DIR per test (self.config_dir, self.state_dir), self.run_client and
  self.serve.
- client(), test_client(), update_port(), download_port(), install_source(), VERSION: the
  values that CTest passes in the environment (VERSION: the version the build compiled in).
"""

import atexit
import http.server
import os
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


def update_port() -> int:
    return int(os.environ["OMBRELYTE_TEST_UPDATE_PORT"])


def download_port() -> int:
    return int(os.environ["OMBRELYTE_TEST_DOWNLOAD_PORT"])


def install_source() -> str:
    return os.environ["OMBRELYTE_TEST_INSTALL_SOURCE"]


VERSION = os.environ["OMBRELYTE_VERSION"]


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
                f.write("subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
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
                req = Request(self.path, [(k.lower(), v) for k, v in self.headers.items()])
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


class ClientTestCase(unittest.TestCase):
    """A test with its own configuration and state directories."""

    def setUp(self) -> None:
        super().setUp()
        tmp = tempfile.TemporaryDirectory(prefix="ombrelyte-test-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.config_dir = os.path.join(self.tmp, "config")
        self.state_dir = os.path.join(self.tmp, "state")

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
