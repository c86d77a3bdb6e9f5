#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
# The tests start their own X servers, browsers and network namespaces; they need no display here.
unset DISPLAY
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)" --timeout 600
