#!/usr/bin/env bash
# Cross-builds the gateway's libraries for mips-linux-gnu (32-bit big-endian
# MIPS) as static archives plus headers, from Debian's source packages:
#   zlib      -> libz.a
#   bzip2     -> libbz2.a
#   libxcrypt -> libcrypt.a, and libcrypt.so for ferryd, which links it shared
#                (on the gateway crypt comes with the C library)
#   openssl   -> libssl.a, libcrypto.a, and libssl.so, libcrypto.so, which
#                omnibin loads on first use (on the gateway they are the
#                firmware's TLS and MD5 library)
#
# The result lives outside the clone, in a prefix that cmake/mips-linux-gnu.cmake
# searches:  ${OB_MIPS_DEPS_CACHE:-/var/cache/omnibin-mips-deps}/prefix
# Each library has a stamp keyed by its source package version and by its build
# recipe; a library whose stamp matches is not rebuilt, so a second run takes
# seconds. Details of every step go to build.log in the cache; the terminal
# gets one line per library, a line for the final check (a program linked
# against all of them, run under qemu-mips) and the prefix.
#
# Sources come from `apt-get source`. When APT has no source indexes yet, the
# script writes /etc/apt/sources.list.d/omnibin-src.sources (deb-src twins of
# the configured archives) and runs apt-get update; missing build tools are
# installed with apt-get. Both need root, once.
#
# Linking: libcrypto.a also needs -latomic -pthread -ldl on this target.
#
# Usage: scripts/mips-deps.sh [-f|--force] [-h|--help]
#   -f, --force   rebuild every library even when its stamp matches
# Environment:
#   OB_MIPS_DEPS_CACHE  cache root (default /var/cache/omnibin-mips-deps)
#   OB_MIPS_DEPS_JOBS   parallel make jobs (default: nproc)
set -euo pipefail

usage() { sed -n '/^# Usage:/,/^#   OB_MIPS_DEPS_JOBS/s/^# \{0,1\}//p' "$0"; }

force=0
while [ $# -gt 0 ]; do
  case $1 in
    -f|--force) force=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "mips-deps: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

TARGET=mips-linux-gnu
SYSROOT=/usr/$TARGET
CACHE=${OB_MIPS_DEPS_CACHE:-/var/cache/omnibin-mips-deps}
PREFIX=$CACHE/prefix
SRCDIR=$CACHE/src
WORKDIR=$CACHE/work
STAMPS=$CACHE/stamps
LOG=$CACHE/build.log
JOBS=${OB_MIPS_DEPS_JOBS:-$(nproc)}
# Size-tuned code, and one section per function so the final link can drop
# what the gateway's programs never call.
TARGET_CFLAGS=(-Os -ffunction-sections -fdata-sections)
# A version whose sources the mirror would not hand out is retried after this
# many minutes.
RETRY_UNAVAILABLE_MIN=1440
SRC_LIST=/etc/apt/sources.list.d/omnibin-src.sources

mkdir -p "$CACHE" "$PREFIX/include" "$PREFIX/lib" "$SRCDIR" "$WORKDIR" "$STAMPS"

# One run at a time per cache: a concurrent run waits here.
exec 9>"$CACHE/.lock"
if ! flock -n 9; then
  echo "mips-deps: waiting for another run on $CACHE"
  flock 9
fi

: >"$LOG"
started=$(date +%s)

log() { printf '== %s\n' "$*" >>"$LOG"; }
die() {
  echo "mips-deps: $*" >&2
  exit 1
}
# Runs a command with its output in the log only.
run() {
  log "$*"
  "$@" >>"$LOG" 2>&1
}
# shellcheck disable=SC2154 # rc is set inside the trap
trap 'rc=$?; [ $rc -eq 0 ] || echo "mips-deps: failed; the details are in $LOG" >&2' EXIT

# --- tools -----------------------------------------------------------------

# command -> Debian package that provides it
need_tools() {
  local missing=() pair cmd pkg
  for pair in \
      $TARGET-gcc:gcc-$TARGET $TARGET-ar:binutils-$TARGET $TARGET-ranlib:binutils-$TARGET \
      $TARGET-readelf:binutils-$TARGET \
      dpkg-source:dpkg-dev autoreconf:autoconf automake:automake libtoolize:libtool \
      pkg-config:pkg-config perl:perl make:make patch:patch xz:xz-utils bzip2:bzip2 \
      qemu-mips:qemu-user; do
    cmd=${pair%%:*}
    pkg=${pair#*:}
    command -v "$cmd" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  # de-duplicate
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  [ "$(id -u)" -eq 0 ] || die "missing packages: ${missing[*]} (install them, or run as root)"
  echo "mips-deps: installing ${missing[*]}"
  run apt-get update -qq || die "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive run apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    || die "could not install ${missing[*]}"
}

# --- Debian source packages --------------------------------------------------

# Prints deb822 stanzas of type deb-src that mirror the binary sources that
# are configured (deb822 .sources files and the one-line format).
deb_src_stanzas() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    if [ ! -e "$f" ] || [ "$f" = "$SRC_LIST" ]; then continue; fi
    awk -v RS= -v ORS='\n\n' '
      {
        n = split($0, line, "\n"); types = ""; enabled = 1
        for (i = 1; i <= n; i++) {
          if (tolower(line[i]) ~ /^types:/) types = " " substr(line[i], 7) " "
          if (tolower(line[i]) ~ /^enabled:[ \t]*no/) enabled = 0
        }
        if (!enabled || types !~ /[ \t]deb[ \t]/ || types ~ /[ \t]deb-src[ \t]/) next
        out = ""
        for (i = 1; i <= n; i++) {
          if (line[i] ~ /^#/) continue
          if (tolower(line[i]) ~ /^types:/) line[i] = "Types: deb-src"
          out = out line[i] "\n"
        }
        printf "%s", out; printf "\n"
      }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    awk '
      $1 == "deb" {
        opts = ""; i = 2
        if ($2 ~ /^\[/) {
          while (i <= NF) {
            o = $i; gsub(/[\[\]]/, "", o)
            if (o != "") {
              split(o, kv, "=")
              if (kv[1] == "signed-by") opts = opts "Signed-By: " kv[2] "\n"
              else if (kv[1] == "trusted") opts = opts "Trusted: " kv[2] "\n"
            }
            if ($i ~ /\]$/) { i++; break }
            i++
          }
        }
        uri = $i; suite = $(i + 1); comps = ""
        for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
        printf "Types: deb-src\nURIs: %s\nSuites: %s\n", uri, suite
        if (comps != "") printf "Components: %s\n", comps
        printf "%s\n", opts
      }' "$f"
  done
}

enable_deb_src() {
  # Source indexes already there: nothing to do.
  if [ -n "$(apt-cache showsrc --only-source zlib 2>/dev/null | head -1)" ]; then
    return 0
  fi
  [ "$(id -u)" -eq 0 ] || die "no deb-src entries in APT's sources; run once as root to add $SRC_LIST"
  local tmp
  tmp=$(mktemp)
  {
    echo "# Source packages of the configured archives (written by omnibin's scripts/mips-deps.sh)."
    echo
    deb_src_stanzas
  } >"$tmp"
  grep -q '^Types: deb-src' "$tmp" || { rm -f "$tmp"; die "found no APT sources to mirror as deb-src"; }
  install -m 0644 "$tmp" "$SRC_LIST"
  rm -f "$tmp"
  log "wrote $SRC_LIST"
  cat "$SRC_LIST" >>"$LOG"
  echo "mips-deps: enabled source packages in $SRC_LIST"
  run apt-get update -qq || die "apt-get update failed"
  [ -n "$(apt-cache showsrc --only-source zlib 2>/dev/null | head -1)" ] \
    || die "APT still knows no source packages after adding $SRC_LIST"
}

# The versions of source package $1 that APT knows, newest first.
src_versions() {
  local v sorted=() out=() i placed
  while read -r v; do
    placed=0
    out=()
    for i in "${sorted[@]}"; do
      if [ $placed -eq 0 ] && dpkg --compare-versions "$v" gt "$i"; then
        out+=("$v")
        placed=1
      fi
      out+=("$i")
    done
    [ $placed -eq 1 ] || out+=("$v")
    sorted=("${out[@]}")
  done < <(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: *//p' | sort -u)
  [ ${#sorted[@]} -gt 0 ] && printf '%s\n' "${sorted[@]}"
}

# Version string without its epoch, as used in file names.
noepoch() { printf '%s' "${1#*:}"; }

# Downloads source package $1 at version $2 into $SRCDIR/$1_<version>/,
# keeping it for later runs. Returns non-zero when the mirror does not have it.
fetch_source() {
  local pkg=$1 ver=$2 dir
  dir="$SRCDIR/$1_$(noepoch "$2")"
  [ -e "$dir/.complete" ] && return 0
  local bad="$dir.unavailable"
  if [ -e "$bad" ] && [ -z "$(find "$bad" -mmin +$RETRY_UNAVAILABLE_MIN)" ]; then
    log "$pkg $ver: not offered by the mirror at the last try; not retried yet"
    return 1
  fi
  rm -rf "$dir" "$bad"
  mkdir -p "$dir"
  # The download runs as root: APT's unprivileged downloader may not write here.
  if (cd "$dir" && run apt-get source --download-only -qq "$pkg=$ver"); then
    touch "$dir/.complete"
    return 0
  fi
  rm -rf "$dir"
  touch "$bad"
  return 1
}

# Unpacks (and patches) the downloaded source package into a fresh work tree
# and prints its path.
unpack_source() {
  local pkg=$1 ver=$2 dsc tree
  dsc=$(ls "$SRCDIR/${pkg}_$(noepoch "$ver")"/*.dsc)
  tree="$WORKDIR/$pkg"
  rm -rf "$tree"
  run dpkg-source --no-copy -x "$dsc" "$tree" || die "$pkg: unpacking $dsc failed"
  printf '%s' "$tree"
}

# --- build recipes ---------------------------------------------------------
# Each runs inside the unpacked source tree and installs into $PREFIX.

build_zlib() {
  # CC is named as well: given CHOST alone, configure falls back to the host
  # compiler when the cross compiler fails its test.
  run env CHOST=$TARGET CC=$TARGET-gcc AR=$TARGET-ar RANLIB=$TARGET-ranlib \
      CFLAGS="${TARGET_CFLAGS[*]}" ./configure --static --prefix="$PREFIX" &&
    run make -j"$JOBS" libz.a &&
    run make install
}

build_bzip2() {
  local objs=() f
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    run $TARGET-gcc "${TARGET_CFLAGS[@]}" -D_FILE_OFFSET_BITS=64 -Wall -c "$f.c" -o "$f.o" || return 1
    objs+=("$f.o")
  done
  rm -f libbz2.a
  run $TARGET-ar rcs libbz2.a "${objs[@]}" &&
    install -m 0644 libbz2.a "$PREFIX/lib/libbz2.a" &&
    install -m 0644 bzlib.h "$PREFIX/include/bzlib.h"
}

build_libxcrypt() {
  # The Debian source carries configure.ac only; generate the build system.
  if [ ! -x configure ]; then
    run autoreconf -fi || return 1
  fi
  run ./configure --host=$TARGET --prefix="$PREFIX" --enable-shared --enable-static \
      --disable-obsolete-api --disable-xcrypt-compat-files --disable-werror \
      CFLAGS="${TARGET_CFLAGS[*]}" &&
    run make -j"$JOBS" &&
    run make install &&
    rm -f "$PREFIX"/lib/libcrypt.la
}

build_openssl() {
  # Libraries and headers only. 64-bit atomics on 32-bit MIPS come from
  # libatomic, so that is part of what libcrypto needs at link time.
  run ./Configure linux-mips32 shared no-tests no-asm \
      --cross-compile-prefix=$TARGET- --prefix="$PREFIX" --libdir=lib --openssldir=/etc/ssl \
      "${TARGET_CFLAGS[@]}" -latomic &&
    run make -j"$JOBS" build_libs &&
    run make install_dev
}

# Files whose presence says a library is installed.
products() {
  case $1 in
    zlib) echo lib/libz.a include/zlib.h include/zconf.h ;;
    bzip2) echo lib/libbz2.a include/bzlib.h ;;
    libxcrypt) echo lib/libcrypt.a lib/libcrypt.so include/crypt.h ;;
    openssl) echo lib/libssl.a lib/libcrypto.a lib/libssl.so lib/libcrypto.so include/openssl/ssl.h \
      include/openssl/opensslv.h ;;
  esac
}

installed() {
  local f
  for f in $(products "$1"); do
    [ -e "$PREFIX/$f" ] || return 1
  done
}

# Succeeds when every member of archive $1 is a 32-bit big-endian MIPS object.
target_archive() {
  $TARGET-readelf -h "$1" 2>/dev/null | awk '
    /^ *Class:/ { n++; if ($2 != "ELF32") bad = 1 }
    /^ *Data:/ { if ($0 !~ /big endian/) bad = 1 }
    /^ *Machine:/ { if ($0 !~ /MIPS/) bad = 1 }
    END { exit (n == 0 || bad) }'
}

# The stamp says which source version was built with which recipe.
stamp_text() {
  printf '%s %s\n' "$2" "$({ declare -f "build_$1"; echo "${TARGET_CFLAGS[*]}"; } | sha256sum | cut -c1-16)"
}

# Builds source package $1 unless its stamp matches; prints one line.
build_lib() {
  local pkg=$1 ver t0 tree versions
  mapfile -t versions < <(src_versions "$pkg")
  [ ${#versions[@]} -gt 0 ] || die "$pkg: APT knows no source package"
  # Newest version first. One that is already built ends the search; one the
  # mirror does not offer gives way to the next older one.
  for ver in "${versions[@]}"; do
    if [ $force -eq 0 ] && [ "$(cat "$STAMPS/$pkg" 2>/dev/null)" = "$(stamp_text "$pkg" "$ver")" ] &&
        installed "$pkg"; then
      printf '%-10s %-26s up to date\n' "$pkg" "$ver"
      return 0
    fi
    if fetch_source "$pkg" "$ver"; then
      break
    fi
    log "$pkg $ver: sources not available, trying an older version"
    ver=
  done
  [ -n "$ver" ] || die "$pkg: could not download any of: ${versions[*]}"
  t0=$(date +%s)
  log "building $pkg $ver"
  rm -f "$STAMPS/$pkg"
  tree=$(unpack_source "$pkg" "$ver")
  (cd "$tree" && "build_$pkg") || die "$pkg $ver: build failed"
  installed "$pkg" || die "$pkg $ver: build finished but did not install $(products "$pkg")"
  local f
  for f in $(products "$pkg"); do
    case $f in
      *.a) target_archive "$PREFIX/$f" || die "$pkg $ver: $f holds objects that are not for $TARGET" ;;
    esac
  done
  stamp_text "$pkg" "$ver" >"$STAMPS/$pkg"
  rm -rf "$tree"
  printf '%-10s %-26s built in %ss\n' "$pkg" "$ver" "$(($(date +%s) - t0))"
}

# --- smoke test ------------------------------------------------------------
# Links one program against every library and runs it under qemu-mips.

check_prefix() {
  local dir
  dir=$(mktemp -d)
  cat >"$dir/check.c" <<'EOF'
#include <stdio.h>
#include <string.h>
#include <zlib.h>
#include <bzlib.h>
#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/crypto.h>

static int hex_digest(const EVP_MD *md, const char *in, const char *want)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    if (!EVP_Digest(in, strlen(in), d, &n, md, NULL))
        return 0;
    for (unsigned int i = 0; i < n; i++)
        sprintf(hex + 2 * i, "%02x", d[i]);
    return strcmp(hex, want) == 0;
}

int main(int argc, char **argv)
{
    static char text[6000], back[6000], packed[8192];
    unsigned int plen = sizeof packed, blen = sizeof back;
    const char *c;
    gzFile g;
    SSL_CTX *ctx;
    SSL *s;

    if (argc != 2)
        return 2;
    for (unsigned int i = 0; i < sizeof text; i++)
        text[i] = "Options:\n\t-n\tx\n"[i % 16];

    /* zlib: the gzip file path the transfer clients use */
    g = gzopen(argv[1], "wb9");
    if (!g || gzwrite(g, text, sizeof text) != (int)sizeof text || gzclose(g) != Z_OK)
        return puts("zlib: writing a gzip file failed"), 1;
    g = gzopen(argv[1], "rb");
    if (!g || gzread(g, back, sizeof back) != (int)sizeof back || gzclose(g) != Z_OK ||
        memcmp(text, back, sizeof text) != 0)
        return puts("zlib: reading the gzip file back failed"), 1;

    /* libbz2: a block-size-1 stream in memory, and back */
    if (BZ2_bzBuffToBuffCompress(packed, &plen, text, sizeof text, 1, 0, 0) != BZ_OK ||
        memcmp(packed, "BZh1", 4) != 0)
        return puts("bzip2: compressing failed"), 1;
    memset(back, 0, sizeof back);
    if (BZ2_bzBuffToBuffDecompress(back, &blen, packed, plen, 0, 0) != BZ_OK ||
        blen != sizeof text || memcmp(text, back, sizeof text) != 0)
        return puts("bzip2: decompressing failed"), 1;

    /* libcrypt: traditional DES and MD5 hashes */
    c = crypt("test", "ab");
    if (!c || strcmp(c, "abgOeLfPimXQo") != 0)
        return printf("crypt: DES hash wrong: %s\n", c ? c : "(null)"), 1;
    c = crypt("password", "$1$saltsalt$");
    if (!c || strcmp(c, "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/") != 0)
        return printf("crypt: MD5 hash wrong: %s\n", c ? c : "(null)"), 1;

    /* libcrypto: digests; libssl: a client context and session */
    if (!hex_digest(EVP_md5(), "abc", "900150983cd24fb0d6963f7d28e17f72") ||
        !hex_digest(EVP_sha256(), "abc",
                    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"))
        return puts("crypto: digest wrong"), 1;
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return puts("ssl: no client context"), 1;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    s = SSL_new(ctx);
    if (!s || !SSL_set_tlsext_host_name(s, "gateway.invalid"))
        return puts("ssl: no session"), 1;
    SSL_free(s);
    SSL_CTX_free(ctx);

    printf("zlib %s, libbz2 %.5s, %s\n", zlibVersion(), BZ2_bzlibVersion(),
           OpenSSL_version(OPENSSL_VERSION));
    return 0;
}
EOF
  local out
  if ! run $TARGET-gcc -O2 -Wall -Wextra -Werror -I"$PREFIX/include" "$dir/check.c" -o "$dir/check" \
      -L"$PREFIX/lib" -Wl,-Bstatic -lssl -lcrypto -lcrypt -lbz2 -lz -Wl,-Bdynamic \
      -latomic -pthread -ldl; then
    rm -rf "$dir"
    die "check: linking a program against the prefix failed"
  fi
  log "qemu-mips -L $SYSROOT $dir/check"
  if ! out=$(qemu-mips -L "$SYSROOT" "$dir/check" "$dir/check.gz" 2>&1); then
    echo "$out" >>"$LOG"
    rm -rf "$dir"
    die "check: the test program failed under qemu-mips: $out"
  fi
  echo "$out" >>"$LOG"
  rm -rf "$dir"
  printf '%-10s %s\n' check "ok under qemu-mips: $out"
}

# --- main ------------------------------------------------------------------

need_tools
enable_deb_src
for pkg in zlib bzip2 libxcrypt openssl; do
  build_lib "$pkg"
done
check_prefix
echo "mips-deps: prefix $PREFIX ($(($(date +%s) - started))s)"
if [ "$PREFIX" != /var/cache/omnibin-mips-deps/prefix ]; then
  echo "mips-deps: for CMake: export OB_MIPS_DEPS=$PREFIX"
fi
