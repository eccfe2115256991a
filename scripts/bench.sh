#!/usr/bin/env bash
# Builds the tree (scripts/build.sh) and runs every benchmark program under
# build/benchmarks/, each pinned to one CPU (the last one, or
# TARNWICK_BENCH_CPU; the objects benchmark is not pinned) and with the
# machine's load average printed before and after it, to go beside its
# figures. Arguments are passed to each program, for
# example
#   scripts/bench.sh --benchmark_repetitions=5
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
# The storage benchmark compares the service with nginx from Debian's packages. It runs
# its own nginx on a free port; the package's own server is kept from starting.
if [ ! -x /usr/sbin/nginx ]; then
  policy=/usr/sbin/policy-rc.d
  placed=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod +x "$policy" && placed=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q nginx-light || { apt-get update -q && apt-get install -y -q nginx-light; }
  if [ "$placed" = 1 ]; then rm -f "$policy"; fi
fi
cpu=${TARNWICK_BENCH_CPU:-$(( $(nproc) - 1 ))}
status=0
while IFS= read -r program; do
  # Only ELF executables are benchmark programs.
  [ "$(head -c 4 "$program" | tr -d '\0')" = $'\x7fELF' ] || continue
  # The random-sequence host has its own command (benchmarks/chaos/README.md),
  # and the soak takes a quarter of an hour (benchmarks/README.md).
  [ "$(basename "$program")" != tarnwick-chaos ] || continue
  [ "$(basename "$program")" != tarnwick-soak ] || continue
  echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "$(basename "$program")" = object_benchmarks ]; then
    # It times transfers beside curl against a service it starts: pinned,
    # all three would share one core.
    echo "== ${program#build/} (not pinned)"
    "$program" "$@" || status=1
  else
    echo "== ${program#build/} (pinned to CPU $cpu)"
    taskset -c "$cpu" "$program" "$@" || status=1
  fi
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
done < <(find build/benchmarks -type f -perm -u+x -not -path '*/CMakeFiles/*' | sort)
exit "$status"
