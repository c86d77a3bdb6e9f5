#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the host and starts it. Arguments go to the host.
# Without a display it runs headless on a virtual X server that it starts itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
if [ -z "${DISPLAY:-}" ]; then
  display=:77
  Xvfb "$display" -screen 0 1920x1080x24 -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
  export DISPLAY=$display
  sleep 1
  exec_args=(--headless "$@")
else
  exec_args=("$@")
fi
"$root/build/veltrasol" "${exec_args[@]}"
