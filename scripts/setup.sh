#!/usr/bin/env bash
# Installs the compilers and Debian's i386 libraries the project builds against,
# and the amd64 ones of the 64-bit local storage service (build-service/), when
# they are missing. Packages named as arguments are installed with them (the
# thread sanitizer's 64-bit tree names its own). Safe to run again: it does
# nothing once all is present.
set -euo pipefail

packages=(
  build-essential cmake g++-multilib openssl ca-certificates curl
  libcpprest-dev:i386 libjsonparser-dev:i386 libssl-dev:i386
  libgtest-dev:i386 libbenchmark-dev:i386
  libcpp-httplib-dev:i386 nlohmann-json3-dev libsqlite3-dev:i386
  libssl-dev:amd64 libcpp-httplib-dev:amd64 libsqlite3-dev:amd64
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
apt-get update -q
apt-get install -y -q "${missing[@]}"
