#!/usr/bin/env bash
# A host-only setup installs none of the tests' packages while the full one (CI) keeps them all,
# and the program configures without them: GoogleTest, Google Benchmark and the decoder are hidden
# from CMake here, as they are missing on a machine that only ran the first start.
set -euo pipefail
root=${1:?usage: $0 SOURCE_DIR}
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

host=$(bash "$root/scripts/setup.sh" --host --list)
full=$(bash "$root/scripts/setup.sh" --list)
listed() { grep -qxF "$1" <<<"$2"; }

test_only=(libgtest-dev libgmock-dev googletest libbenchmark-dev libavcodec-dev libswscale-dev
           chromium chromium-driver coturn miniupnpd clang-16 openbox xdotool imagemagick)
for package in "${test_only[@]}"; do
  listed "$package" "$host" && fail "the host-only setup installs $package"
  listed "$package" "$full" || fail "the full setup does not install $package"
done
while read -r package; do
  listed "$package" "$full" || fail "the full setup leaves out the host's $package"
done <<<"$host"
# What scripts/start.sh and scripts/lan_address.sh run beyond bash's essential tools; a minimal
# root (debootstrap --variant=minbase, a container) has none of them.
for package in xvfb util-linux iproute2; do
  listed "$package" "$host" || fail "the host-only setup leaves out $package, which scripts/start.sh uses"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# pkg-config sees every module but the decoder's.
mkdir "$work/pkgconfig"
for dir in $(pkg-config --variable pc_path pkg-config | tr : ' '); do
  for pc in "$dir"/*.pc; do
    name=${pc##*/}
    case "$name" in libav*|libsw*|\*.pc) continue ;; esac
    [ -e "$work/pkgconfig/$name" ] || ln -s "$pc" "$work/pkgconfig/$name"
  done
done
if ! PKG_CONFIG_LIBDIR="$work/pkgconfig" cmake -S "$root" -B "$work/build" -DBUILD_TESTING=OFF \
     -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
     >"$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  fail "a host-only build does not configure without the test packages"
else
  targets=$(sed 's|.*/CMakeFiles/||; s|\.dir$||' "$work/build/CMakeFiles/TargetDirectories.txt")
  listed veltrasol "$targets" || fail "the host-only build has no program target"
  grep -E '^(test|bench)_' <<<"$targets" && fail "the host-only build still has tests or benchmarks"
fi
exit "$status"
