#!/usr/bin/env bash
# Renders docs/concepts.dot into docs/concepts.svg with Graphviz (Debian's
# graphviz package, installed when missing) and stamps the SVG with the
# SHA-256 of its source, which the test suite compares with the source.
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v dot >/dev/null; then
  apt-get update -q && apt-get install -y -q graphviz
fi
hash=$(sha256sum concepts.dot | cut -d' ' -f1)
dot -Tsvg concepts.dot | sed "0,/<svg /s||<!-- source concepts.dot sha256 $hash -->\n<svg |" >concepts.svg.new
mv concepts.svg.new concepts.svg
echo "docs/concepts.svg rendered from concepts.dot ($hash)"
