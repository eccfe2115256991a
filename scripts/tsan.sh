#!/usr/bin/env bash
# A 64-bit build with the thread sanitizer, running the extension's tests:
# races between the host's thread and request continuations show up here.
#
#   scripts/tsan.sh               the run scripts/test.sh makes
#   scripts/tsan.sh --race-probe  a build of its own (build-tsan-probe) with
#                                 deliberate races on a text, a list and a
#                                 shared record of the model, and reads off
#                                 the lock of each list that replies publish
#                                 into while the host reads it; succeeds only
#                                 when each is reported. Never part of CI.
#
# TARNWICK_JOBS sets the build's parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
# The amd64 libraries of the extension's tests, beside the service's that
# setup.sh always installs.
scripts/setup.sh libcpprest-dev:amd64 libjsonparser-dev:amd64 libgtest-dev:amd64
probe=OFF
dir=build-tsan
if [ "${1:-}" = --race-probe ]; then probe=ON; dir=build-tsan-probe; fi
flags="-fsanitize=thread -g"
cmake -S . -B "$dir" -DTARNWICK_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_RACE_PROBE=$probe \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$dir" -j"${TARNWICK_JOBS:-$(nproc)}" --target extension_tests
# ignore_noninstrumented_modules, and what the suppressions drop: see the file.
options="second_deadlock_stack=1 ignore_noninstrumented_modules=1 suppressions=$PWD/tests/tsan.supp"

if [ "$probe" = ON ]; then
  # Each probe (test:function) must stop with a report whose stacks name the
  # racing code. The list probes' host thread reads on and on before the
  # reply lands, so the stack of its earlier read needs a longer history.
  unreported=0
  for entry in RaceProbeTest.{TextField,ListField,SharedRecordField}:RaceOnField \
               ModelListProbeTest.{Buckets,LifecycleRules,Objects,Metadata}:ListLengthOffTheLock; do
    test=${entry%%:*}
    output=$(TSAN_OPTIONS="halt_on_error=1 history_size=7 $options" \
      "$dir/tests/extension/extension_tests" --gtest_filter="$test" 2>&1 || true)
    if grep -q 'WARNING: ThreadSanitizer: data race' <<<"$output" &&
       grep -q "${entry#*:}" <<<"$output"; then
      echo "race on the model reported: $test"
    else
      echo "race on the model NOT reported: $test"
      unreported=1
    fi
  done
  exit $unreported
fi

cd "$dir"
# At most four tests at once: the tests give a request 2 seconds in all, and
# more sanitized processes than that, on a busy machine, slow requests past it.
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
TSAN_OPTIONS="halt_on_error=1 $options" \
  ctest --output-on-failure -j"$jobs" -R '^(Core|Login|JsonKey|Renewal|Project|Pipeline|Hardening|Bucket|Lifecycle|Object|ModelList|NetworkFault)' \
    -E 'FilesBeyondTwoGibibytes' --timeout 600
