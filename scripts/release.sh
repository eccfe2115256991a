#!/usr/bin/env bash
# Puts the Windows library, its settings-file example and the game maker's
# guide into release/Tarnwick/, ready to copy: builds the Windows tree first
# (scripts/windows-build.sh). The library is stripped of its debug symbols.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/windows-build.sh
out=release/Tarnwick
rm -rf "$out"
mkdir -p "$out"
i686-w64-mingw32-strip --strip-debug -o "$out/Tarnwick.mfx" build-windows/Tarnwick/Tarnwick.mfx
cp docs/Tarnwick.ini.example "$out/"
mkdir -p "$out/guide"
find docs -maxdepth 1 -type f \( -name '*.md' -o -name '*.svg' -o -name '*.png' \) -exec cp {} "$out/guide/" \;
cat > "$out/INSTALL.txt" <<'TEXT'
Tarnwick for Windows

1. Copy Tarnwick.mfx into the extensions folder of the game-creation tool
   (and of its runtime, where the tool keeps one apart).
2. For a game you ship, copy Tarnwick.ini.example to Tarnwick.ini beside
   Tarnwick.mfx (or beside the game's executable) and set what the game
   needs; see the guide's getting-started page.
3. The guide is in the guide folder.
TEXT
echo "release in $out:"
ls -l "$out"
