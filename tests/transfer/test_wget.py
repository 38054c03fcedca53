"""wget against real and hostile peers in a private world: lighttpd (plain,
TLS with a throwaway CA, Basic and Digest, redirects, ranges, an upload CGI),
dnsmasq, and the scripted servers of hostile.py.  Every case checks the exit
status the management software reads, and byte-exact files after success."""
import pytest

from xfer import b64, check_case, out_bytes, run_world, served
import hostile

BODY = hostile.BODY
F = served("f.bin")
H = ["127.0.0.1", "-P", "9000"]  # the hostile HTTP peer
L = ["127.0.0.1", "-P", "8080"]  # lighttpd
CA = {"SSL_CERT_FILE": "@T@/ca.pem"}
CGI_BODY = b"".join(b"%04d" % i * 100 for i in range(50))


def get(path, *extra, host=H):
    return ["-g", "-r", path, "-l", "o", *extra, *host]


# id: (args, env, rc, expected file (bytes, None: must not exist, ...: any), stderr part)
CASES = {
    # plain downloads, ranges, gzip
    "plain": (get("/f.bin", host=L), {}, 0, F, ""),
    "range_206": (get("/f.bin", "-b", "1000", "-e", "4096", host=L), {}, 0, F[1000:5096], ""),
    "range_open_end": (get("/f.bin", "-b", "199990", host=L), {}, 0, F[199990:], ""),
    "range_ignored": (get("/whole", "-b", "100", "-e", "50"), {}, 0, BODY[100:150], ""),
    "suffix_ignored": (get("/whole", "-e", "50"), {}, 0, BODY[-50:], ""),
    "suffix_ignored_no_length": (get("/whole-nolen", "-e", "50"), {}, 242, ..., ""),
    "redirect_old": (get("/old", host=L), {}, 0, F, ""),
    "not_found": (get("/nope", host=L), {}, 242, None, "wget: 404 error"),
    "max_below_length": (get("/f.bin", "-m", "199999", host=L), {}, 242, None,
                         "wget: file too large"),
    "max_at_length": (get("/f.bin", "-m", "200000", host=L), {}, 0, F, ""),
    # no length: lighttpd ends the body by closing (with close_notify over TLS)
    "close_delimited": (get("/cgi-bin/gen.py", host=L), {}, 0, CGI_BODY, ""),
    "close_delimited_tls": (get("/cgi-bin/gen.py", "-a", "1", "localhost", "-P", "8443",
                                host=[]), CA, 0, CGI_BODY, ""),
    # hostile bodies
    "short_body": (get("/short"), {}, 243, ..., "wget: read error"),
    "longer_body": (get("/longer"), {}, 0, BODY[:10], ""),
    "endless_over_max": (get("/endless", "-m", "1000000"), {}, 242, ..., "file too large"),
    "chunk_zz": (get("/chunk-zz"), {}, 243, ..., "bad chunk size"),
    "chunk_overflow": (get("/chunk-ovf"), {}, 243, ..., "bad chunk size"),
    "chunked": (get("/chunked"), {}, 0, BODY[:1031], ""),
    "chunk_no_end": (get("/chunk-noend"), {}, 243, ..., "read error"),
    "chunk_lies": (get("/chunk-lie"), {}, 243, ..., "bad chunk size"),
    "location_in_200": (get("/loc200"), {}, 0, BODY[:100], ""),
    "megabyte_header": (get("/hugeheader"), {}, 0, BODY[:100], ""),
    "redirect_loop": (get("/loop"), {}, 243, None, "wget: too many redirections"),
    "redirect_relative": (get("/rel"), {}, 0, BODY[:100], ""),
    "redirect_no_path": (get("/noslash"), {}, 0, BODY[:100], ""),
    "redirect_port": (get("/toport"), {}, 0, F, ""),
    "redirect_to_https": (get("/tohttps"), CA, 0, F, ""),
    "unrequested_206": (get("/unrequested206"), {}, 242, None, "wget: 404 error"),
    "odd_status": (get("/teapot"), {}, 243, None,
                   "wget: server returned error: HTTP/1.1 418 I'm a teapot\n"),
    "bad_header": (get("/badheader"), {}, 243, None, "wget: bad header line: x_Bad: 1\n"),
    "other_encoding": (get("/gzipenc"), {}, 243, None,
                       "wget: server wants to do gzip transfer encoding\n"),
    # authentication
    "basic": (get("/basic/f", "-u", "a", "-p", "b", host=L), {}, 0, served("basic/f"), ""),
    "basic_wrong": (get("/basic/f", "-u", "a", "-p", "x", host=L), {}, 244, None,
                    "wget: auth error"),
    "basic_no_credentials": (get("/basic/f", host=L), {}, 244, None, "wget: auth error"),
    "digest": (get("/digest/f", "-u", "a", "-p", "b", host=L), {}, 0, served("digest/f"), ""),
    "digest_wrong": (get("/digest/f", "-u", "a", "-p", "x", host=L), {}, 244, None,
                     "wget: auth error"),
    "digest_several_challenges": (get("/multi", "-u", "a", "-p", "b"), {}, 0, BODY[:100], ""),
    "digest_md5_sess": (get("/md5sess", "-u", "a", "-p", "b"), {}, 0, BODY[:100], ""),
    "digest_auth_int": (get("/authint", "-u", "a", "-p", "b"), {}, 0, BODY[:100], ""),
    "digest_qop_list": (get("/qoplist", "-u", "a", "-p", "b"), {}, 0, BODY[:100], ""),
    "credentials_stay_home": (get("/basic-away", "-u", "a", "-p", "b"), {}, 0, BODY[:100], ""),
    # TLS
    "tls": (get("/f.bin", "-a", "1", "localhost", "-P", "8443", host=[]), CA, 0, F, ""),
    "tls_ip_san": (get("/f.bin", "-a", "3", "127.0.0.1", "-P", "8443", host=[]), CA, 0, F, ""),
    "tls_connect_address": (get("/f.bin", "-a", "1", "-A", "127.0.0.1", "localhost", "-P",
                                "8443", host=[]), CA, 0, F, ""),
    "tls_range_gzip": (get("/f.bin", "-a", "1", "-c", "-b", "1000", "-e", "4096", "localhost",
                           "-P", "8443", host=[]), CA, 0, ("gzip", F[1000:5096]), ""),
    "tls_wrong_name": (get("/f.bin", "-a", "1", "localhost", "-P", "8444", host=[]), CA, 243,
                       None, "wget: ssl connect"),
    "tls_untrusted": (get("/f.bin", "-a", "1", "localhost", "-P", "8445", host=[]), CA, 243,
                      None, "wget: ssl connect"),
    "tls_system_store_only": (get("/f.bin", "-a", "1", "localhost", "-P", "8443", host=[]),
                              {}, 243, None, "wget: ssl connect"),
    "tls_plain_peer": (get("/f.bin", "-a", "1", "127.0.0.1", "-P", "8080", host=[]), CA, 243,
                       None, "wget: ssl connect"),
    # the scripted peer behind TLS (it never sends close_notify)
    "tls_cut_by_close": (get("/whole-nolen", "-a", "1", "localhost", "-P", "9443", host=[]),
                         CA, 243, ..., "wget: read error"),
    "tls_with_length": (get("/whole", "-a", "1", "localhost", "-P", "9443", host=[]), CA, 0,
                        BODY, ""),
    "tls_chunked": (get("/chunked", "-a", "1", "localhost", "-P", "9443", host=[]), CA, 243,
                    ..., "wget: https not supported"),
    # gzip output
    "gzip": (get("/f.bin", "-c", host=L), {}, 0, ("gzip", F), ""),
    # command line
    "injected_path": (get("/a\r\nX-Injected: 1"), {}, 243, None, "Usage: wget"),
    "injected_user": (get("/capture", "-u", "a\nb", "-p", "b"), {}, 243, None, "Usage: wget"),
    "bad_start": (get("/capture", "-b", "1x"), {}, 243, None, "Usage: wget"),
    "zero_length": (get("/capture", "-e", "0"), {}, 243, None, "Usage: wget"),
    "no_local": (["-g", "-r", "/f", *H], {}, 243, None, "Usage: wget"),
    "no_direction": (["-l", "o", "-r", "/f", *H], {}, 243, None, "Usage: wget"),
    "unresolved": (get("/capture", host=["nosuch.test", "-P", "9000"]), {}, 241, None, ""),
    "refused": (get("/capture", host=["127.0.0.1", "-P", "9999"]), {}, 241, None,
                "wget: cannot connect to remote host"),
}

# id: (args, exact request head the hostile peer must see)
REQUESTS = {
    "req_default": (get("/capture"),
                    "GET /capture HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nUser-Agent: Wget\r\n"
                    "Connection: close\r\n\r\n"),
    "req_host_range": (get("/capture", "-D", "gw.example", "-b", "5", "-e", "10"),
                       "GET /capture HTTP/1.1\r\nHost: gw.example\r\nUser-Agent: Wget\r\n"
                       "Range: bytes=5-14\r\nConnection: close\r\n\r\n"),
    "req_ipv6_open_range": (get("/capture", "-b", "7", host=["::1", "-P", "9000"]),
                            "GET /capture HTTP/1.1\r\nHost: [::1]:9000\r\nUser-Agent: Wget\r\n"
                            "Range: bytes=7-\r\nConnection: close\r\n\r\n"),
    "req_suffix": (get("/capture", "-e", "5"),
                   "GET /capture HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nUser-Agent: Wget\r\n"
                   "Range: bytes=-5\r\nConnection: close\r\n\r\n"),
    "req_default_path": (["-g", "-l", "o", *H],
                         "GET / HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nUser-Agent: Wget\r\n"
                         "Connection: close\r\n\r\n"),
}

UPLOADS = {
    "upload": (["-s", "-r", "/cgi-bin/up.py", "-l", "@T@/doc/log.txt", *L], {}, 0),
    "upload_tls": (["-s", "-a", "1", "-r", "/cgi-bin/up.py", "-l", "@T@/doc/f.bin", "localhost",
                    "-P", "8443"], CA, 0),
    "upload_redirect": (["-s", "-r", "/upload-redirect", "-l", "@T@/doc/k", *H], {}, 0),
    "upload_digest_auth_int": (["-s", "-u", "a", "-p", "b", "-r", "/upload-digest", "-l",
                                "@T@/doc/k", *H], {}, 0),
    "upload_answered_206": (["-s", "-r", "/upload-206", "-l", "@T@/doc/k", *H], {}, 0),
    "upload_missing_file": (["-s", "-r", "/upload-capture", "-l", "@T@/nonesuch", *H], {}, 242),
}


def all_cases():
    cases = []
    for cid, (args, env, *_rest) in CASES.items():
        cases.append({"id": cid, "applet": "wget", "args": args, "env": env, "out": "o"})
    for cid, (args, _) in REQUESTS.items():
        cases.append({"id": cid, "applet": "wget", "args": args, "out": "o"})
    for cid, (args, env, _) in UPLOADS.items():
        cases.append({"id": cid, "applet": "wget", "args": args, "env": env})
    cases.append({"id": "dns_ipv6", "applet": "wget", "args": get("/capture", host=[
        "fw.test", "-P", "9000"]), "out": "o"})
    cases.append({"id": "dns_ipv6_off", "applet": "wget", "ipv6_switch": "0",
                  "args": get("/capture", host=["fw.test", "-P", "9000"]), "out": "o"})
    small = "mkdir -p small && mount -t tmpfs -o size=64k obsmall small"
    cases.append({"id": "disk_full", "applet": "wget", "setup": small,
                  "args": ["-g", "-r", "/f.bin", "-l", "small/o", *L]})
    cases.append({"id": "disk_full_gzip", "applet": "wget", "setup": small,
                  "args": ["-g", "-c", "-r", "/f.bin", "-l", "small/o", *L]})
    # a full disk where only the final flush of the gzip output can fail
    full = ("mkdir -p small && mount -t tmpfs -o size=4k obsmall small && "
            "head -c 4096 /dev/zero > small/fill")
    cases.append({"id": "disk_full_gzip_close", "applet": "wget", "setup": full,
                  "args": ["-g", "-c", "-r", "/k", "-l", "small/o", *L]})
    # which run loads OpenSSL (the dynamic loader says what it maps)
    cases.append({"id": "lazy_plain", "applet": "wget", "env": {"LD_DEBUG": "files"},
                  "args": get("/capture")})
    cases.append({"id": "lazy_digest", "applet": "wget", "env": {"LD_DEBUG": "files"},
                  "args": get("/md5sess", "-u", "a", "-p", "b")})
    cases.append({"id": "lazy_tls", "applet": "wget", "env": dict(CA, LD_DEBUG="files"),
                  "args": get("/f.bin", "-a", "1", "localhost", "-P", "8443", host=[])})
    cases.append({"id": "tls_range_in_head", "applet": "wget", "env": CA, "out": "o",
                  "args": get("/whole", "-a", "1", "-b", "5", "-e", "10", "localhost", "-P",
                              "9443", host=[])})
    cases.append({"id": "progress_pty", "applet": "wget", "pty": True, "out": "o",
                  "args": get("/slow")})
    cases.append({"id": "progress_not_a_tty", "applet": "wget", "out": "o",
                  "args": get("/slow")})
    return cases


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    return run_world(tmp_path_factory.mktemp("wget"), all_cases(),
                     ["lighttpd", "tls", "hostile", "dns"])


@pytest.mark.parametrize("cid", CASES)
def test_case(world, cid):
    _, _, rc, want, err = CASES[cid]
    r = world["results"][cid]
    got = check_case(r, rc, want, err)
    if cid == "endless_over_max":
        assert got is not None and len(got) <= 1000000
    if cid not in ("unresolved", "no_local", "no_direction", "injected_path", "injected_user",
                   "bad_start", "zero_length"):
        assert r["stdout"].startswith("The IP is ["), r["stdout"]


def seen_requests(r):
    return [s["data"] for s in r["seen"] if s["kind"] == "http"]


@pytest.mark.parametrize("cid", REQUESTS)
def test_request_bytes(world, cid):
    r = world["results"][cid]
    assert r["rc"] == 0, r["stderr"]
    assert [s["request"] for s in seen_requests(r)] == [REQUESTS[cid][1]]


def test_redirects_send_origin_form_and_drop_credentials(world):
    rel = seen_requests(world["results"]["redirect_relative"])
    assert [s["request"].split("\r\n")[0] for s in rel] == [
        "GET /rel HTTP/1.1", "GET /target?x=1 HTTP/1.1"]
    away = seen_requests(world["results"]["credentials_stay_home"])
    assert [s["host"] for s in away] == ["127.0.0.1", "127.0.0.1", "127.0.0.3"]
    assert "Authorization: Basic YTpi\r\n" in away[1]["request"]
    assert "Authorization" not in away[2]["request"]
    assert "Host: 127.0.0.3:9000\r\n" in away[2]["request"]
    multi = seen_requests(world["results"]["digest_several_challenges"])
    assert len(multi) == 2 and 'algorithm="MD5"' in multi[1]["request"]
    assert 'uri="/multi"' in multi[1]["request"]


def test_text_before_injection_never_reaches_the_peer(world):
    for cid in ("injected_path", "injected_user"):
        assert seen_requests(world["results"][cid]) == []


def test_names_resolve_through_the_gateway_dns(world):
    r = world["results"]
    assert r["dns_ipv6"]["rc"] == 0 and r["dns_ipv6"]["stdout"] == "The IP is [::1]\n"
    assert r["dns_ipv6_off"]["rc"] == 0
    assert r["dns_ipv6_off"]["stdout"] == "The IP is [127.0.0.1]\n"
    assert r["unresolved"]["stdout"] == "Please check your Http URL nosuch.test! \n"
    # literals are never looked up
    assert "query[A] 127.0.0.1" not in world["logs"].get("dns.log", "")
    assert "fw.test" in world["logs"]["dns.log"]


def test_uploads(world):
    r = world["results"]
    for cid, (_, _, rc) in UPLOADS.items():
        assert r[cid]["rc"] == rc, (cid, r[cid]["stderr"])
    assert world["uploads"]["log.txt"] == b64(served("log.txt"))
    assert world["uploads"]["f.bin"] == b64(served("f.bin"))
    # the CGI saw 164 + name + size for the last upload (f.bin over TLS)
    assert world["uploads"]["content-length"] in (b64(b"181"), b64(str(164 + 5 + 200000).encode()))
    posts = seen_requests(r["upload_redirect"])
    assert [p["request"].split("\r\n")[0] for p in posts] == [
        "POST /upload-redirect HTTP/1.1", "POST /upload-capture HTTP/1.1"]
    head = posts[1]["request"]
    assert head.count("Host:") == 1 and head.count("User-Agent:") == 1
    assert "Content-Length: 1165\r\n" in head  # 164 + len("k") + 1000
    up = [s["data"] for s in r["upload_redirect"]["seen"] if s["kind"] == "upload"]
    body = bytes.fromhex(up[0]["body"])
    assert body == (b"--TrevikOmnibinHttpUploader\r\nContent-Disposition: form-data; "
                    b'name="Trevik"; filename="k"\r\nContent-Type: application/octet-stream'
                    b"\r\n\r\n" + served("k") + b"\r\n--TrevikOmnibinHttpUploader--\r\n")
    dig = seen_requests(r["upload_digest_auth_int"])
    assert len(dig) == 2 and 'qop="auth-int"' in dig[1]["request"]
    assert seen_requests(r["upload_missing_file"]) == []


def test_full_disk_is_a_failure(world):
    for cid in ("disk_full", "disk_full_gzip", "disk_full_gzip_close"):
        r = world["results"][cid]
        assert r["rc"] == 243, (cid, r["stderr"])
        assert "write error" in r["stderr"] or "zip write" in r["stderr"]


def test_progress_line_only_on_a_terminal(world):
    tty = world["results"]["progress_pty"]
    plain = world["results"]["progress_not_a_tty"]
    assert tty["rc"] == 0 and plain["rc"] == 0
    assert out_bytes(tty) == BODY and out_bytes(plain) == BODY
    assert plain["stderr"] == ""
    assert "wget: " in tty["stderr"] and " bytes " in tty["stderr"]
    assert "%" in tty["stderr"]
    assert tty["stderr"].endswith("\r\x1b[K")


def test_openssl_is_loaded_only_when_needed(world):
    r = world["results"]
    assert all(r[c]["rc"] == 0 for c in ("lazy_plain", "lazy_digest", "lazy_tls"))
    assert "libcrypto" not in r["lazy_plain"]["stderr"]
    assert "libssl" not in r["lazy_plain"]["stderr"]
    assert "libcrypto" in r["lazy_digest"]["stderr"]
    assert "libssl" not in r["lazy_digest"]["stderr"]
    assert "libssl" in r["lazy_tls"]["stderr"]


def test_range_ending_in_the_bytes_of_the_tls_head(world):
    # kept as the gateway's clients know it: success, reported as "ok"
    r = world["results"]["tls_range_in_head"]
    assert r["rc"] == 0 and r["stderr"] == "wget: ok\n", r
    assert out_bytes(r) == BODY[5:15]
