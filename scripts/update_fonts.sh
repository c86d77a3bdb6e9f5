#!/usr/bin/env bash
# Refreshes gui/fonts/ from the npm package of the Inter typeface (version 4.001 = inter-ui 4.1.1):
# the Light, Regular and Bold faces in their Latin web subset, and the licence text beside them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent inter-ui@4.1.1 >/dev/null && tar xzf inter-ui-4.1.1.tgz)
for face in Light Regular Bold; do
  cp "$work/package/web-latin/Inter-$face-subset.woff2" "$root/gui/fonts/Inter-$face.woff2"
done
cp "$work/package/LICENSE.txt" "$root/gui/fonts/Inter-OFL.txt"
