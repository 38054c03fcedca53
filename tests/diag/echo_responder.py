"""An echo responder for the ping tests, run only inside a namespace the test
made (with net.ipv4.icmp_echo_ignore_all=1 there, so the kernel stays quiet).

Usage: echo_responder.py MODE READYFILE
  MODE dup      answer every request twice
  MODE drop1    answer every request but the one with sequence number 1
  MODE wrongid  answer with another identifier, then correctly
Answers carry the request's data, so the sender's time stamp comes back.
"""
import select
import socket
import struct
import sys

from inet import ones_sum


def reply(ident, seq, data):
    head = struct.pack(">BBHHH", 0, 0, 0, ident, seq)
    c = ~ones_sum(head + data) & 0xFFFF
    return struct.pack(">BBHHH", 0, 0, c, ident, seq) + data


def main():
    mode, ready = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    with open(ready, "w") as f:
        f.write("ready\n")
    while True:
        r, _, _ = select.select([s], [], [], 60)
        if not r:
            return 0
        pkt, addr = s.recvfrom(65535)
        hl = (pkt[0] & 0x0F) * 4
        icmp = pkt[hl:]
        if len(icmp) < 8 or icmp[0] != 8:
            continue
        ident, seq = struct.unpack(">HH", icmp[4:8])
        data = icmp[8:]
        if mode == "drop1" and seq == 1:
            continue
        if mode == "wrongid":
            s.sendto(reply(ident ^ 0x5555, seq, data), addr)
        s.sendto(reply(ident, seq, data), addr)
        if mode == "dup":
            s.sendto(reply(ident, seq, data), addr)


if __name__ == "__main__":
    sys.exit(main())
