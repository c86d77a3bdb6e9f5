#!/usr/bin/env bash
# Builds the host and its tests with sanitizers in a build folder of their own and runs the suites:
#   scripts/sanitize.sh address  [ctest arguments...]   AddressSanitizer + UBSan, build-asan/
#   scripts/sanitize.sh thread   [ctest arguments...]   ThreadSanitizer, build-tsan/
# e.g. scripts/sanitize.sh address -R 'Sdp|Rtcp'. JOBS (default 4) bounds compile and test jobs.
# Suppressions (scripts/sanitizers/*.supp) cover only libraries that are not instrumented.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-}
case "$kind" in
  address) build="$root/build-asan"; sanitize="address,undefined" ;;
  thread) build="$root/build-tsan"; sanitize="thread" ;;
  *) echo "usage: $0 address|thread [ctest arguments...]" >&2; exit 2 ;;
esac
shift
jobs=${JOBS:-4}
supp="$root/scripts/sanitizers"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# -O1 keeps the stacks readable and the instrumented suites fast enough.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DVELTRASOL_SANITIZE="$sanitize" -DVELTRASOL_BENCHMARKS=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

# Reports go to the test's own output; a report fails the test (exit code 66 is unmistakable).
# Programs the tests start inherit these settings (a test that gives one an environment of its own
# hands the *SAN_OPTIONS on), and a report in their output fails the test that started them.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=66:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="suppressions=$supp/ubsan.supp:print_stacktrace=1:halt_on_error=1:exitcode=66"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:exitcode=66:second_deadlock_stack=1:history_size=4"
unset DISPLAY
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 "$@"
