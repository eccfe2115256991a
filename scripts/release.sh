#!/usr/bin/env bash
# Puts the Windows library, its settings-file example, the installation notes
# and the game maker's guide into release/Tarnwick/, ready to copy: builds the
# Windows tree first (scripts/windows-build.sh, which also takes a tree copied
# or moved from elsewhere). The library is stripped of its debug symbols; the
# guide is the one a release carries (scripts/release-guide.sh), without the
# repository's paths.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/windows-build.sh
out=release/Tarnwick
rm -rf "$out"
mkdir -p "$out"
i686-w64-mingw32-strip --strip-debug -o "$out/Tarnwick.mfx" build-windows/Tarnwick/Tarnwick.mfx
cp docs/Tarnwick.ini.example "$out/"
scripts/release-guide.sh "$out/guide"
cat > "$out/INSTALL.txt" <<'TEXT'
Tarnwick for Windows
====================

This folder holds:
  Tarnwick.mfx           the extension (a 32-bit Windows library)
  Tarnwick.ini.example   every setting, to start a game's Tarnwick.ini from
  guide\                 the game maker's guide; start with guide\README.md
  INSTALL.txt            this file

Into the game-creation tool
  1. Close the tool.
  2. Copy Tarnwick.mfx into the tool's Extensions folder (the folder
     "Extensions" in the tool's own folder), which the editor reads.
  3. Copy Tarnwick.mfx into the tool's Data\Runtime folder too (the folder
     "Data\Runtime" in the tool's own folder), which the games the tool
     builds and runs read. A tool that keeps no Data\Runtime folder needs
     step 2 only.
  4. Start the tool: Tarnwick is among the objects to insert.

What a shipped game carries
  - Tarnwick.mfx, with the game: beside the game's executable, or in its
    Data\Runtime folder where the game keeps its extensions there.
  - Tarnwick.ini beside Tarnwick.mfx: a copy of Tarnwick.ini.example that
    sets what the game needs (the service's origin when it is not the
    default one, time-outs, limits). Settings the game does not change can
    be left out.
  - The key file of the game's own account: an account with access to the
    buckets the game uses and no more, read-only where the game only reads,
    at the path the game's login action names.

What a shipped game must not carry
  - The guide (the guide folder) and the example scripts.
  - Tarnwick.ini.example (ship Tarnwick.ini instead).
  - The key file of an account that owns or administers the project, or of
    your own development account: whoever has the game's files has the
    account of the key file they hold. See "Shipping a key file inside a
    game" in guide\getting-started.md.
TEXT
echo "release in $out:"
ls -l "$out"
