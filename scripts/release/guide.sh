#!/usr/bin/env bash
# Writes the game maker's guide as the release carries it: the pages of docs/
# (and their pictures) into OUT_FOLDER, with what only the repository's
# developers can use taken out, then checks that no page names a file or
# folder of the repository. In a page, a line "<!-- quote PATH -->" (the mark
# of a quoted example) is dropped, and so is every line from a line
# "<!-- repository -->" to the next line "<!-- /repository -->".
# Usage: guide.sh OUT_FOLDER [DOCS_FOLDER]
#   OUT_FOLDER is made when missing, its pages replaced; DOCS_FOLDER is the
#   guide's folder of a tree (the tests give another), by default docs/ of
#   this one.
set -euo pipefail
[ $# -eq 1 ] || [ $# -eq 2 ] || { echo "usage: $0 OUT_FOLDER [DOCS_FOLDER]" >&2; exit 2; }
docs=$(cd "${2:-$(dirname "$0")/../../docs}" && pwd)
top=$(dirname "$docs")
out=$1
mkdir -p "$out"

for page in "$docs"/*.md; do
  awk -v page="${page#"$top"/}" '
    function fail(what) { printf "%s:%d: %s\n", page, NR, what > "/dev/stderr"; failed = 1; exit 1 }
    /^<!-- quote [^ ]+ -->$/ { next }
    /^<!-- repository -->$/ { if (dropping) fail("a repository block inside another"); dropping = 1; next }
    /^<!-- \/repository -->$/ { if (!dropping) fail("the end of a repository block that was not opened"); dropping = 0; dropped = 1; next }
    dropping { next }
    # One blank line, not two, where a block between blank lines was dropped.
    dropped && $0 == "" && blank { dropped = 0; next }
    { print; blank = ($0 == ""); dropped = 0 }
    END { if (!failed && dropping) { printf "%s: a repository block left open\n", page > "/dev/stderr"; exit 1 } }
  ' "$page" >"$out/$(basename "$page")"
done
find "$docs" -maxdepth 1 -type f \( -name '*.svg' -o -name '*.png' \) -exec cp {} "$out/" \;

# The repository's own files and folders: its top-level folders, the build
# trees and the release folder, and any script.
folders=$(cd "$top" && for d in */; do printf '%s|' "${d%/}"; done)
pattern="(^|[^[:alnum:]_./~-])(${folders}build[[:alnum:]-]*|release)/|[[:alnum:]_-]+\\.sh\\b"
if grep -nE "$pattern" "$out"/*.md >&2; then
  echo "the release's guide in $out names repository paths (above): mark them in docs/ as <!-- repository --> lines" >&2
  exit 1
fi
