"""The network namespace that the network suites move the whole test process into, further
namespaces of their own beside it, and `ip`."""

import contextlib
import ctypes
import os
import subprocess
import time
import unittest
from typing import Iterator, List

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


def ip(*args: str) -> None:
    subprocess.run(["ip", *args], check=True)


def enter_own_network_namespace() -> None:
    """Moves the test process into a network namespace of its own, with loopback up, so that the
    fake services, `ip` and the daemon all share it and the host's network stays untouched. Call
    it before any thread starts. Skips the suite where the kernel gives no namespace or no veth
    (some lack the dummy driver; one without veth leaves nothing to change)."""
    if _libc.unshare(_CLONE_NEWNET) != 0:
        raise unittest.SkipTest("no network namespace of our own: " +
                                os.strerror(ctypes.get_errno()))
    ip("link", "set", "lo", "up")
    if subprocess.run(["ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"],
                      capture_output=True).returncode != 0:
        raise unittest.SkipTest("no veth interfaces in this kernel")
    ip("link", "del", "va")


class Namespace:
    """A network namespace of its own, held by a sleeping process; it goes with that process."""

    def __init__(self):
        own = os.readlink("/proc/self/ns/net")
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        self.path = f"/proc/{self.holder.pid}/ns/net"
        end = time.monotonic() + 5
        while os.readlink(self.path) == own:
            if time.monotonic() > end:
                raise RuntimeError("unshare --net did not start")
            time.sleep(0.01)

    @property
    def pid(self) -> int:
        return self.holder.pid

    def command(self, *args: str) -> List[str]:
        return ["nsenter", f"--net={self.path}", *args]

    def run(self, *args: str) -> None:
        subprocess.run(self.command(*args), check=True)

    @contextlib.contextmanager
    def entered(self) -> Iterator[None]:
        """The calling thread works in the namespace for the block: a socket it makes there
        (a server's, say) stays in it, while threads that serve it may run anywhere."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        target = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            if _libc.setns(target, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                yield
            finally:
                if _libc.setns(own, _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(target)
            os.close(own)

    def close(self) -> None:
        self.holder.kill()
        self.holder.wait()
