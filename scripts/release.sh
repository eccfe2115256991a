#!/usr/bin/env bash
# Puts the Windows library, its settings-file example, INSTALL.txt and the
# game maker's guide into release/Tarnwick/, ready to copy: builds the Windows
# tree first (scripts/windows-build.sh). The library is stripped of its debug
# symbols; the guide is the release's copy of docs/ (scripts/release/guide.sh).
# Then checks the folder: every file there, and no page of the guide naming a
# file or folder of the repository.
#
# Works from any copy of the tree: a build-windows/ configured for another
# folder (a copied or moved tree) is configured again here, and only its
# dependencies (build-windows/deps, kept while unchanged) are kept.
#
#   TARNWICK_RELEASE_OUT   the folder to fill instead of release/Tarnwick
#   TARNWICK_RELEASE_TREE  a built Windows tree to take the library from,
#                          instead of building build-windows/ (the tests)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd -P)
out=${TARNWICK_RELEASE_OUT:-release/Tarnwick}
tree=${TARNWICK_RELEASE_TREE:-}

# The folder a CMake cache entry names, without symbolic links; empty when it
# names none or a folder that is gone.
cached_folder() {
  local folder
  folder=$(sed -n "s/^$1:INTERNAL=//p" build-windows/CMakeCache.txt)
  [ -n "$folder" ] && (cd "$folder" 2>/dev/null && pwd -P) || true
}

if [ -z "$tree" ]; then
  configure=()
  if [ -f build-windows/CMakeCache.txt ] &&
     { [ "$(cached_folder CMAKE_HOME_DIRECTORY)" != "$top" ] ||
       [ "$(cached_folder CMAKE_CACHEFILE_DIR)" != "$(cd build-windows && pwd -P)" ]; }; then
    echo "build-windows/ was configured for $(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' build-windows/CMakeCache.txt):" \
         "configuring it again for $top, keeping its dependencies"
    # The compiler launchers (ccache) the old tree was configured with stay.
    for entry in CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER; do
      launcher=$(sed -n "s/^$entry:[A-Z]*=//p" build-windows/CMakeCache.txt)
      if [ -n "$launcher" ]; then configure+=("-D$entry=$launcher"); fi
    done
    find build-windows -mindepth 1 -maxdepth 1 ! -name deps -exec rm -rf {} +
  fi
  scripts/windows-build.sh "${configure[@]}"
  tree=build-windows
fi

rm -rf "$out"
mkdir -p "$out"
i686-w64-mingw32-strip --strip-debug -o "$out/Tarnwick.mfx" "$tree/Tarnwick/Tarnwick.mfx"
cp docs/Tarnwick.ini.example scripts/release/INSTALL.txt "$out/"
scripts/release/guide.sh "$out/guide"

# The folder holds what INSTALL.txt names, and the library is the 32-bit
# Windows one.
for file in Tarnwick.mfx Tarnwick.ini.example INSTALL.txt guide/README.md guide/getting-started.md \
            guide/concepts.md guide/concepts.svg guide/examples.md guide/reference.md; do
  [ -s "$out/$file" ] || { echo "the release lacks $file" >&2; exit 1; }
done
# A PE file ("PE\0\0" at the offset the word at 60 gives) for the i386
# machine (0x14c).
pe=$(od -An -tu4 -j60 -N4 "$out/Tarnwick.mfx" | tr -d ' ')
[ "$(od -An -tx1 -j"$pe" -N6 "$out/Tarnwick.mfx" | tr -d ' \n')" = 504500004c01 ] ||
  { echo "$out/Tarnwick.mfx is not a 32-bit Windows library" >&2; exit 1; }
echo "release in $out:"
ls -l "$out"
