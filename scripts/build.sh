#!/usr/bin/env bash
# Configures and builds the host, its tests and benchmarks in build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
launcher=()
# ccache, where present, lets several checkouts of the tree share their compiled objects.
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$root/build" -j "$(nproc)"
