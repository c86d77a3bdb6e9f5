#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the host and starts it. Arguments go to the host.
# Only what the host needs is installed and built; scripts/test.sh adds the tests' share.
# With a display the window opens. Without one the host runs headless on a virtual X server of its
# own; with no arguments it then serves viewers in direct mode, since a build without its own
# signaling backend cannot use mesh mode, at the machine's LAN address (scripts/lan_address.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" --host
bash "$root/scripts/build.sh" --host
args=("$@")
if [ -z "${DISPLAY:-}" ]; then
  exec {displayfd}<> <(:)
  Xvfb -displayfd "$displayfd" -screen 0 1920x1080x24 -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
  read -r -t 30 display_number <&"$displayfd"
  export DISPLAY=":$display_number"
  [ ${#args[@]} -gt 0 ] || args=(--sfu direct --public-host "$(bash "$root/scripts/lan_address.sh")")
  args=(--headless "${args[@]}")
fi
"$root/build/veltrasol" "${args[@]}"
