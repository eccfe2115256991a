#!/usr/bin/env bash
# The release's copy of the guide (scripts/release/guide.sh). Of docs/ as it
# stands: every page and picture is there, a page of the copy only lacks lines
# of its page in docs/, no mark is left and every link to a page or picture
# finds it in the copy. Of small made-up trees: a path of the tree outside the
# marked lines, or a marked block left open, fails the copy; marked lines,
# object names and home folders do not.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
guide=$top/scripts/release/guide.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

"$guide" "$work/guide" || fail "the copy of docs/ failed"
for source in "$top"/docs/*.md "$top"/docs/*.svg; do
  copy=$work/guide/$(basename "$source")
  [ -s "$copy" ] || { fail "$(basename "$source") is missing from the copy"; continue; }
  if diff "$source" "$copy" | grep -q '^>'; then fail "$(basename "$source"): the copy has lines its page lacks"; fi
done
if grep -n -e '^<!-- quote ' -e '^<!-- repository -->' -e '^<!-- /repository -->' "$work/guide"/*.md; then
  fail "marks left in the copy (above)"
fi
while read -r target; do
  [ -f "$work/guide/$target" ] || fail "a link to $target, which the copy lacks"
done < <(grep -ohE '\]\([^)#:]+\.(md|svg|png)' "$work/guide"/*.md | sed 's/^](//' | sort -u)

# name | page | expected: pass, or fail
cases=(
  "a script outside the marks|Run \`scripts/build.sh\` first.|fail"
  "a build tree outside the marks|the library, \`build/Tarnwick/Tarnwick.mfx\`|fail"
  "a top-level folder outside the marks|see \`StorageService/README.md\`|fail"
  "a block left open|<!-- repository -->\nRun \`scripts/build.sh\` first.|fail"
  "an end without a start|text\n<!-- /repository -->|fail"
  "marked lines|Before.\n<!-- repository -->\nRun \`scripts/build.sh\` first.\n<!-- /repository -->\nAfter.|pass"
  "object names and home folders|objects such as \`saves/slot-1.sav\` and \`levels/\`, data in \`~/skyward-data/ca.pem\`|pass"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name page expected <<<"$entry"
  tree=$work/tree-$RANDOM
  mkdir -p "$tree/docs" "$tree/scripts" "$tree/StorageService"
  printf '%b\n' "$page" >"$tree/docs/page.md"
  if "$guide" "$tree/out" "$tree/docs" 2>"$tree/errors"; then got=pass; else got=fail; fi
  [ "$got" = "$expected" ] || fail "$name: the copy should $expected, and did $got: $(cat "$tree/errors")"
  if [ "$got" = pass ] && grep -q 'scripts/' "$tree/out/page.md"; then fail "$name: marked lines kept"; fi
done

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "the release's guide: all checks passed"
