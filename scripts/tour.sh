#!/usr/bin/env bash
# The main job: builds everything, starts the local storage service (the 64-bit
# program of build-service/) on a free port with a data folder of its own, adds
# projects, buckets and a service account, runs the example event script
# through the host simulator, stops the service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh

bin=build-service/StorageService/tarnwick-storage
run=build/HostSimulator/tarnwick-run
data=$(mktemp -d /tmp/tarnwick-tour.XXXXXX)
service=
stop() {
  if [ -n "$service" ]; then kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; fi
  rm -rf "$data"
}
trap stop EXIT

"$bin" add-project --data "$data/service" --id tour-alpha --number 4242 --name "Tour Alpha"
"$bin" add-project --data "$data/service" --id tour-beta --number 4343 --name "Tour Beta"
"$bin" add-account --data "$data/service" --email tour@tarnwick.local \
  --projects tour-alpha,tour-beta --key-file "$data/tour.p12"
for bucket in tour-saves tour-logs tour-logs-archive; do
  "$bin" add-bucket --data "$data/service" --project tour-alpha --name "$bucket"
done
"$bin" add-bucket --data "$data/service" --project tour-beta --name tour-beta-bucket

"$bin" add-bucket --data "$data/service" --project tour-alpha --name tour-objects
printf '\x89PNG\r\n\x1a\n a picture for the tour' > "$data/tour.png"

"$bin" serve --data "$data/service" --port 0 >"$data/service.log" 2>&1 &
service=$!
for _ in $(seq 100); do
  grep -q '^origin: ' "$data/service.log" 2>/dev/null && break
  sleep 0.1
done
origin=$(sed -n 's/^origin: //p' "$data/service.log")
ca=$(sed -n 's/^ca: //p' "$data/service.log")
[ -n "$origin" ] || { cat "$data/service.log"; exit 1; }
echo "local storage service at $origin"

TARNWICK_SERVICE_ORIGIN="$origin" TARNWICK_CA_FILE="$ca" \
TOUR_KEY_FILE="$data/tour.p12" TOUR_EMAIL=tour@tarnwick.local \
TOUR_FILE="$data/tour.png" TOUR_DOWNLOAD="$data/downloaded.txt" \
  "$run" --timeout 60 examples/tour.json
