#!/usr/bin/env bash
# Writes the current files into the quotations of the guide's pages: the
# fenced block after each line "<!-- quote PATH -->" (PATH from the
# repository's top) gets the file's content. The test suite checks that they
# are equal. After changing an example, run
#   scripts/guide-example.sh --update examples/guide/NAME.out examples/guide/NAME.json
# and then this.
set -euo pipefail
cd "$(dirname "$0")/.."
for page in docs/*.md; do
  awk -v root="$PWD" '
    function emit(path,   line) {
      while ((getline line < (root "/" path)) > 0) print line
      close(root "/" path)
    }
    skipping && /^```$/ { skipping = 0; print; next }
    skipping { next }
    quoting && /^```/ { print; emit(path); skipping = 1; quoting = 0; next }
    /^<!-- quote [^ ]+ -->$/ { path = $3; quoting = 1 }
    { print }
  ' "$page" >"$page.new"
  if cmp -s "$page" "$page.new"; then rm "$page.new"; else mv "$page.new" "$page"; echo "updated $page"; fi
done
