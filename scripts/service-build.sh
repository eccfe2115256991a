#!/usr/bin/env bash
# Configures and builds the local storage service alone, native 64-bit, in
# build-service/: the program the tour, the benchmarks and the tests of bodies
# past 4 GiB start (the i386 tree's own copy stops request bodies at 4 GiB - 1).
# Expects the packages of scripts/setup.sh. TARNWICK_JOBS sets the parallel
# jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-service -DTARNWICK_SERVICE_ONLY=ON >/dev/null
cmake --build build-service -j"${TARNWICK_JOBS:-$(nproc)}"
