#!/usr/bin/env bash
# The whole suite once more on the i386 tree built with AddressSanitizer (with
# its leak checker, which works on i386 with gcc 12) and
# UndefinedBehaviorSanitizer, in build-asan/. Every report ends the test that
# shows it. Extra arguments go to ctest (for example -R Core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# gcc's own i386 sanitizer runtimes (g++-multilib brings them too); clang's
# are not needed.
missing=()
for p in lib32asan8 lib32ubsan1; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] || { apt-get update -q; apt-get install -y -q "${missing[@]}"; }
# The tests of bodies past 4 GiB start the 64-bit service (not sanitized).
scripts/service-build.sh

# The flags replace the toolchain file's, so -m32 is given again here.
# -O1 and line tables only: the reports keep function, file and line, and the
# tree builds in about half the time -O2 -g takes.
flags="-m32 -O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined,float-cast-overflow"
flags+=" -fno-sanitize-recover=all"
# Tests run three to five times slower here: their time-outs are raised for
# this build only.
cmake -S . -B build-asan -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO=-DNDEBUG -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-DNDEBUG \
  -DTARNWICK_BUILD_BENCHMARKS=OFF -DTARNWICK_TEST_TIMEOUT=600 -DTARNWICK_TEST_DISCOVERY_TIMEOUT=300 \
  -DTARNWICK_SERVICE_PROGRAM="$PWD/build-service/StorageService/tarnwick-storage" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null
cmake --build build-asan -j"${TARNWICK_JOBS:-$(nproc)}"

supp="$PWD/tests/sanitizers"
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:suppressions=$supp/asan.supp"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
cd build-asan
ctest --output-on-failure -j"${TARNWICK_JOBS:-$(nproc)}" --timeout 1200 "$@"
