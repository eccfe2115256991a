#!/usr/bin/env bash
# Writes the game maker's guide as a release carries it into OUT: the pages
# of docs/ and their pictures, without what only the repository has. In the
# pages, the lines between "<!-- repository -->" and "<!-- /repository -->"
# are left out, a comment that begins with the line "<!-- release" and ends
# with the line "-->" is given as text, and the "<!-- quote PATH -->" lines
# (the test suite's marks) go.
#   scripts/release-guide.sh OUT
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out=${1:?usage: scripts/release-guide.sh OUT}
mkdir -p "$out"
for file in "$root"/docs/*; do
  case "$file" in
    *.md)
      awk '
        /^<!-- repository -->$/ { hidden = 1; next }
        /^<!-- \/repository -->$/ { hidden = 0; next }
        hidden { next }
        /^<!-- release$/ { released = 1; next }
        released && /^-->$/ { released = 0; next }
        /^<!-- quote [^ ]+ -->$/ { next }
        { print }
      ' "$file" >"$out/$(basename "$file")" ;;
    *.svg | *.png) cp "$file" "$out/" ;;
  esac
done
