#!/usr/bin/env bash
# Configures and builds in build/: by default the host, its tests and benchmarks; with --host only
# the program, so that it needs none of the test packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
host_only=0
case "${1:-}" in
  --host) host_only=1 ;;
  "") ;;
  *) echo "usage: $0 [--host]" >&2; exit 2 ;;
esac

options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
# ccache, where present, lets several checkouts of the tree share their compiled objects.
if command -v ccache >/dev/null 2>&1; then
  options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
targets=()
if [ "$host_only" = 1 ]; then
  # Only a new build folder leaves the tests out: one that has them keeps them for the next test run.
  [ -f "$build/CMakeCache.txt" ] || options+=(-DBUILD_TESTING=OFF)
  targets=(--target veltrasol)
else
  # A folder first made for the host alone gains its tests and benchmarks here.
  options+=(-DBUILD_TESTING=ON -DVELTRASOL_BENCHMARKS=ON)
fi
cmake -S "$root" -B "$build" "${options[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
