#!/usr/bin/env bash
# Builds the shipped form of the agent: build/i386/agent/agent.exe, an i686
# executable linked statically against Debian 12's i386 libraries and a
# libcurl built here from Debian's curl source (HTTP and HTTPS only, with
# OpenSSL, nghttp2 and zlib). Then checks that it is static and what its link
# reached, and prints its sizes and start-up time.
#
#   build/deps/i386/curl      libcurl (static), rebuilt when its stamp differs
#   build/i386                the CMake build (ZORV_STATIC, 32-bit unit tests)
#   build/i386/agent/agent.exe        stripped, with a GNU debuglink to
#   build/i386/agent/agent.exe.debug  the unstripped link output
#
# ZORV_CCACHE=0 builds without ccache, as scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc)

fail() {
  echo "build-i386: $*" >&2
  exit 1
}
step_start=$SECONDS
step() {
  echo "-- $1 ($((SECONDS - step_start)) s so far)"
}

bash scripts/setup.sh i386

# --- libcurl from Debian's source package -----------------------------------
deps=$top/build/deps/i386
curl_prefix=$deps/curl
curl_options=(
  --disable-shared --enable-static --disable-dependency-tracking
  --with-openssl --with-nghttp2 --with-zlib --enable-threaded-resolver
  --without-gssapi --disable-ldap --disable-ldaps --without-librtmp --without-libpsl --without-libidn2
  --without-zstd --without-brotli --without-libssh2 --without-libssh --without-wolfssh --without-nghttp3
  --without-ngtcp2 --without-quiche --without-msh3 --without-hyper --without-libgsasl
  --disable-manual --disable-netrc --disable-openssl-auto-load-config --without-ca-bundle --without-ca-path
  # NTLM through winbind runs the host's ntlm_auth program and reaches
  # getpwuid_r (an NSS lookup, see the link audit); the agent never asks for it.
  --disable-ntlm-wb
  --disable-dict --disable-file --disable-ftp --disable-gopher --disable-imap --disable-mqtt --disable-pop3
  --disable-rtsp --disable-smb --disable-smtp --disable-telnet --disable-tftp
)
curl_cc="gcc -m32"
curl_cppflags="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
curl_cflags="-O2"

# The source version apt would fetch (the .dsc's name), without fetching it.
curl_version=$(apt-get source --print-uris curl 2>/dev/null |
  sed -n "s/^'[^']*' curl_\(.*\)\.dsc .*/\1/p" | head -1)
[ -n "$curl_version" ] || fail "no curl source package known to apt (deb-src entry missing?)"

# The stamp names the source version; the options and the compiler are part
# of it, so a change of either rebuilds too.
curl_stamp_text="curl source $curl_version
options $(printf '%s\n' "$curl_cc" "$curl_cppflags" "$curl_cflags" "${curl_options[@]}" | sha256sum | cut -d' ' -f1)
compiler $(gcc -m32 -dumpfullversion) $(gcc -m32 -dumpmachine)"
curl_stamp=$deps/curl.stamp

build_curl() {
  local src_parent=$deps/src build=$deps/curl-build
  rm -rf "$src_parent" "$build" "$curl_prefix" "$curl_stamp"
  mkdir -p "$src_parent" "$build"
  # apt-get source unpacks and applies Debian's patches (dpkg-source). As root
  # it warns that the download is unsandboxed; that is harmless.
  (cd "$src_parent" && apt-get source -q curl </dev/null) || fail "apt-get source curl failed"
  local src
  src=$(find "$src_parent" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -1)
  [ -n "$src" ] && [ -x "$src/configure" ] || fail "no unpacked curl source under $src_parent"
  (
    cd "$build"
    local started=$SECONDS
    "$src/configure" --host=i686-linux-gnu CC="$curl_cc" PKG_CONFIG=i686-linux-gnu-pkg-config \
      CPPFLAGS="$curl_cppflags" CFLAGS="$curl_cflags" --prefix="$curl_prefix" "${curl_options[@]}" \
      >configure.log 2>&1 || { tail -40 configure.log; exit 1; }
    sed -n '/Configured to build curl/,$p' configure.log
    echo "libcurl configured in $((SECONDS - started)) s"
    started=$SECONDS
    { make -j "$jobs" -C lib && make -C lib install && make -C include install && make install-pkgconfigDATA install-binSCRIPTS; } \
      >make.log 2>&1 || { tail -40 make.log; exit 1; }
    echo "libcurl built and installed in $((SECONDS - started)) s"
  ) || fail "building libcurl failed (logs in $build)"
  # The source and the objects are not needed once installed.
  rm -rf "$src_parent" "$build"
}

check_curl() {
  local config=$curl_prefix/bin/curl-config features protocols
  [ -x "$config" ] || fail "$config missing"
  features=$("$config" --features | tr '\n' ' ')
  protocols=$("$config" --protocols | tr '\n' ' ')
  local f
  for f in HTTP2 SSL libz AsynchDNS; do
    [[ " $features " == *" $f "* ]] || fail "libcurl lacks the feature $f (features: $features)"
  done
  for f in GSS-API Kerberos SPNEGO IDN PSL brotli zstd; do
    [[ " $features " != *" $f "* ]] || fail "libcurl has the feature $f, which it must not (features: $features)"
  done
  for f in $protocols; do
    [ "$f" = HTTP ] || [ "$f" = HTTPS ] || fail "libcurl has the protocol $f; only HTTP and HTTPS are wanted"
  done
  [[ " $protocols " == *" HTTPS "* ]] || fail "libcurl lacks HTTPS (protocols: $protocols)"
  echo "libcurl features: $features"
  echo "libcurl protocols: $protocols"
}

curl_start=$SECONDS
if [ -f "$curl_stamp" ] && [ "$(cat "$curl_stamp")" = "$curl_stamp_text" ] && [ -x "$curl_prefix/bin/curl-config" ]; then
  echo "libcurl $curl_version: up to date"
else
  echo "libcurl $curl_version: building into $curl_prefix"
  build_curl
  check_curl
  printf '%s\n' "$curl_stamp_text" >"$curl_stamp"
  echo "libcurl built in $((SECONDS - curl_start)) s"
fi
check_curl >/dev/null

# --- the static agent ---------------------------------------------------------
build=build/i386
cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$top/cmake/i386-linux-gnu.cmake"
  -DZORV_STATIC=ON -DBUILD_TESTING=ON -DCMAKE_PREFIX_PATH="$curl_prefix"
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)
if [ "${ZORV_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
  cmake_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$top"
fi
configure_start=$SECONDS
cmake -S . -B "$build" "${cmake_args[@]}" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; fail "configuring $build failed"; }
echo "configured $build in $((SECONDS - configure_start)) s"

exe=$build/agent/agent.exe
debug=$exe.debug
# The link runs through cmake/link_log.sh, which keeps the linker's messages
# beside the output. A link older than that file's scheme (or without it) is
# redone, so the audit below always reads the messages of the link that made
# the executable.
link_log=$exe.link.log
if [ -f "$exe" ] && [ ! -f "$link_log" ]; then
  rm -f "$exe"
fi
build_start=$SECONDS
cmake --build "$build" -j "$jobs" --target agent
echo "built agent in $((SECONDS - build_start)) s"

[ -f "$link_log" ] || fail "$link_log missing: the link did not run through cmake/link_log.sh"
# A fresh link is unstripped: keep it as the debug file, strip a copy.
if file "$exe" | grep -q 'not stripped'; then
  mv -f "$exe" "$debug"
  strip --strip-all -o "$exe.tmp" "$debug"
  (cd "$(dirname "$exe")" && objcopy --add-gnu-debuglink="$(basename "$debug")" "$(basename "$exe").tmp")
  mv -f "$exe.tmp" "$exe"
fi
[ -f "$debug" ] || fail "$debug missing"

# --- checks: a static, non-PIE i386 executable --------------------------------
file_text=$(file -b "$exe")
[[ "$file_text" == *"ELF 32-bit LSB executable, Intel 80386"* ]] || fail "file: not an i386 executable: $file_text"
[[ "$file_text" == *"statically linked"* ]] || fail "file: not statically linked: $file_text"
segments=$(readelf -lW "$exe")
! grep -qE '^\s+INTERP\b' <<<"$segments" || fail "readelf: the executable has an INTERP segment"
! grep -qE '^\s+DYNAMIC\b' <<<"$segments" || fail "readelf: the executable has a DYNAMIC segment"
ldd_text=$(ldd "$exe" 2>&1 || true)
[[ "$ldd_text" == *"not a dynamic executable"* ]] || fail "ldd: $ldd_text"
elf_type=$(readelf -hW "$exe" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
[ "$elf_type" = EXEC ] || fail "readelf: type $elf_type, not EXEC (position-independent?)"
first_load=$(awk '$1 == "LOAD" { print $3; exit }' <<<"$segments")
[ "$((first_load))" = "$((0x08048000))" ] || fail "readelf: the image starts at $first_load, not 0x08048000"
stack_flags=$(awk '$1 == "GNU_STACK" { print $7; exit }' <<<"$segments")
[ -n "$stack_flags" ] || fail "readelf: no GNU_STACK segment"
[[ "$stack_flags" != *E* ]] || fail "readelf: the stack is executable ($stack_flags)"
grep -qE '^\s+GNU_RELRO\b' <<<"$segments" || fail "readelf: no GNU_RELRO segment"
echo "checks: $file_text"
echo "checks: no INTERP, no DYNAMIC; ldd: not a dynamic executable; EXEC at $first_load; stack $stack_flags; RELRO"

# --- link audit ----------------------------------------------------------------
# glibc marks the functions that load its shared parts at run time even in a
# static program: NSS (name and user lookups), iconv, dlopen. The linker
# names each one the link reaches. These are reviewed and safe:
declare -A reviewed=(
  # OpenSSL's DSO code (engines, providers), Lua's package.loadlib and
  # SQLite's extension loading: the agent stops OpenSSL reading any host
  # configuration before anything else runs, Lua's C-module loader is
  # removed, and SQLite's extension loading is never switched on (it is off
  # by default), so none of them is ever called.
  [dlopen]="no OpenSSL configuration, no Lua C modules, SQLite extensions off"
  # libcrypto's BIO address lookups and libcurl's resolver: name services are
  # pinned at start to the hosts file and DNS, which glibc serves from within
  # the static program, never through an NSS module.
  [getaddrinfo]="name services pinned to files and dns (built into glibc)"
  [gethostbyname]="name services pinned to files and dns (built into glibc)"
)
mapfile -t reached < <(grep -o "Using '[^']*' in statically linked" "$link_log" |
  sed "s/Using '\([^']*\)'.*/\1/" | sort -u)
unreviewed=()
for fn in "${reached[@]}"; do
  if [ -n "${reviewed[$fn]+x}" ]; then
    echo "link audit: $fn (${reviewed[$fn]})"
  else
    unreviewed+=("$fn")
  fi
done
if ((${#unreviewed[@]})); then
  grep "in statically linked" "$link_log" >&2 || true
  fail "the static link reaches ${unreviewed[*]}: glibc loads its shared parts for it at run time; review it and add it to the list in scripts/build-i386.sh, or keep the call out"
fi

# --- report --------------------------------------------------------------------
median_ms() {
  local -a runs=() cmd=("$@")
  local i start end
  for i in $(seq 20); do
    start=$(date +%s%N)
    "${cmd[@]}" </dev/null >/dev/null 2>&1 || true
    end=$(date +%s%N)
    runs+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${runs[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", (v[10] + v[11]) / 2000 }'
}
qemu=$(command -v qemu-i386)
echo "curl source: $curl_version"
echo "size: agent.exe $(stat -c %s "$exe") bytes (stripped), agent.exe.debug $(stat -c %s "$debug") bytes"
startup="start-up (median of 20 runs of agent.exe -V): $(median_ms "$qemu" "$exe" -V) ms under qemu-i386"
if [ -x build/release/agent/agent.exe ]; then
  startup+=", $(median_ms build/release/agent/agent.exe -V) ms native (build/release)"
fi
echo "$startup"
echo "built: $top/$exe ($((SECONDS - step_start)) s)"
