#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test, then replays every
# fuzz target over its corpus for a few seconds (scripts/fuzz.sh, build-fuzz/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
# The tests start their own X servers, browsers and network namespaces; they need no display here.
unset DISPLAY
status=0
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)" --timeout 600 || status=$?
# A short regression run of the fuzz targets: a crash on a corpus input fails the run.
bash "$root/scripts/fuzz.sh" --seconds 5 -j 4 || status=$?
exit "$status"
