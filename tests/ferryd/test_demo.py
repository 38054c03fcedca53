"""The demo script starts a daemon that everyday clients can use."""
import os

import pytest

from obharness import ns_run, prog

pytestmark = pytest.mark.native_only


def test_demo_script(tmp_path):
    top = os.environ.get("OB_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
    script = os.path.join(top, "scripts", "demo-ferryd.sh")
    demo = tmp_path / "demo"
    (tmp_path / "up").write_text("uploaded\n")
    r = ns_run(f"""set -e
export FERRYD_DEMO_BINARY={prog('ferryd')} FERRYD_DEMO_DIR={demo}
mount -t tmpfs t /run
{script}
ip netns exec ferryd-demo curl -sS ftp://demo:demo@127.0.0.1/usb1_1/hello.txt
ip netns exec ferryd-demo curl -sS -T {tmp_path}/up ftp://demo:demo@127.0.0.1/usb1_1/
ip netns exec ferryd-demo lftp -u demo,demo -e 'cls -1 /usb1_1; bye' 127.0.0.1
ip netns exec ferryd-demo curl -sS -T {tmp_path}/up ftp://demo:demo@127.0.0.1/elsewhere || echo refused
{script} stop
""", timeout=60, pid=True, mount=True, net=True)
    out = r.stdout.decode()
    assert r.returncode == 0, r.stderr.decode() + out
    assert "lftp -u demo,demo 127.0.0.1" in out
    assert "Hello from the gateway's USB stick." in out
    assert "/usb1_1/up\n" in out  # lftp lists the upload
    assert out.rstrip().endswith("ferryd demo stopped.")
    assert "refused" in out
    assert (demo / "usb" / "up").read_text() == "uploaded\n"
