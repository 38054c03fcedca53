import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from ncns import NetNs  # noqa: E402

# Addresses of the documentation ranges only; IPv6 addresses without duplicate
# address detection, so they are usable at once.
TOPOLOGY = """
ip link add a0 type veth peer name a1
ip link add br0 type bridge
ip tuntap add mode tun t0
ip link add a2 type veth peer name a3
ip addr add 198.51.100.1/24 brd + dev a0
ip addr add 203.0.113.129/25 brd + dev a1
ip -6 addr add 2001:db8:1::1/64 dev a0 nodad
ip -6 addr add 2001:db8:2::2/64 dev a1 nodad
ip addr add 203.0.113.1/25 brd + dev br0
ip addr add 192.0.2.1 peer 192.0.2.2 dev t0
ip link set a0 up; ip link set a1 up; ip link set br0 up; ip link set t0 up
"""


@pytest.fixture
def ns():
    n = NetNs()
    try:
        yield n
    finally:
        n.close()


@pytest.fixture
def topo(ns):
    ns.out(TOPOLOGY)
    return ns
