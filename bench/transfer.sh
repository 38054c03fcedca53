#!/bin/bash
# The transfer clients against curl, in the same run, inside a private network
# namespace (loopback only): a download of SIZE_MB (default 1024) from lighttpd
# over HTTP and over HTTPS, and an FTP fetch from vsftpd; throughput (median of
# RUNS) and peak resident memory; then the start-up of a plain HTTP wget
# (OpenSSL not loaded) against `omnibin sleep 0`; an upload to a CGI against
# curl -F, and gzip output (-c) against gzip -9.
#   bench/transfer.sh [BUILD_DIR]          (as root)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
OB=$(realpath "$BUILD/omnibin/omnibin")
[ -x "$OB" ] || { echo "no $OB: build the release preset first" >&2; exit 1; }
if [ "${OB_BENCH_INNER:-}" != 1 ]; then
    exec env OB_BENCH_INNER=1 unshare --net --mount -- "$0" "$@"
fi
SIZE_MB=${OB_BENCH_SIZE_MB:-1024}
RUNS=${OB_BENCH_RUNS:-3}
work=$(mktemp -d /dev/shm/obbench.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
ip link set lo up
mkdir -p "$work/doc" "$work/ftp" "$work/empty" "$work/run"
chmod 755 "$work"
head -c $((SIZE_MB << 20)) /dev/urandom >"$work/doc/big"
mkdir -p "$work/doc/cgi-bin"
printf 'cat >/dev/null\nprintf "Status: 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n"\n' \
    >"$work/doc/cgi-bin/sink.sh"
ln "$work/doc/big" "$work/ftp/big"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
    -days 2 -subj /CN=bench-ca 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' >"$work/ext"
openssl req -newkey rsa:2048 -nodes -keyout "$work/srv.key" -out "$work/srv.csr" \
    -subj /CN=localhost 2>/dev/null
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -out "$work/srv.crt" -days 2 -extfile "$work/ext" 2>/dev/null
cat "$work/srv.crt" "$work/srv.key" >"$work/srv.pem"
cat >"$work/lighttpd.conf" <<EOF
server.document-root = "$work/doc"
server.bind = "127.0.0.1"
server.port = 8080
server.modules = ("mod_openssl", "mod_cgi")
cgi.assign = (".sh" => "/bin/sh")
server.errorlog = "$work/lighttpd.err"
server.upload-dirs = ("$work")
server.network-backend = "sendfile"
mimetype.assign = ("" => "application/octet-stream")
\$SERVER["socket"] == "127.0.0.1:8443" { ssl.engine = "enable" ssl.pemfile = "$work/srv.pem" }
EOF
lighttpd -D -f "$work/lighttpd.conf" &
pids+=($!)
cat >"$work/vsftpd.conf" <<EOF
listen=YES
listen_address=127.0.0.1
listen_port=2121
anonymous_enable=YES
anon_root=$work/ftp
no_anon_password=YES
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_min_port=30000
pasv_max_port=30100
secure_chroot_dir=$work/empty
seccomp_sandbox=NO
background=NO
EOF
vsftpd "$work/vsftpd.conf" &
pids+=($!)
for port in 8080 8443 2121; do
    for _ in $(seq 200); do
        ss -Hltn | grep -q "127.0.0.1:$port " && break
        sleep 0.05
    done
done

# seconds and peak RSS (KiB) of one run: "secs kib"
measure() {
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" ||
        { echo "failed: $*" >&2; cat "$work/err" >&2; exit 1; }
    cat "$work/time"
}
# median seconds and max RSS over RUNS interleaved runs of two commands
compare() {
    local label=$1 a=$2 b=$3 i
    : >"$work/a"
    : >"$work/b"
    for i in $(seq "$RUNS"); do
        measure bash -c "$a" >>"$work/a"
        cmp -s "$work/out" "$work/doc/big" || { echo "$label: ours wrote a wrong file" >&2; exit 1; }
        rm -f "$work/out"
        measure bash -c "$b" >>"$work/b"
        rm -f "$work/out"
    done
    local as ar bs br
    read -r as ar < <(sort -n "$work/a" | awk '{s[NR]=$1; if ($2>m) m=$2} END {print s[int((NR+1)/2)], m}')
    read -r bs br < <(sort -n "$work/b" | awk '{s[NR]=$1; if ($2>m) m=$2} END {print s[int((NR+1)/2)], m}')
    awk -v l="$label" -v as="$as" -v ar="$ar" -v bs="$bs" -v br="$br" -v mb="$SIZE_MB" 'BEGIN {
        printf "%-22s omnibin %7.0f MiB/s %6d KiB   curl %7.0f MiB/s %6d KiB   throughput %.2f  memory %.2f\n",
            l, mb / as, ar, mb / bs, br, (mb / as) / (mb / bs), ar / br }'
}
echo "transfers of $SIZE_MB MiB over loopback (median of $RUNS, peak RSS; ratios omnibin/curl):"
ln -sf "$OB" "$work/run/wget"
ln -sf "$OB" "$work/run/ftpget"
compare "HTTP from lighttpd" \
    "$work/run/wget -g -r /big -l $work/out 127.0.0.1 -P 8080" \
    "curl -s -o $work/out http://127.0.0.1:8080/big"
compare "HTTPS from lighttpd" \
    "SSL_CERT_FILE=$work/ca.pem $work/run/wget -g -a 1 -r /big -l $work/out -A 127.0.0.1 localhost -P 8443" \
    "curl -s --cacert $work/ca.pem --resolve localhost:8443:127.0.0.1 -o $work/out https://localhost:8443/big"
compare "FTP from vsftpd" \
    "$work/run/ftpget -g -r big -l $work/out 127.0.0.1 -P 2121" \
    "curl -s -o $work/out ftp://127.0.0.1:2121/big"

# upload: the whole file as a form to a CGI that reads and drops it
up() {
    local label=$1 a=$2 b=$3 i
    : >"$work/a"
    : >"$work/b"
    for i in $(seq "$RUNS"); do
        measure bash -c "$a" >>"$work/a"
        measure bash -c "$b" >>"$work/b"
    done
    local as bs
    as=$(sort -n "$work/a" | awk '{s[NR]=$1} END {print s[int((NR+1)/2)]}')
    bs=$(sort -n "$work/b" | awk '{s[NR]=$1} END {print s[int((NR+1)/2)]}')
    awk -v l="$label" -v as="$as" -v bs="$bs" -v mb="$SIZE_MB" 'BEGIN {
        printf "%-22s omnibin %7.0f MiB/s   curl -F %7.0f MiB/s   throughput %.2f\n",
            l, mb / as, mb / bs, bs / as }'
}
up "HTTP upload (CGI)" \
    "$work/run/wget -s -r /cgi-bin/sink.sh -l $work/doc/big 127.0.0.1 -P 8080" \
    "curl -s -o /dev/null -F f=@$work/doc/big http://127.0.0.1:8080/cgi-bin/sink.sh"

# gzip output: wget -c against gzip -9 of the same bytes
gz_ours=$(measure bash -c "$work/run/wget -g -c -r /big -l $work/out.gz 127.0.0.1 -P 8080" | cut -d' ' -f1)
gzip -dc "$work/out.gz" | cmp -s - "$work/doc/big" || { echo "wget -c wrote a wrong file" >&2; exit 1; }
rm -f "$work/out.gz"
gz_ref=$(measure bash -c "gzip -9 <$work/doc/big >$work/out.gz" | cut -d' ' -f1)
rm -f "$work/out.gz"
awk -v a="$gz_ours" -v b="$gz_ref" 'BEGIN {
    printf "gzip output (-c)       wget -c %6.2f s   gzip -9 %6.2f s   time ratio %.2f\n", a, b, a / b }'

# start-up: a plain HTTP fetch of an empty reply body's worth against sleep 0
: >"$work/doc/empty"
cc -O2 -o "$work/spawn" bench/spawn.c
ln -sf "$OB" "$work/run/sleep"
N=${OB_BENCH_STARTUP_RUNS:-500}
# wget's "The IP is" line goes to the same output as the medians: keep the last three
"$work/spawn" "$N" "$work/run/sleep 0" \
    "$work/run/wget -g -r /empty -l /dev/null 127.0.0.1 -P 8080" \
    "/usr/bin/curl -s -o /dev/null http://127.0.0.1:8080/empty" >"$work/spawn.out"
read -r sl wg cu < <(tail -3 "$work/spawn.out" | tr '\n' ' '; echo)
echo "start-up, microseconds per run (median of $N):"
printf '  omnibin sleep 0                    %8.1f\n' "$sl"
printf '  wget of an empty file (plain HTTP) %8.1f  (connect, request and reply included)\n' "$wg"
printf '  curl of the same                   %8.1f\n' "$cu"
if LD_DEBUG=files "$work/run/wget" -g -r /empty -l /dev/null 127.0.0.1 -P 8080 2>&1 >/dev/null |
    grep -q 'libssl\|libcrypto'; then
    echo "  OpenSSL was loaded by a plain HTTP run"
else
    echo "  OpenSSL not loaded by a plain HTTP run"
fi
