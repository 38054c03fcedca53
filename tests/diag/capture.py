"""Captures IPv4 or IPv6 frames on one interface of the namespace it runs in
(only ever inside a namespace the test made) and writes each IP packet as one
hex line to OUTFILE.

Usage: capture.py IFACE OUTFILE SECONDS v4|v6 READYFILE
"""
import select
import socket
import sys
import time

ETH_P_IP, ETH_P_IPV6 = 0x0800, 0x86DD


def main():
    iface, out, seconds, family, ready = sys.argv[1:6]
    seconds = float(seconds)
    proto = ETH_P_IPV6 if family == "v6" else ETH_P_IP
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(proto))
    s.bind((iface, 0))
    with open(ready, "w") as f:
        f.write("ready\n")
    end = time.monotonic() + seconds
    with open(out, "w") as f:
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([s], [], [], left)
            if not r:
                continue
            pkt, addr = s.recvfrom(65535)
            if addr[2] == socket.PACKET_OUTGOING:
                continue
            f.write(pkt.hex() + "\n")
            f.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
