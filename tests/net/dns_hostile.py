"""A hostile DNS responder for the client's tests; run only inside a network
namespace made by the test.  It listens on 127.0.0.1 and ::1, UDP port 53,
logs every query as "FAMILY QNAME QTYPE ID FLAGS" (FAMILY 4 or 6, QNAME "."
for the root) and answers by the first label of the name:

  ok, ten, many, cname, onlycname, tc, name255, root      well-formed answers
  wrongid, qrclear, rcode2, ancount0, short, trunc, loop, selfptr, pastend,
  rdlen3, mixlen, hugeqd, extlabel, name256, manycname    malformed or refused
  silent                                                  no answer at all

Usage: dns_hostile.py LOGFILE READYFILE
"""
import os
import select
import socket
import struct
import sys


def enc_name(dotted):
    out = b""
    for label in [x for x in dotted.split(".") if x]:
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def parse_query(pkt):
    qid, flags, qd = struct.unpack(">HHH", pkt[:6])
    pos, labels = 12, []
    while pkt[pos]:
        n = pkt[pos]
        labels.append(pkt[pos + 1:pos + 1 + n].decode("latin-1"))
        pos += 1 + n
    qtype = struct.unpack(">H", pkt[pos + 1:pos + 3])[0]
    return qid, flags, ".".join(labels), qtype, pkt[12:pos + 5]


def rr(owner, rtype, data, rdlength=None):
    n = len(data) if rdlength is None else rdlength
    return owner + struct.pack(">HHIH", rtype, 1, 60, n) + data


def addr(qtype, i):
    if qtype == 28:
        return socket.inet_pton(socket.AF_INET6, "2001:db8::%x" % i)
    return bytes([203, 0, 113, i])


QPTR = b"\xc0\x0c"  # the question name


def reply(qid, qname, qtype, question):
    kind = qname.split(".")[0] if qname else "root"

    def msg(records, an=None, flags=0x8180, rid=qid, qd=1, q=question):
        count = len(records) if an is None else an
        return struct.pack(">HHHHHH", rid, flags, qd, count, 0, 0) + q + b"".join(records)

    one = [rr(QPTR, qtype, addr(qtype, 1))]
    if kind == "ok":
        return msg(one)
    if kind == "root":
        return msg([rr(QPTR, qtype, addr(qtype, 9))])
    if kind == "ten":
        return msg([rr(QPTR, qtype, addr(qtype, i)) for i in range(1, 11)])
    if kind == "many":  # far more than one datagram the client reads
        return msg([rr(QPTR, qtype, addr(qtype, 1 + i % 200)) for i in range(300)])
    if kind == "manycname":
        recs = [rr(QPTR, 5, QPTR) for _ in range(300)] + one
        return msg(recs)
    if kind in ("cname", "onlycname"):
        target_off = 12 + len(question) + 12
        recs = [rr(QPTR, 5, enc_name("target." + qname))]
        if kind == "cname":
            tp = struct.pack(">H", 0xC000 | target_off)
            recs += [rr(tp, qtype, addr(qtype, 1)), rr(tp, qtype, addr(qtype, 2))]
        return msg(recs)
    if kind == "tc":
        return msg(one, flags=0x8380)
    if kind == "name255":
        return msg([rr(enc_name(".".join(["a" * 63] * 4)), qtype, addr(qtype, 1))])
    if kind == "name256":
        return msg([rr(enc_name(".".join(["a" * 63] * 3 + ["b" * 62, "c"])), qtype,
                       addr(qtype, 1))])
    if kind == "wrongid":
        return msg(one, rid=qid ^ 0x5555)
    if kind == "qrclear":
        return msg(one, flags=0x0180)
    if kind == "rcode2":
        return msg(one, flags=0x8182)
    if kind == "ancount0":
        return msg([])
    if kind == "short":
        return msg(one)[:11]
    if kind == "trunc":
        return msg(one)[:-2]
    if kind == "loop":  # the answer's owner: a label, then a pointer back to it
        loop_off = 12 + len(question)
        return msg([b"\x03abc" + struct.pack(">H", 0xC000 | loop_off) +
                    struct.pack(">HHIH", qtype, 1, 60, 4) + addr(qtype, 1)[:4]])
    if kind == "selfptr":
        self_off = 12 + len(question)
        return msg([rr(struct.pack(">H", 0xC000 | self_off), qtype, addr(qtype, 1))])
    if kind == "pastend":
        return msg([rr(b"\xff\xff", qtype, addr(qtype, 1))])
    if kind == "rdlen3":
        return msg([rr(QPTR, qtype, b"abc")])
    if kind == "mixlen":
        return msg(one + [rr(QPTR, qtype, bytes(20 - len(addr(qtype, 1))))])
    if kind == "hugeqd":
        return msg(one, qd=65535)
    if kind == "extlabel":
        return msg([rr(b"\x41a\x00", qtype, addr(qtype, 1))])
    return None  # silent, and anything unknown


def main():
    log = open(sys.argv[1], "ab", buffering=0)
    socks = []
    for fam, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        s = socket.socket(fam, socket.SOCK_DGRAM)
        s.bind((host, 53))
        socks.append(s)
    with open(sys.argv[2], "w") as f:
        f.write("ready\n")
    while True:
        ready, _, _ = select.select(socks, [], [], 600)
        if not ready:
            return 0
        for s in ready:
            pkt, peer = s.recvfrom(4096)
            try:
                qid, flags, qname, qtype, question = parse_query(pkt)
            except (IndexError, struct.error):
                continue
            fam = 6 if s.family == socket.AF_INET6 else 4
            log.write(("%d %s %d %04x %04x\n" % (fam, qname or ".", qtype, qid, flags)).encode())
            out = reply(qid, qname, qtype, question)
            if out is not None:
                s.sendto(out, peer)


if __name__ == "__main__":
    sys.exit(main())
