#!/usr/bin/env bash
# The Windows library's tests under headless wine: builds the Windows tree
# (scripts/windows-build.sh), adds the wine tests to the i386 tree in build/
# (they start the local storage service on this machine and run the Windows
# host simulator and the library under wine), and runs them. Extra arguments
# go to ctest (for example -R Tour).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/windows-build.sh
scripts/build.sh -DTARNWICK_WINDOWS_TREE="$PWD/build-windows"
export WINEDEBUG=-all
unset DISPLAY
cd build
ctest --output-on-failure -L windows -j"$(nproc)" --timeout 900 "$@"
