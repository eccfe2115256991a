#!/usr/bin/env bash
# The whole test suite: installs, builds, runs every test under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600
cd ..
# The extension's tests once more in a 64-bit build under the thread sanitizer.
scripts/tsan.sh
