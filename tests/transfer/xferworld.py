"""The transfer clients' world, run inside private network, mount and pid
namespaces made by the test (see run_world): loopback only, a private /var,
a DNS server for fw.test, lighttpd (plain, TLS with a throwaway CA, Basic and
Digest, redirects, ranges, an upload CGI), pyftpdlib, and the hostile HTTP and
FTP peers of hostile.py.  It runs the cases given as JSON on the command line
(a file) and prints one JSON object with every result.

A case: {"id", "applet", "args", "stdin"?, "env"?, "out"?, "ipv6_switch"?,
"setup"?: shell text run before the case}.  Its result: rc, stdout, stderr
(texts), secs, out (base64 of the local file, or null), and the requests the
hostile peers saw.
"""
import base64
import json
import os
import shlex
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import hostile  # noqa: E402

PYTHON = "/usr/bin/python3"


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, timeout=60, **kw)


def wait_port(host, port, timeout=20):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s = socket.socket(fam, socket.SOCK_STREAM)
        s.settimeout(0.5)
        try:
            s.connect((host, port))
            s.close()
            return
        except OSError:
            time.sleep(0.05)
        finally:
            s.close()
    raise RuntimeError(f"no server on {host}:{port}")


def make_pki(t):
    """A CA, a server certificate for localhost and 127.0.0.1, one for another
    name, and one from a CA nobody trusts."""
    ext = os.path.join(t, "ext.cnf")
    with open(ext, "w") as f:
        f.write("[good]\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "[other]\nsubjectAltName=DNS:other.test\n")
    for ca in ("ca", "rogue"):
        sh(f"openssl req -x509 -newkey rsa:2048 -nodes -keyout {t}/{ca}.key -out {t}/{ca}.pem "
           f"-days 2 -subj /CN={ca}-test-ca")
    for name, ca, section in (("good", "ca", "good"), ("other", "ca", "other"),
                              ("untrusted", "rogue", "good")):
        sh(f"openssl req -newkey rsa:2048 -nodes -keyout {t}/{name}.key -out {t}/{name}.csr "
           f"-subj /CN={name}")
        sh(f"openssl x509 -req -in {t}/{name}.csr -CA {t}/{ca}.pem -CAkey {t}/{ca}.key "
           f"-CAcreateserial -out {t}/{name}.crt -days 2 -extfile {ext} -extensions {section}")
        with open(f"{t}/{name}.pem", "w") as out:
            out.write(open(f"{t}/{name}.crt").read() + open(f"{t}/{name}.key").read())


UPLOAD_CGI = r'''#!/usr/bin/python3
import email.parser, os, sys
n = int(os.environ.get("CONTENT_LENGTH", "0"))
data = sys.stdin.buffer.read(n)
msg = email.parser.BytesParser().parsebytes(
    b"Content-Type: " + os.environ["CONTENT_TYPE"].encode() + b"\r\n\r\n" + data)
part = msg.get_payload()[0]
with open(os.environ["OB_UPLOAD_DIR"] + "/" + part.get_filename(), "wb") as f:
    f.write(part.get_payload(decode=True))
with open(os.environ["OB_UPLOAD_DIR"] + "/content-length", "w") as f:
    f.write(str(n))
sys.stdout.write("Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nstored\n")
'''


def start_lighttpd(t, doc):
    os.makedirs(f"{doc}/cgi-bin", exist_ok=True)
    os.makedirs(f"{doc}/digest", exist_ok=True)
    os.makedirs(f"{doc}/basic", exist_ok=True)
    os.makedirs(f"{t}/uploads", exist_ok=True)
    with open(f"{doc}/cgi-bin/up.py", "w") as f:
        f.write(UPLOAD_CGI)
    os.chmod(f"{doc}/cgi-bin/up.py", 0o755)
    # output without a length
    with open(f"{doc}/cgi-bin/gen.py", "w") as f:
        f.write("#!/usr/bin/python3\nimport sys\n"
                "sys.stdout.buffer.write(b'Status: 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\n')\n"
                "sys.stdout.buffer.flush()\n"
                "for i in range(50):\n"
                "    sys.stdout.buffer.write(b'%04d' % i * 100)\n"
                "    sys.stdout.buffer.flush()\n")
    os.chmod(f"{doc}/cgi-bin/gen.py", 0o755)
    import hashlib
    ha1 = hashlib.md5(b"a:gw:b").hexdigest()
    with open(f"{t}/htdigest", "w") as f:
        f.write(f"a:gw:{ha1}\n")
    conf = f"""
server.document-root = "{doc}"
server.bind = "127.0.0.1"
server.port = 8080
server.errorlog = "{t}/lighttpd.err"
server.upload-dirs = ("{t}")
server.modules = ("mod_access", "mod_auth", "mod_authn_file", "mod_redirect", "mod_cgi",
                  "mod_openssl", "mod_setenv", "mod_accesslog")
accesslog.filename = "{t}/access.log"
accesslog.format = "%h %V %r %>s"
mimetype.assign = ("" => "application/octet-stream")
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "{t}/htdigest"
auth.require = ("/digest/" => ("method" => "digest", "realm" => "gw", "require" => "valid-user"),
                "/basic/" => ("method" => "basic", "realm" => "gw", "require" => "valid-user"))
url.redirect = ("^/old$" => "/f.bin", "^/basic/away$" => "http://127.0.0.2:8080/f.bin")
cgi.assign = (".py" => "")
setenv.add-environment = ("OB_UPLOAD_DIR" => "{t}/uploads")
$SERVER["socket"] == "127.0.0.2:8080" {{ }}
$SERVER["socket"] == "127.0.0.1:8443" {{ ssl.engine = "enable" ssl.pemfile = "{t}/good.pem" }}
$SERVER["socket"] == "127.0.0.1:8444" {{ ssl.engine = "enable" ssl.pemfile = "{t}/other.pem" }}
$SERVER["socket"] == "127.0.0.1:8445" {{ ssl.engine = "enable" ssl.pemfile = "{t}/untrusted.pem" }}
"""
    with open(f"{t}/lighttpd.conf", "w") as f:
        f.write(conf)
    p = subprocess.Popen(["lighttpd", "-D", "-f", f"{t}/lighttpd.conf"],
                         stdout=subprocess.DEVNULL, stderr=open(f"{t}/lighttpd.out", "w"))
    for port in (8080, 8443):
        wait_port("127.0.0.1", port)
    return p


FTPD = r'''
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
root, log = sys.argv[1], sys.argv[2]
a = DummyAuthorizer()
a.add_user("u", "pw", root, perm="elradfmwMT")
a.add_anonymous(root, perm="elradfmwMT")
h = FTPHandler
h.authorizer = a
h.passive_ports = range(30000, 30100)
import logging
logging.basicConfig(filename=log, level=logging.INFO)
FTPServer(("::", 2121), h).serve_forever()
'''


def start_ftpd(t, root):
    with open(f"{t}/ftpd.py", "w") as f:
        f.write(FTPD)
    p = subprocess.Popen([PYTHON, f"{t}/ftpd.py", root, f"{t}/ftpd.log"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port("127.0.0.1", 2121)
    return p


def start_vsftpd(t, root):
    os.makedirs(f"{t}/vsftpd-empty", exist_ok=True)
    with open(f"{t}/vsftpd.conf", "w") as f:
        f.write(f"""listen=YES
listen_address=127.0.0.1
listen_port=2124
anonymous_enable=YES
anon_root={root}
no_anon_password=YES
local_enable=NO
write_enable=NO
secure_chroot_dir={t}/vsftpd-empty
seccomp_sandbox=NO
background=NO
xferlog_enable=YES
xferlog_std_format=NO
log_ftp_protocol=YES
vsftpd_log_file={t}/vsftpd.log
""")
    p = subprocess.Popen(["vsftpd", f"{t}/vsftpd.conf"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    wait_port("127.0.0.1", 2124)
    return p


def start_dns(t):
    p = subprocess.Popen(
        ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--user=root",
         f"--pid-file={t}/dnsmasq.pid", "--no-resolv", "--no-hosts",
         "--listen-address=127.0.0.1", "--listen-address=::1", "--bind-interfaces",
         "--host-record=fw.test,127.0.0.1,::1", "--host-record=localhost,127.0.0.1",
         "--log-queries", f"--log-facility={t}/dns.log"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        r = subprocess.run(["ss", "-Hlun"], capture_output=True, text=True)
        if "127.0.0.1:53 " in r.stdout and "[::1]:53 " in r.stdout:
            return p
        time.sleep(0.05)
    raise RuntimeError("dnsmasq did not come up")


def run_case(case, t, emu, omnibin):
    cwd = os.path.join(t, "cases", case["id"])
    os.makedirs(cwd, exist_ok=True)
    if case.get("ipv6_switch") is not None:
        os.makedirs("/var/dns", exist_ok=True)
        with open("/var/dns/ipv6", "w") as f:
            f.write(case["ipv6_switch"] + "\n")
    elif os.path.exists("/var/dns/ipv6"):
        os.unlink("/var/dns/ipv6")
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    env.update({k: v.replace("@T@", t) for k, v in case.get("env", {}).items()})
    if case.get("setup"):
        subprocess.run(["bash", "-c", case["setup"].replace("@T@", t)], cwd=cwd, env=env,
                       check=True, timeout=60)
    args = [a.replace("@T@", t) for a in case["args"]]
    if emu:
        cmd = emu + ["-0", case["applet"], omnibin] + args
    else:
        cmd = [PYTHON, "-c", "import os,sys; os.execv(sys.argv[1], sys.argv[2:])", omnibin,
               case["applet"]] + args
    stdin = case.get("stdin")
    if stdin is not None:
        stdin = base64.b64decode(stdin)
    hostile.reset_log()
    t0 = time.monotonic()
    if case.get("pty"):
        import pty
        master, slave = pty.openpty()
        p = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        err = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            err += chunk
        outdata = p.stdout.read()
        p.wait(timeout=60)
        os.close(master)
        r = subprocess.CompletedProcess(cmd, p.returncode, outdata, err)
    else:
        p = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        cmdline = None
        if case.get("probe_cmdline"):
            # what a process listing shows while the run waits
            time.sleep(case["probe_cmdline"])
            with open(f"/proc/{p.pid}/cmdline", "rb") as f:
                cmdline = f.read().decode(errors="replace")
        outdata, err = p.communicate(input=stdin, timeout=case.get("timeout", 60))
        r = subprocess.CompletedProcess(cmd, p.returncode, outdata, err)
        r.cmdline = cmdline
    secs = time.monotonic() - t0
    out = None
    if case.get("out"):
        path = os.path.join(cwd, case["out"].replace("@T@", t))
        if os.path.exists(path):
            with open(path, "rb") as f:
                out = base64.b64encode(f.read()).decode()
    time.sleep(case.get("settle", 0))
    return {"rc": r.returncode, "stdout": r.stdout.decode(errors="replace"),
            "stderr": r.stderr.decode(errors="replace"), "secs": secs, "out": out,
            "seen": hostile.log_snapshot(), "cmdline": getattr(r, "cmdline", None)}


def main():
    cases_file, t, need = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
    emu = shlex.split(os.environ.get("OB_EMU", ""))
    omnibin = os.environ["OMNIBIN"]
    with open(cases_file) as f:
        cases = json.load(f)
    sh("ip link set lo up")
    # a private /var over the machine's (whose files, such as the target's
    # libraries in /var/cache, stay visible)
    sh(f"mkdir -p {t}/var/upper {t}/var/work {t}/doc {t}/ftp")
    if subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                       f"lowerdir=/var,upperdir={t}/var/upper,workdir={t}/var/work", "/var"],
                      capture_output=True).returncode != 0:
        sh("mount -t tmpfs obvar /var")
    sh("mkdir -p /var/dns")
    with open(os.path.join(HERE, "fixtures.json")) as f:
        fixtures = json.load(f)
    # the served files: deterministic bytes of the sizes the cases use
    for name, size in fixtures["files"].items():
        for d in ("doc", "ftp"):
            path = os.path.join(t, d, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(hostile.pattern(size, name))
    procs = []
    try:
        if "tls" in need or "lighttpd" in need:
            make_pki(t)
        if "lighttpd" in need:
            procs.append(start_lighttpd(t, f"{t}/doc"))
        if "ftpd" in need:
            procs.append(start_ftpd(t, f"{t}/ftp"))
        if "vsftpd" in need:
            procs.append(start_vsftpd(t, f"{t}/ftp"))
        if "dns" in need:
            procs.append(start_dns(t))
        if "hostile" in need:
            threading.Thread(target=hostile.serve_http, args=(("127.0.0.1", 9000),),
                             daemon=True).start()
            threading.Thread(target=hostile.serve_http, args=(("127.0.0.3", 9000),),
                             daemon=True).start()
            threading.Thread(target=hostile.serve_http, args=(("::1", 9000),),
                             daemon=True).start()
            threading.Thread(target=hostile.serve_ftp, args=(("127.0.0.1", 2122),),
                             daemon=True).start()
            threading.Thread(target=hostile.serve_silent, args=(("127.0.0.1", 2123),),
                             daemon=True).start()
            if os.path.exists(f"{t}/good.pem"):
                threading.Thread(target=hostile.serve_tls,
                                 args=(("127.0.0.1", 9443), f"{t}/good.pem"),
                                 daemon=True).start()
                wait_port("127.0.0.1", 9443)
            wait_port("127.0.0.1", 9000)
            wait_port("127.0.0.1", 2122)
        results = {}
        for case in cases:
            results[case["id"]] = run_case(case, t, emu, omnibin)
        logs = {}
        for name in ("ftpd.log", "dns.log", "access.log", "lighttpd.err", "vsftpd.log"):
            p = os.path.join(t, name)
            if os.path.exists(p):
                logs[name] = open(p, errors="replace").read()[-20000:]
        uploads = {}
        if os.path.isdir(f"{t}/uploads"):
            for n in os.listdir(f"{t}/uploads"):
                uploads[n] = base64.b64encode(open(f"{t}/uploads/{n}", "rb").read()).decode()
        ftproot = {}
        for n in os.listdir(f"{t}/ftp/up"):
            ftproot[n] = base64.b64encode(open(f"{t}/ftp/up/{n}", "rb").read()).decode()
        print(json.dumps({"results": results, "logs": logs, "uploads": uploads,
                          "ftp_up": ftproot}))
    finally:
        for p in procs:
            p.kill()
            p.wait(timeout=10)


if __name__ == "__main__":
    main()
