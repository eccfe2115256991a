#!/usr/bin/env bash
# Installs what is missing, then configures and builds the i386 tree in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake "$@" >/dev/null
cmake --build build -j"$(nproc)"
