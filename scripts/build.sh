#!/usr/bin/env bash
# Installs what is missing, then configures and builds the 64-bit local storage
# service in build-service/ (scripts/service-build.sh) and the i386 tree in
# build/, whose benchmarks and large-body tests start that service. Arguments
# go to the i386 tree's configuration. TARNWICK_JOBS sets the parallel jobs
# (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/service-build.sh
cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake \
  -DTARNWICK_SERVICE_PROGRAM="$PWD/build-service/StorageService/tarnwick-storage" "$@" >/dev/null
cmake --build build -j"${TARNWICK_JOBS:-$(nproc)}"
