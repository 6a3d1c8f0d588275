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
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  apt-get update -q </dev/null
  apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
else
  echo "setup: all packages present"
fi
