#!/usr/bin/env bash
# Installs the Debian packages that the host needs (--host) or, by default, everything that the
# build, the host and the tests need. Non-interactive and idempotent: a second run installs nothing
# new. --list prints the chosen packages instead of installing them.
set -euo pipefail

# What building and running the host takes.
host_packages=(
  # toolchain
  build-essential cmake pkg-config ca-certificates
  # core libraries
  libfmt-dev nlohmann-json3-dev libboost1.81-dev libssl-dev
  # X11 capture and thumbnails
  libxcb1-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-composite0-dev
  libxcb-randr0-dev libxcb-xfixes0-dev libxcb-ewmh-dev libxcb-icccm4-dev libpng-dev
  # conversion and encoding
  libyuv-dev libx264-dev
  # WebRTC layer
  libnice-dev libsrtp2-dev libglib2.0-dev
  # UPnP
  libminiupnpc-dev
  # desktop window; a Japanese face for the page's fallback (many error and warning lines are
  # Japanese): IPAex Gothic, 6 MB installed where the full CJK set takes 90 MB
  libgtk-3-dev libwebkit2gtk-4.1-dev fonts-ipaexfont-gothic
  # what scripts/start.sh runs without a display: the virtual X server, setsid, and ip for the
  # LAN address (a minimal root has no iproute2)
  xvfb util-linux iproute2
)

# What the tests, benchmarks and fuzz targets take on top.
test_packages=(
  # version control for working on the checkout; the include check
  git python3
  # test frameworks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # X server tools, window manager, decoder, browser, network peers
  openbox x11-utils x11-xserver-utils xdotool
  libavcodec-dev libavutil-dev libswscale-dev
  chromium chromium-driver
  miniupnpd miniupnpd-nftables nftables coturn procps psmisc
  dbus-x11 imagemagick
  # fuzzing (scripts/fuzz.sh): clang 16 with libFuzzer and the sanitizer runtimes
  clang-16 libclang-rt-16-dev
)

host_only=0
list_only=0
for arg in "$@"; do
  case "$arg" in
    --host) host_only=1 ;;
    --list) list_only=1 ;;
    *) echo "usage: $0 [--host] [--list]" >&2; exit 2 ;;
  esac
done

packages=("${host_packages[@]}")
if [ "$host_only" = 0 ]; then
  packages+=("${test_packages[@]}")
  # Node.js with npm (the page's tests) may come from another channel already; Debian's packages
  # only fill a gap.
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi

if [ "$list_only" = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
apt_opts=(-y -q -o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  # Package install scripts of miniupnpd and coturn try to start services; the tests run their own.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  echo "miniupnpd miniupnpd/start_daemon boolean false" | debconf-set-selections 2>/dev/null || true
  apt-get -o DPkg::Lock::Timeout=600 update -q
  apt-get install "${apt_opts[@]}" --no-install-recommends "${missing[@]}"
fi
[ "$host_only" = 1 ] && exit 0

# playwright-core drives the system Chromium; it never downloads a browser of its own.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$root/tests/js/package.json" ] && [ ! -d "$root/tests/js/node_modules/playwright-core" ]; then
  (cd "$root/tests/js" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
fi
