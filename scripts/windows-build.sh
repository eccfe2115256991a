#!/usr/bin/env bash
# Builds the Windows library Tarnwick.mfx (a 32-bit DLL), the Windows host
# simulator and the Windows tests into build-windows/: installs the mingw-w64
# cross compiler and wine when missing, builds the dependencies from Debian's
# source packages into build-windows/deps/sysroot (kept while unchanged), then
# configures and builds the tree. Extra arguments go to CMake's configure.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(build-essential cmake dpkg-dev g++-mingw-w64-i686-posix wine wine32:i386
          libboost-dev nlohmann-json3-dev ca-certificates)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
scripts/windows/dependencies.sh build-windows/deps
sysroot=$PWD/build-windows/deps/sysroot
# Debian's header-only JSON library, seen alone (not the rest of /usr/include).
mkdir -p "$sysroot/nlohmann-include"
ln -sfn /usr/include/nlohmann "$sysroot/nlohmann-include/nlohmann"
# A copied or moved tree keeps the build tree's cache, which names the folder
# it was made in and which CMake then refuses: the build tree starts again,
# keeping only the dependencies' sysroot, which names no folder it needs.
cache=build-windows/CMakeCache.txt
if [ -f "$cache" ] && [ "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")" != "$(pwd -P)" ]; then
  echo "build-windows was configured in another folder: configuring it again here"
  find build-windows -mindepth 1 -maxdepth 1 ! -name deps -exec rm -rf {} +
fi
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DTARNWICK_WINDOWS_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_BUILD_BENCHMARKS=OFF "$@" >/dev/null
cmake --build build-windows -j"${TARNWICK_JOBS:-$(nproc)}"
