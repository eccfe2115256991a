#!/usr/bin/env bash
# The fuzzers of fuzz/ as libFuzzer programs (clang, 64-bit, AddressSanitizer
# and UndefinedBehaviorSanitizer) in build-fuzz/.
#   scripts/fuzz.sh            replays every corpus and regression, then fuzzes
#                              each target for FUZZ_SECONDS (default 15)
#   scripts/fuzz.sh runs N     N runs of each target, one after another (the
#                              long runs whose figures fuzz/REPORT.md keeps)
# New inputs go to a temporary folder, not into the committed corpus; a
# crashing input is kept there and named on the output.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
missing=()
for p in clang-14 libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
for p in libcpprest-dev libjsonparser-dev libssl-dev libcpp-httplib-dev libsqlite3-dev; do
  dpkg-query -W -f='${Status}' "$p:amd64" 2>/dev/null | grep -q 'ok installed' || missing+=("$p:amd64")
done
[ ${#missing[@]} -eq 0 ] || { apt-get update -q; apt-get install -y -q "${missing[@]}"; }

cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTARNWICK_LIBFUZZER=ON -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz -j"${TARNWICK_JOBS:-$(nproc)}" --target fuzzers

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-fuzz && ctest --output-on-failure -R fuzz_replay)

work=$(mktemp -d /tmp/tarnwick-fuzz.XXXXXX)
status=0
for program in build-fuzz/fuzz/fuzz-*; do
  name=${program##*/fuzz-}
  mkdir -p "$work/$name"
  if [ "${1:-}" = runs ]; then
    limit=(-runs="${2:?runs needs a count}")
  else
    limit=(-max_total_time="${FUZZ_SECONDS:-15}")
  fi
  echo "== fuzz-$name ${limit[*]}"
  set +e
  "$program" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$name-" "$work/$name" "fuzz/corpus/$name" >"$work/$name.log" 2>&1
  code=$?
  set -e
  grep -E '^(stat::|#[0-9]+ +DONE|==[0-9]+==|SUMMARY|.*runtime error|artifact_prefix)' "$work/$name.log" || true
  if [ "$code" -ne 0 ] || ls "$work/$name"-* >/dev/null 2>&1; then
    echo "fuzz-$name failed (exit $code); input and log kept in $work"
    status=1
  fi
done
[ "$status" -eq 0 ] && rm -rf "$work"
exit "$status"
