#!/usr/bin/env bash
# A 64-bit build with the thread sanitizer, running the extension's tests:
# races between the host's thread and request continuations show up here.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
missing=()
for p in libcpprest-dev libjsonparser-dev libssl-dev libgtest-dev libcpp-httplib-dev \
         libsqlite3-dev; do
  dpkg-query -W -f='${Status}' "$p:amd64" 2>/dev/null | grep -q 'ok installed' || missing+=("$p:amd64")
done
[ ${#missing[@]} -eq 0 ] || { apt-get update -q; apt-get install -y -q "${missing[@]}"; }
flags="-fsanitize=thread -g"
cmake -S . -B build-tsan -DTARNWICK_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
cmake --build build-tsan -j"$(nproc)" --target extension_tests
cd build-tsan
# At most four tests at once: the tests give a request 2 seconds in all, and
# more sanitized processes than that, on a busy machine, slow requests past it.
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_interceptors_accesses=1 suppressions=$PWD/../tests/tsan.supp" \
  ctest --output-on-failure -j"$jobs" -R '^(Core|Login|Project|Pipeline|Bucket|Lifecycle|Object)' \
    -E 'FilesBeyondTwoGibibytes' --timeout 600
