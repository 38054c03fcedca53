"""The usage texts' bzip2 decoder against Python's bz2 (libbz2) streams: block
sizes, several blocks, long runs, every byte value, output taken in small and
large pieces, and damaged streams refused."""
import bz2
import random

import pytest

from obharness import run


def payloads():
    rng = random.Random(7)
    text = b"".join(b"line %d of the usage texts\n" % i for i in range(30000))
    return {
        "one byte": b"x",
        "every byte": bytes(range(256)) * 3,
        "runs": b"a" * 4 + b"b" * 5 + b"c" * 259 + b"d" * 260 + b"e" * 100000 + b"f",
        "text over blocks": text,
        "random": bytes(rng.getrandbits(8) for _ in range(150000)),
        "few symbols": bytes(rng.choice(b"ab") for _ in range(50000)),
    }


PAYLOADS = payloads()


def bunzip(stream, chunk):
    return run("obtest", ["bunzip", str(chunk)], input=stream, timeout=60)


@pytest.mark.parametrize("name", sorted(PAYLOADS))
@pytest.mark.parametrize("level", [1, 9])
def test_decodes_like_libbz2(name, level):
    data = PAYLOADS[name]
    stream = bz2.compress(data, level)
    for chunk in (1 << 20, 4093):
        r = bunzip(stream, chunk)
        assert (r.returncode, r.stderr) == (0, b""), (chunk, r.stderr)
        assert r.stdout == data, chunk


def test_single_bytes_at_a_time():
    data = b"ab" * 10 + b"z" * 600 + b"tail"
    r = bunzip(bz2.compress(data, 1), 1)
    assert (r.returncode, r.stdout) == (0, data)


def test_damaged_streams_are_refused():
    data = PAYLOADS["text over blocks"][:50000]
    stream = bz2.compress(data, 1)
    rng = random.Random(3)
    def flip(i):
        return stream[:i] + bytes([stream[i] ^ 0x10]) + stream[i + 1:]
    # the block's CRC (after the magic), and the stream's (just before the end)
    cases = [flip(10), flip(len(stream) - 2),
             stream[:-1], stream[:len(stream) // 2], stream[:14], b"BZh0" + stream[4:],
             b"BZx1" + stream[4:]]
    for _ in range(40):
        b = bytearray(stream)
        i = rng.randrange(4, len(b))
        b[i] ^= 1 << rng.randrange(8)
        cases.append(bytes(b))
    for damaged in cases:
        r = bunzip(damaged, 1 << 20)
        assert r.returncode == 1 and r.stderr.startswith(b"error -"), (len(damaged), r.stdout[:40])
