"""The network namespace that the network suites move the whole test process into, and `ip`."""

import ctypes
import os
import subprocess
import unittest

_libc = ctypes.CDLL(None, use_errno=True)


def ip(*args: str) -> None:
    subprocess.run(["ip", *args], check=True)


def enter_own_network_namespace() -> None:
    """Moves the test process into a network namespace of its own, with loopback up, so that the
    fake services, `ip` and the daemon all share it and the host's network stays untouched. Call
    it before any thread starts. Skips the suite where the kernel gives no namespace or no veth
    (some lack the dummy driver; one without veth leaves nothing to change)."""
    if _libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        raise unittest.SkipTest("no network namespace of our own: " +
                                os.strerror(ctypes.get_errno()))
    ip("link", "set", "lo", "up")
    if subprocess.run(["ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"],
                      capture_output=True).returncode != 0:
        raise unittest.SkipTest("no veth interfaces in this kernel")
    ip("link", "del", "va")
