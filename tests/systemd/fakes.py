"""The fake services, run inside the container on its loopback (started there by run.py as the
transient unit ombrelyte-fakes.service).

It makes the black-box tests' test CA (tests/blackbox/support.py), puts it into the container's
trust store, and serves what the loopback build of our packages asks for:

- the update service on UPDATE_PORT: /nic/update answers "good <that address>", or never answers
  while CONTROL/hang-update exists; for a host name with a file CONTROL/answers/<host name>, that
  file's text is the answer;
- an address-echo endpoint on DISCOVERY_PORT: /ip answers the address in CONTROL/address, or
  192.0.2.7 while there is none;
- the download site on DOWNLOAD_PORT: /downloads/linux/latest-<source>-amd64.json is the file
  CONTROL/site/<that name> (404 while it is missing), its signature beside it at the same path
  with ".minisig" appended, /downloads/linux/pkg/<name> the package PACKAGES/<name>.

Every request is appended to CONTROL/requests.log as "<port> <path>". CONTROL/ready appears
once all three serve.
"""

import os
import shutil
import subprocess
import sys
import threading
import urllib.parse

SHARE = "/opt/ombrelyte-test"
CONTROL = "/srv/ombrelyte-test"
PACKAGES = os.path.join(SHARE, "packages")
UPDATE_PORT, DOWNLOAD_PORT, DISCOVERY_PORT = 39481, 39482, 39483
ADDRESS = "192.0.2.7"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
from support import HTTPSServer, Reply, test_pki  # noqa: E402


def logged(port, handler):
    def reply(request):
        with open(os.path.join(CONTROL, "requests.log"), "a") as f:
            f.write(f"{port} {request.path}\n")
        return handler(request)
    return reply


def address():
    try:
        return open(os.path.join(CONTROL, "address")).read().strip()
    except FileNotFoundError:
        return ADDRESS


def update(request):
    if os.path.exists(os.path.join(CONTROL, "hang-update")):
        return Reply(hang=True)
    hostname = urllib.parse.parse_qs(urllib.parse.urlsplit(request.path).query).get("hostname", [""])[0]
    answer = os.path.join(CONTROL, "answers", os.path.basename(hostname))
    if hostname and os.path.isfile(answer):
        with open(answer) as f:
            return Reply(200, f.read())
    return Reply(200, f"good {address()}\n")


def file_reply(path):
    def reply(_request):
        try:
            with open(path, "rb") as f:
                return Reply(200, f.read())
        except FileNotFoundError:
            return Reply(404)
    return reply


def main():
    pki = test_pki()
    shutil.copy(pki.ca_file, "/usr/local/share/ca-certificates/ombrelyte-test-ca.crt")
    subprocess.run(["update-ca-certificates"], check=True, capture_output=True)

    update_service = HTTPSServer("127.0.0.1", UPDATE_PORT)
    update_service.on("/nic/update", logged(UPDATE_PORT, update))
    discovery = HTTPSServer("127.0.0.1", DISCOVERY_PORT)
    discovery.on("/ip", logged(DISCOVERY_PORT, lambda _r: Reply(200, address() + "\n")))
    site = HTTPSServer("127.0.0.1", DOWNLOAD_PORT)
    for source in ("deb", "tarball"):
        for name in (f"latest-{source}-amd64.json", f"latest-{source}-amd64.json.minisig"):
            site.on(f"/downloads/linux/{name}", logged(DOWNLOAD_PORT, file_reply(os.path.join(CONTROL, "site", name))))
    for name in os.listdir(PACKAGES):
        site.on(f"/downloads/linux/pkg/{name}", logged(DOWNLOAD_PORT, file_reply(os.path.join(PACKAGES, name))))
    for server in (update_service, discovery, site):
        server.start()
    open(os.path.join(CONTROL, "ready"), "w").close()
    # The servers' threads serve until the unit is stopped.
    threading.Event().wait()


if __name__ == "__main__":
    main()
