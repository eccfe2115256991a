#!/usr/bin/env bash
# Builds the dependencies of the Windows library that Debian has no mingw
# package of, from Debian's own source packages, into a sysroot:
#   OpenSSL 3 (static, no-shared no-module), cpprestsdk (static, its Boost.Asio
#   client over that OpenSSL, Boost header-only from libboost-dev) and
#   json-parser (with Debian's patches).
# Usage: dependencies.sh WORK_FOLDER   (the sysroot is WORK_FOLDER/sysroot)
# The sysroot is kept while the source versions, the patches and this script
# are unchanged: its stamp holds their digest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mkdir -p "$1" && cd "$1" && pwd)
sysroot=$work/sysroot
jobs=${TARNWICK_JOBS:-$(nproc)}

# deb-src entries for exactly the archives and suites the machine's own
# sources name (deb822 form, else the one-line form).
source_list=/etc/apt/sources.list.d/tarnwick-deb-src.sources
if ! apt-cache showsrc cpprest 2>/dev/null | grep -q '^Package: cpprest'; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | grep -v '^#' > "$source_list"
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/tarnwick-deb-src.list
  fi
  apt-get update -q
fi

newest() { apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -V | tail -1; }
openssl_version=$(newest openssl)
cpprest_version=$(newest cpprest)
jsonparser_version=$(newest libjsonparser)
stamp=$( { echo "$openssl_version $cpprest_version $jsonparser_version"
           i686-w64-mingw32-g++-posix --version | head -1
           cat "$0" "$here"/patches/* "$here/../../cmake/mingw-i686.cmake"; } | sha256sum | cut -d' ' -f1)
if [ -f "$sysroot/stamp" ] && [ "$(cat "$sysroot/stamp")" = "$stamp" ]; then
  echo "Windows dependencies up to date in $sysroot"
  exit 0
fi
rm -rf "$work/src" "$work/obj" "$sysroot"
mkdir -p "$work/src" "$work/obj" "$sysroot/include" "$sysroot/lib"
cd "$work/src"

# apt checks every file it fetches against the archive's signed index. The
# security archive may list a newer openssl whose .dsc it no longer serves: its
# upstream tarball, all a mingw build needs, still arrives and is checked.
apt-get source --download-only "cpprest=$cpprest_version" "libjsonparser=$jsonparser_version"
apt-get source --download-only "openssl=$openssl_version" ||
  echo "(only openssl's upstream tarball is needed: its missing Debian files are not)"
upstream=${openssl_version%%-*}
test -s "openssl_$upstream.orig.tar.gz" || { echo "no openssl $upstream source"; exit 1; }
tar xzf "openssl_$upstream.orig.tar.gz"
dpkg-source -x cpprest_*.dsc cpprest
dpkg-source -x libjsonparser_*.dsc jsonparser
patch -p1 -d cpprest < "$here/patches/cpprestsdk-mingw.patch"

echo "== OpenSSL $upstream"
mkdir -p "$work/obj/openssl" && cd "$work/obj/openssl"
"$work/src/openssl-$upstream/Configure" mingw no-shared no-module no-tests \
  --cross-compile-prefix=i686-w64-mingw32- --prefix="$sysroot" --libdir=lib \
  --openssldir=C:/Tarnwick/ssl >/dev/null
make -s -j"$jobs" >/dev/null
make -s install_sw >/dev/null

echo "== json-parser $jsonparser_version"
cd "$work/src/jsonparser"
i686-w64-mingw32-gcc-posix -O2 -c json.c -o "$work/obj/json.o"
i686-w64-mingw32-ar rcs "$sysroot/lib/libjsonparser.a" "$work/obj/json.o"
mkdir -p "$sysroot/include/json-parser" && cp json.h "$sysroot/include/json-parser/json.h"

echo "== cpprestsdk $cpprest_version"
mkdir -p "$sysroot/boost-include" && ln -sfn /usr/include/boost "$sysroot/boost-include/boost"
mkdir -p "$work/obj/cpprest" && cd "$work/obj/cpprest"
cmake -S "$work/src/cpprest" -B . -DCMAKE_TOOLCHAIN_FILE="$here/../../cmake/mingw-i686.cmake" \
  -DTARNWICK_WINDOWS_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$sysroot" \
  -DBUILD_SHARED_LIBS=OFF -DCPPREST_EXCLUDE_WEBSOCKETS=ON -DCPPREST_EXCLUDE_COMPRESSION=ON \
  -DBUILD_TESTS=OFF -DBUILD_SAMPLES=OFF -DWERROR=OFF -DCPPREST_PPLX_IMPL=winpplx \
  -DCPPREST_HTTP_CLIENT_IMPL=asio -DCPPREST_HTTP_LISTENER_IMPL=none \
  -DBoost_INCLUDE_DIR="$sysroot/boost-include" -DBoost_NO_SYSTEM_PATHS=ON \
  -DOPENSSL_ROOT_DIR="$sysroot" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCMAKE_CXX_FLAGS="-D_WIN32_WINNT=0x0601 -w" >/dev/null
make -s -j"$jobs" >/dev/null
make -s install >/dev/null

rm -rf "$work/src" "$work/obj"
echo "$stamp" > "$sysroot/stamp"
echo "Windows dependencies built in $sysroot"
