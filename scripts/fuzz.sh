#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer + UBSan) in build-fuzz/ and runs
# one, several or all of them:
#   scripts/fuzz.sh                          build, then every target for 10 s, one at a time
#   scripts/fuzz.sh --seconds 600 -j 4 sdp_offer rtcp
#   scripts/fuzz.sh --build-only | --run-only [--build-dir DIR]
# Each run starts from the seeds in fuzz/corpus/<target>/ (never written to) plus what earlier runs
# found (build-fuzz/fuzz-work/<target>/corpus/). A crash, leak, time-out or allocation above the
# limit leaves its input in build-fuzz/fuzz-work/<target>/ and fails the script; copy such an
# input into fuzz/corpus/<target>/ with the fix, so that every later run replays it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=10
parallel=1
build_step=1
run_step=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    -j|--parallel) parallel=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --build-only) run_step=0; shift ;;
    --run-only) build_step=0; shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

if [ "$build_step" = 1 ]; then
  # Debian 12's clang 14 cannot read libstdc++ 12's <expected>; clang 16 can (scripts/setup.sh).
  compiler=${FUZZ_CXX:-clang++-16}
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_C_COMPILER="${compiler/++/}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DVELTRASOL_FUZZ=ON -DBUILD_TESTING=OFF -DVELTRASOL_BENCHMARKS=OFF "${launcher[@]}" >/dev/null
  cmake --build "$build" --target veltrasol_fuzzers -j "${JOBS:-4}"
fi
[ "$run_step" = 1 ] || exit 0

if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

# Limits of one input: a reader of outside input must never need more than this.
limits_for() {
  case "$1" in
    # An icon property is as large as the input, up to 64 K pixels here; a thumbnail's cost is
    # bounded by its edge, so an allocation sized by the source's shape is a finding.
    net_wm_icon) echo "-max_len=262144 -malloc_limit_mb=64" ;;
    *) echo "-malloc_limit_mb=256" ;;
  esac
}

run_target() {
  local name=$1 work="$build/fuzz-work/$1"
  local binary="$build/fuzz/fuzz_$name" dict="$root/fuzz/dict/$name.dict"
  mkdir -p "$work/corpus" "$work/artifacts"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$work/artifacts/" $(limits_for "$name"))
  [ -f "$dict" ] && options+=(-dict="$dict")
  if [ ! -x "$binary" ]; then
    echo "fuzz_$name: FAILED (not built: $binary)"
    return 1
  fi
  local status=0
  touch "$work/started"
  nice -n 10 "$binary" "${options[@]}" "$work/corpus" "$root/fuzz/corpus/$name" >"$work/log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  if [ "$status" = 0 ]; then
    echo "fuzz_$name: passed (${runs:-?} executions in ${seconds} s)"
  else
    echo "fuzz_$name: FAILED (exit $status; log $work/log)"
    { grep -m1 -E '^==[0-9]+== ?ERROR|runtime error|^SUMMARY|deadly signal' "$work/log" || tail -2 "$work/log"; } |
      sed 's/^/  /'
    find "$work/artifacts" -type f -newer "$work/started" | sed 's/^/  input: /'
    return 1
  fi
}

failed=0
running=0
pids=()
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
for name in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  (run_target "$name" >"$results/$name" 2>&1 || echo failed >"$results/$name.failed"; cat "$results/$name") &
  pids+=($!)
  running=$((running + 1))
done
wait
for name in "${targets[@]}"; do
  [ -e "$results/$name.failed" ] && failed=$((failed + 1))
done
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
[ "$failed" = 0 ]
