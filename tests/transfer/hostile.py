"""Scripted HTTP and FTP peers for the transfer clients: bad lengths and
chunks, floods, stalls, redirects, challenges (with a Digest verifier written
from RFC 7616's formulas), and FTP servers that lie or block.  They record
what they were sent, so tests can check the exact request bytes."""
import hashlib
import re
import socket
import threading
import time

_log = []
_lock = threading.Lock()


def reset_log():
    with _lock:
        _log.clear()


def log_snapshot():
    with _lock:
        return list(_log)


def record(kind, data):
    with _lock:
        _log.append({"kind": kind, "data": data})


def pattern(size, name=""):
    """SIZE deterministic, not repeating-looking bytes."""
    out = bytearray()
    seed = hashlib.sha256(name.encode()).digest()
    i = 0
    while len(out) < size:
        out += hashlib.sha256(seed + i.to_bytes(8, "big")).digest()
        i += 1
    return bytes(out[:size])


BODY = pattern(3000, "hostile")


def md5(s):
    return hashlib.md5(s.encode()).hexdigest()


def parse_auth(value):
    scheme, _, rest = value.partition(" ")
    fields = {}
    for k, quoted, bare in re.findall(r'(\w+)=(?:"((?:[^"\\]|\\.)*)"|([^,\s]*))', rest):
        fields.setdefault(k, re.sub(r"\\(.)", r"\1", quoted) if quoted else bare)
    return scheme, fields


def digest_ok(value, method, user="a", password="b", realm="gw", nonce="n0nce",
              body=b""):
    """RFC 7616 section 3.4: the response the client must send."""
    scheme, f = parse_auth(value)
    if scheme != "Digest" or f.get("username") != user or f.get("nonce") != nonce:
        return False
    alg = f.get("algorithm", "MD5")
    ha1 = md5(f"{user}:{realm}:{password}")
    if alg.lower() == "md5-sess":
        ha1 = md5(f"{ha1}:{nonce}:{f['cnonce']}")
    qop = f.get("qop")
    if qop is not None and qop not in ("auth", "auth-int"):
        return False  # one of the offered tokens, never the list
    if f.get("nc") is not None and re.fullmatch(r"[0-9a-f]{8}", f["nc"]) is None:
        return False
    a2 = f"{method}:{f['uri']}"
    if qop == "auth-int":
        a2 += ":" + hashlib.md5(body).hexdigest()
    ha2 = md5(a2)
    if qop:
        want = md5(f"{ha1}:{nonce}:{f['nc']}:{f['cnonce']}:{qop}:{ha2}")
    else:
        want = md5(f"{ha1}:{nonce}:{ha2}")
    return f.get("response") == want


def read_request(conn):
    data = b""
    conn.settimeout(10)
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    headers = {}
    lines = head.decode(errors="replace").split("\r\n")
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), v.strip())
    n = int(headers.get("content-length", "0") or 0)
    while len(rest) < n:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return lines[0] if lines else "", head + b"\r\n\r\n", headers, rest


def respond(conn, status, headers=(), body=b""):
    head = f"HTTP/1.1 {status}\r\n" + "".join(f"{h}\r\n" for h in headers) + "\r\n"
    conn.sendall(head.encode() + body)


CHALLENGE_BASIC = 'WWW-Authenticate: Basic realm="gw"'


def handle_http(conn, addr, local):
    reqline, raw, h, body = read_request(conn)
    parts = reqline.split(" ")
    path = parts[1] if len(parts) > 1 else ""
    method = parts[0] if parts else ""
    record("http", {"host": local, "request": raw.decode(errors="replace"),
                    "body_len": len(body)})
    auth = h.get("authorization", "")
    if path == "/short":
        respond(conn, "200 OK", ["Content-Length: 1000"], BODY[:500])
    elif path == "/longer":
        respond(conn, "200 OK", ["Content-Length: 10"], BODY[:20])
    elif path == "/endless":
        respond(conn, "200 OK")
        try:
            while True:
                conn.sendall(BODY)
        except OSError:
            pass
    elif path in ("/chunk-zz", "/chunk-ovf", "/chunked", "/chunk-noend", "/chunk-lie"):
        respond(conn, "200 OK", ["Transfer-Encoding: chunked"])
        if path == "/chunk-zz":
            conn.sendall(b"zz\r\nxx\r\n0\r\n\r\n")
        elif path == "/chunk-ovf":
            conn.sendall(b"ffffffffffffffff\r\nxx\r\n0\r\n\r\n")
        elif path == "/chunked":
            conn.sendall(b"400;ext=1\r\n" + BODY[:1024] + b"\r\n7\r\n" + BODY[1024:1031] +
                         b"\r\n0\r\n\r\n")
        elif path == "/chunk-noend":
            conn.sendall(b"10\r\n" + BODY[:16] + b"\r\n")
        else:  # more data than the chunk size says
            conn.sendall(b"4\r\n" + BODY[:16] + b"\r\n0\r\n\r\n")
    elif path == "/slow":
        respond(conn, "200 OK", ["Content-Length: 3000"])
        for i in range(10):
            conn.sendall(BODY[i * 300:(i + 1) * 300])
            time.sleep(0.1)
    elif path == "/loc200":
        respond(conn, "200 OK", ["Location: /elsewhere", "Content-Length: 100"], BODY[:100])
    elif path == "/silent":
        time.sleep(40)
    elif path == "/hugeheader":
        conn.sendall(b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * (1 << 20) +
                     b"\r\nContent-Length: 100\r\n\r\n" + BODY[:100])
    elif path == "/loop":
        respond(conn, "302 Found", ["Location: /loop", "Content-Length: 0"])
    elif path == "/rel":
        respond(conn, "302 Found", ["Location: /target?x=1#frag", "Content-Length: 0"])
    elif path == "/noslash":
        respond(conn, "301 Moved", ["Location: http://127.0.0.1:9000", "Content-Length: 0"])
    elif path in ("/target?x=1", "/", "/capture", "/elsewhere"):
        respond(conn, "200 OK", ["Content-Length: 100"], BODY[:100])
    elif path == "/toport":
        respond(conn, "302 Found", ["Location: http://127.0.0.1:8080/f.bin"])
    elif path == "/tohttps":
        respond(conn, "302 Found", ["Location: https://localhost:8443/f.bin"])
    elif path == "/basic-away":
        if auth == "Basic YTpi":
            respond(conn, "302 Found", ["Location: http://127.0.0.3:9000/capture"])
        else:
            respond(conn, "401 Unauthorized", [CHALLENGE_BASIC, "Content-Length: 0"])
    elif path in ("/multi", "/md5sess", "/authint", "/qoplist", "/upload-digest"):
        ok = auth and digest_ok(auth, method, body=body)
        if ok:
            respond(conn, "200 OK", ["Content-Length: 100"], BODY[:100])
        else:
            if path == "/multi":
                ch = ['WWW-Authenticate: Negotiate',
                      'WWW-Authenticate: Digest realm="gw", nonce="n0nce", algorithm=SHA-256, '
                      'qop="auth"',
                      'WWW-Authenticate: Digest realm="gw", nonce="n0nce", algorithm=MD5, '
                      'qop="auth"',
                      CHALLENGE_BASIC]
            elif path == "/md5sess":
                ch = ['WWW-Authenticate: Digest realm="gw", nonce="n0nce", '
                      'algorithm=MD5-sess, qop="auth", opaque="op"']
            elif path == "/authint":
                ch = ['WWW-Authenticate: Digest realm="gw", nonce="n0nce", qop="auth-int"']
            elif path == "/upload-digest":
                ch = ['WWW-Authenticate: Digest realm="gw", nonce="n0nce", qop="auth-int"']
            else:
                ch = ['WWW-Authenticate: Digest realm="gw", nonce="n0nce", qop="auth,auth-int"']
            respond(conn, "401 Unauthorized", ch + ["Content-Length: 0"])
    elif path == "/whole":
        # ignores any Range
        respond(conn, "200 OK", ["Content-Length: 3000"], BODY)
    elif path == "/whole-nolen":
        respond(conn, "200 OK", [], BODY)
    elif path == "/toolong":
        respond(conn, "200 OK", ["Content-Length: 2000"], BODY[:2000])
    elif path == "/unrequested206":
        respond(conn, "206 Partial Content", ["Content-Length: 10"], BODY[:10])
    elif path == "/teapot":
        respond(conn, "418 I'm a teapot\x1b[31m", ["Content-Length: 0"])
    elif path == "/badheader":
        respond(conn, "200 OK", ["X_Bad: 1", "Content-Length: 0"])
    elif path == "/gzipenc":
        respond(conn, "200 OK", ["Transfer-Encoding: gzip\x1b", "Content-Length: 0"])
    elif path == "/upload-redirect":
        respond(conn, "302 Found", ["Location: /upload-capture", "Content-Length: 0"])
    elif path == "/upload-206":
        respond(conn, "206 Partial Content", ["Content-Length: 0"])
    elif path == "/upload-capture":
        record("upload", {"body": body.hex()})
        respond(conn, "200 OK", ["Content-Length: 0"])
    else:
        respond(conn, "404 Not Found", ["Content-Length: 0"])


def _serve(addr, handler):
    fam = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
    srv = socket.socket(fam, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(addr)
    srv.listen(64)
    while True:
        conn, peer = srv.accept()

        def run(c=conn, p=peer):
            try:
                handler(c, p, addr[0])
            except OSError:
                pass
            finally:
                c.close()
        threading.Thread(target=run, daemon=True).start()


def serve_http(addr):
    _serve(addr, handle_http)


def serve_tls(addr, pem):
    """The HTTP peer behind TLS.  Python closes without close_notify, so a body
    that ends by closing is cut short as far as the client can tell."""
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pem)

    def handler(conn, peer, local):
        try:
            s = ctx.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            return
        handle_http(s, peer, local)
    _serve(addr, handler)


def serve_silent(addr):
    _serve(addr, lambda c, p, l: time.sleep(40))


# ---------------------------------------------------------------- FTP

class FtpPeer:
    def __init__(self, conn):
        self.c = conn
        self.f = conn.makefile("rb")
        self.data_srv = None

    def send(self, text):
        self.c.sendall(text.encode() + b"\r\n")

    def cmd(self):
        line = self.f.readline()
        if not line:
            raise OSError("closed")
        text = line.decode(errors="replace").rstrip("\r\n")
        record("ftp", text)
        verb, _, arg = text.partition(" ")
        return verb.upper(), arg

    def passive(self, port=0):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(1)
        self.data_srv = s
        return s.getsockname()[1]


def handle_ftp(conn, addr, local):
    p = FtpPeer(conn)
    p.send("220-" + "x" * 600)
    p.send("220-" + "y" * 590 + "230 fake")
    p.send("220 ready")
    user = ""
    rest = 0
    while True:
        verb, arg = p.cmd()
        if verb == "USER":
            user = arg
            p.send("331 password please")
        elif verb == "PASS":
            p.send("530 Login incorrect." if user == "pass530" else "230 logged in")
        elif verb == "TYPE":
            p.send("200 ok")
        elif verb == "CWD":
            p.send("550 no such directory" if user == "cwd550" else "250 ok")
        elif verb == "PASV":
            if user == "pasvlie":
                p.passive(1025)
                p.send("227 Entering Passive Mode (10,9,8,7,4,1).")
            else:
                port = p.passive()
                p.send(f"227 Entering Passive Mode (127,0,0,1,{port >> 8},{port & 255})")
        elif verb == "SIZE":
            if user == "size6":
                p.send("213 6")
            elif user == "blocker":
                p.send("213 200000000")
            else:
                p.send(f"213 {len(BODY)}")
        elif verb == "REST":
            rest = int(arg)
            p.send("350 ok")
        elif verb == "RETR":
            p.send("150 here it comes")
            d, _ = p.data_srv.accept()
            if user == "blocker":
                # writes 200 MB without reading the control connection
                try:
                    chunk = BODY * 100
                    for _ in range(200000000 // len(chunk)):
                        d.sendall(chunk)
                except OSError:
                    pass
                d.close()
                p.send("426 aborted")
                verb, arg = p.cmd()
                p.send("226 abort ok")
            else:
                d.sendall(BODY[rest:rest + 100] if user == "short" else BODY[rest:])
                d.close()
                p.send("226 done")
        elif verb == "ABOR":
            p.send("225 nothing to abort")
        elif verb == "QUIT":
            p.send("221 bye")
            return
        else:
            p.send("502 no")


def serve_ftp(addr):
    _serve(addr, handle_ftp)
