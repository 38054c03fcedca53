"""The Internet checksum for the diagnostics tests and their helpers."""
import struct


def ones_sum(data):
    """16-bit ones' complement sum of big-endian words; 0xFFFF over a packet
    whose checksum is right."""
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s
