#!/usr/bin/env bash
# Runs one example event script of the game maker's guide (docs/) against a
# local storage service that holds the guide's world, then stops the service.
#
#   scripts/guide-example.sh SCRIPT.json                  prints what the script prints
#   scripts/guide-example.sh --check EXPECTED SCRIPT.json compares with an expected output
#   scripts/guide-example.sh --update EXPECTED SCRIPT.json writes the expected output
#
# The expected outputs keep the guide's folder as <guide>, the service's port
# as <port> and the service's times as <time>. The programs come from build/,
# the service from build-service/ (scripts/build.sh), unless TARNWICK_STORAGE,
# TARNWICK_RUN, TARNWICK_LIBRARY and TARNWICK_DEFINITION name others;
# TARNWICK_RUN_QUIET sets tarnwick-run's --quiet (milliseconds).
#
# The world: two projects, Skyward Main (skyward-main, number 5101) with the
# buckets skyward-levels, skyward-logs and skyward-saves, and Skyward Test
# (skyward-test, number 5202) with skyward-test-scratch; three service
# accounts with their key files in <guide>/keys/: builder@skyward.example
# (both projects), player@skyward.example (read-only, Skyward Main) and
# tester@skyward.example (Skyward Test, its key file made with another
# password than the extension's setting); the files <guide>/files/slot-1.sav,
# <guide>/files/level-3.json and <guide>/files/theme.ogg (32 MiB, a transfer
# long enough to watch); and an empty folder <guide>/work/. The
# script reads the folder as ${GUIDE}.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode=run expected=
case "${1:-}" in
  --check | --update) mode=${1#--}; expected=${2:?an expected output file}; shift 2 ;;
esac
script=${1:?usage: scripts/guide-example.sh [--check EXPECTED | --update EXPECTED] SCRIPT.json}

storage=${TARNWICK_STORAGE:-$root/build-service/StorageService/tarnwick-storage}
run=${TARNWICK_RUN:-$root/build/HostSimulator/tarnwick-run}
library=${TARNWICK_LIBRARY:-$root/build/Tarnwick/Tarnwick.mfx}
definition=${TARNWICK_DEFINITION:-$root/definition/Tarnwick.json}
for program in "$storage" "$run" "$library"; do
  [ -e "$program" ] || { echo "guide-example: $program is missing; build first (scripts/build.sh)" >&2; exit 4; }
done

guide=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-guide.XXXXXX")
service=
stop() {
  if [ -n "$service" ]; then kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; fi
  rm -rf "$guide"
}
trap stop EXIT

data=$guide/service
mkdir -p "$guide/keys" "$guide/files" "$guide/work"
{
  "$storage" add-project --data "$data" --id skyward-main --number 5101 --name "Skyward Main"
  "$storage" add-project --data "$data" --id skyward-test --number 5202 --name "Skyward Test"
  "$storage" add-account --data "$data" --email builder@skyward.example \
    --projects skyward-main,skyward-test --key-file "$guide/keys/builder.p12"
  "$storage" add-account --data "$data" --email player@skyward.example --read-only \
    --projects skyward-main --key-file "$guide/keys/player.p12"
  "$storage" add-account --data "$data" --email tester@skyward.example --password not-the-setting \
    --projects skyward-test --key-file "$guide/keys/tester.p12"
  for bucket in skyward-saves skyward-levels skyward-logs; do
    "$storage" add-bucket --data "$data" --project skyward-main --name "$bucket"
  done
  "$storage" add-bucket --data "$data" --project skyward-test --name skyward-test-scratch
} >/dev/null
printf 'SKY1\0\1\2 slot one: level 3, 1200 coins\n' >"$guide/files/slot-1.sav"
printf '{"name": "Cloud Bridge", "tiles": [1, 1, 0, 2]}\n' >"$guide/files/level-3.json"
head -c $((32 << 20)) /dev/zero | tr '\0' 'm' >"$guide/files/theme.ogg"

"$storage" serve --data "$data" --port 0 >"$guide/service.log" 2>&1 &
service=$!
for _ in $(seq 300); do
  grep -q '^origin: ' "$guide/service.log" 2>/dev/null && break
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
origin=$(sed -n 's/^origin: //p' "$guide/service.log")
ca=$(sed -n 's/^ca: //p' "$guide/service.log")
[ -n "$origin" ] || { cat "$guide/service.log" >&2; exit 4; }

code=0
output=$(TARNWICK_SERVICE_ORIGIN="$origin" TARNWICK_CA_FILE="$ca" GUIDE="$guide" \
  "$run" --library "$library" --definition "$definition" --timeout 90 \
  --quiet "${TARNWICK_RUN_QUIET:-300}" "$script" 2>&1) || code=$?

if [ "$mode" = run ]; then
  printf '%s\n' "$output"
  exit "$code"
fi
# Masked: the folder, the port and the service's times (RFC 3339).
port=${origin##*:}
masked=$(printf '%s\n' "$output" | sed -e "s|$guide|<guide>|g" -e "s|:$port\\b|:<port>|g" \
  -e 's/[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\(\.[0-9]*\)\?Z/<time>/g')
masked+=$'\n'"exit code $code"
if [ "$mode" = update ]; then
  printf '%s\n' "$masked" >"$expected"
  exit 0
fi
if ! diff -u --label expected --label actual "$expected" <(printf '%s\n' "$masked"); then
  echo "guide-example: the output of $script differs from $expected" >&2
  exit 1
fi
