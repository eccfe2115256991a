#!/usr/bin/env bash
# The guide a release carries (scripts/release-guide.sh): every page and
# picture of docs/, and nothing that only the repository has: no path of the
# repository, no maintainer's mark.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-release-guide.XXXXXX")
trap 'rm -rf "$out"' EXIT
"$root/scripts/release-guide.sh" "$out"
status=0
for page in "$root"/docs/*.md "$root"/docs/*.svg; do
  [ -s "$out/$(basename "$page")" ] || { echo "missing from the release's guide: $(basename "$page")"; status=1; }
done
if grep -n -E '(scripts/|examples/|build/|build-service|build-windows|HostSimulator/|StorageService/|benchmarks/|definition/|docs/|tests/|Tarnwick/|release/|repository|\.sh\b|<!--)' "$out"/*.md; then
  echo "the release's guide names the repository (above)"
  status=1
fi
# The released text of a marked passage is there.
grep -q 'this release does not hold' "$out/getting-started.md" || { echo "the release's text of getting-started.md is missing"; status=1; }
exit $status
