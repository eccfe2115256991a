#!/usr/bin/env bash
# The whole test suite: installs, builds, runs every test, in five trees:
#   build/       the i386 library and every test under CTest (with the short
#                random-sequence run and the fuzz corpora replayed);
#   build-windows/ the Windows library (mingw-w64), its host simulator and
#                tools, tested under headless wine by the tests that
#                scripts/windows-test.sh adds to build/;
#   build-tsan/  the extension's tests, 64-bit, under the thread sanitizer;
#   build-asan/  the whole suite again, i386, under AddressSanitizer, its leak
#                checker and UndefinedBehaviorSanitizer;
#   build-fuzz/  the fuzzers (clang, libFuzzer): corpora, regressions and a
#                short run of each.
# Each stage stops the command at its first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
stage() { printf '\n== %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }

stage "i386 build and suite"
scripts/build.sh
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600 -LE windows)

stage "Windows library under wine"
scripts/windows-test.sh

stage "thread sanitizer"
scripts/tsan.sh

stage "address, leak and undefined-behaviour sanitizers"
scripts/asan.sh

stage "fuzzers"
scripts/fuzz.sh

stage "passed"
