"""Runs a table of transfer cases in one private world (xferworld.py inside
new network, mount and pid namespaces) and hands back the results."""
import base64
import gzip
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, HERE)
from obharness import PYTHON, ns_run  # noqa: E402
import hostile  # noqa: E402

with open(os.path.join(HERE, "fixtures.json")) as _f:
    FILES = json.load(_f)["files"]


def served(name):
    """The bytes the world serves as NAME (lighttpd and pyftpdlib alike)."""
    return hostile.pattern(FILES[name], name)


def run_world(tmp_path, cases, need, timeout=240):
    cases_file = tmp_path / "cases.json"
    cases_file.write_text(json.dumps(cases))
    world = tmp_path / "w"
    world.mkdir()
    os.chmod(tmp_path, 0o755)
    r = ns_run([PYTHON, os.path.join(HERE, "xferworld.py"), str(cases_file), str(world),
                ",".join(need)], net=True, timeout=timeout)
    if r.returncode != 0:
        raise AssertionError(r.stderr.decode(errors="replace")[-6000:])
    return json.loads(r.stdout)


def out_bytes(result):
    return None if result["out"] is None else base64.b64decode(result["out"])


def b64(data):
    return base64.b64encode(data).decode()


def check_case(r, rc, want, err):
    """Exit status, a part of standard error, and the local file: WANT is its
    bytes, None (no file, or an empty one), ... (anything) or ("gzip", bytes).
    A success says nothing on standard error.  Returns the file's bytes."""
    detail = f"rc={r['rc']} stdout={r['stdout']!r} stderr={r['stderr'][-600:]!r}"
    assert r["rc"] == rc, detail
    assert err in r["stderr"], detail
    got = out_bytes(r)
    if want is None:
        assert got is None or got == b"", detail
    elif isinstance(want, tuple):
        assert got is not None and gzip.decompress(got) == want[1], detail
    elif want is not ...:
        assert got == want, detail
    if rc == 0:
        assert r["stderr"] == "", detail
    return got
