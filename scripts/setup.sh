#!/usr/bin/env bash
# Installs the Debian 12 packages this project builds and tests with.
# Only what is missing is installed; apt-get update runs once, and only then.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config make
  # build speed: compiler cache (kept outside the clone); gold comes with binutils
  ccache
  # test and benchmark frameworks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libssl-dev libfuzzy-dev zlib1g-dev nlohmann-json3-dev libfmt-dev libunistring-dev
  libsqlite3-dev libtomlplusplus-dev libcli11-dev libre2-dev libcurl4-openssl-dev
  libssh2-1-dev liblua5.3-dev libyara-dev libedit-dev libpugixml-dev
  # commands the tests use as oracles, fakes and peers
  coreutils gzip ssdeep procps sqlite3 openssl ca-certificates curl python3
  tinyproxy nghttp2-server iproute2 util-linux lsb-release hostname forkstat lua5.3
  tar perl yara
  # the SSH peer of the recovery-upload tests, and the S3 signature verifier
  openssh-server python3-botocore
)
# s3rver runs on node: Debian's nodejs and npm, unless a node is already there.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

# `setup.sh i386` adds what scripts/build-i386.sh needs: Debian's multilib g++,
# the i386 architecture with the static archives of every library (libcurl is
# built from Debian's source package, so no libcurl -dev package for i386),
# the curl source and qemu-i386 to run the result.
i386=0
if [ "${1:-}" = i386 ]; then
  i386=1
  packages+=(
    g++-multilib qemu-user dpkg-dev file binutils
    libssl-dev:i386 zlib1g-dev:i386 libfuzzy-dev:i386 libunistring-dev:i386 libsqlite3-dev:i386
    libre2-dev:i386 libssh2-1-dev:i386 liblua5.3-dev:i386 libyara-dev:i386 libedit-dev:i386
    libpugixml-dev:i386 libnghttp2-dev:i386 libfmt-dev:i386 liblzma-dev:i386 libbz2-dev:i386
    libgtest-dev:i386 libgmock-dev:i386
  )
elif [ -n "${1:-}" ]; then
  echo "usage: $0 [i386]" >&2
  exit 2
fi

need_update=0
if [ "$i386" = 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "setup: adding the i386 architecture"
    dpkg --add-architecture i386
    need_update=1
  fi
  # `apt-get source curl` needs a deb-src entry: derived from the machine's own
  # entries, in a file of our own.
  if [ -z "$(apt-cache showsrc curl 2>/dev/null)" ]; then
    own=/etc/apt/sources.list.d/zorv-agent-src
    if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
      for f in /etc/apt/sources.list.d/*.sources; do
        sed -n 's/^Types: deb$/Types: deb-src/;p' "$f"
        echo
      done | grep -v '^# ' >"$own.sources.tmp"
      if grep -q '^Types: deb-src' "$own.sources.tmp"; then
        mv "$own.sources.tmp" "$own.sources"
      else
        rm -f "$own.sources.tmp"
      fi
    fi
    if [ ! -f "$own.sources" ] && [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$own.list"
    fi
    echo "setup: added a deb-src entry for the curl source"
    need_update=1
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})) || [ "$need_update" = 1 ]; then
  echo "setup: installing ${missing[*]}"
  apt-get update -q </dev/null
  # Packages start their services at install (openssh-server an sshd on port
  # 22) unless policy-rc.d forbids it: the tests start their own servers.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    own_policy=1
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
  if [ "$own_policy" = 1 ]; then
    rm -f "$policy"
    trap - EXIT
  fi
  # Where systemd runs, the unit would still start at the next boot.
  if [[ " ${missing[*]} " == *" openssh-server "* ]] && [ -d /run/systemd/system ]; then
    systemctl disable --now ssh.service ssh.socket >/dev/null 2>&1 || true
  fi
else
  echo "setup: all packages present"
fi

# The tests' node packages (s3rver), exactly as locked. `npm ci` starts from
# an empty node_modules, so it runs only when the lock file changed since the
# last install.
root=$(cd "$(dirname "$0")/.." && pwd)
stamp="$root/tests/node_modules/.zorv-lock.sha256"
lock_sum=$(sha256sum "$root/tests/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$lock_sum" ] && [ -f "$root/tests/node_modules/s3rver/bin/s3rver.js" ]; then
  echo "setup: test node packages up to date"
else
  echo "setup: installing the test node packages (npm ci)"
  npm ci --prefix "$root/tests" --no-audit --no-fund </dev/null
  echo "$lock_sum" >"$stamp"
fi
