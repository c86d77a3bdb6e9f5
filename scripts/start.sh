#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the host and starts it. Arguments go to the host.
# Only what the host needs is installed and built; scripts/test.sh adds the tests' share.
# With a display the window opens. Without one the host runs headless on a virtual X server of its
# own; with no arguments it then serves viewers in direct mode, since a build without its own
# signaling backend cannot use mesh mode, at the machine's LAN address (scripts/lan_address.sh).
# A step that fails is named on standard error with its reason and exit status; a virtual X server
# that ends before it reports its display is named at once, after its own messages.
# SIGTERM, SIGINT and SIGHUP (as SIGTERM) go to the headless host, which ends in order (its viewers
# told at once); its virtual X server is stopped only after that, and the script exits with the
# host's status. A service manager that signals every process at once gets the same orderly end:
# the host takes its own copy and the one handed on as one stop, and an X server that goes first is
# part of that stop.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Ends the script after a failed step: says which and why, on standard error.
step_failed() {
  local status=$1 step=$2 reason=$3
  echo "start.sh: $step failed (exit status $status): $reason" >&2
  exit "$status"
}

# A step's command must exist before the step runs; otherwise bash alone would say little or, with
# its output hidden, nothing at all.
need_command() {
  local step=$1 command=$2 package=$3
  command -v "$command" >/dev/null 2>&1 ||
    step_failed 127 "$step" "the command \"$command\" is missing (Debian package $package, which scripts/setup.sh --host installs)"
}

bash "$root/scripts/setup.sh" --host ||
  step_failed $? "installing the host's packages (scripts/setup.sh --host)" "see its output above"
bash "$root/scripts/build.sh" --host ||
  step_failed $? "building the host (scripts/build.sh --host)" "see its output above"
program=$root/build/veltrasol
args=("$@")
[ -x "$program" ] || step_failed 1 "starting the host" "$program is not an executable program"

if [ -n "${DISPLAY:-}" ]; then
  exec "$program" "${args[@]}"
fi

# The virtual X server and the host get sessions of their own: a Ctrl-C at the terminal reaches
# this script alone, which hands it to the host (a second SIGINT more than a second after the first
# ends the host at once).
xvfb_pid=
xvfb_messages=
host_pid=
stop_xvfb() {
  [ -z "$xvfb_messages" ] || rm -f "$xvfb_messages"
  [ -n "$xvfb_pid" ] || return 0
  kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=
}
trap 'stop_xvfb' EXIT

need_command "starting the virtual X server" Xvfb xvfb
need_command "starting the virtual X server" setsid util-linux
# The X server's messages are kept until it has reported its display, to be shown if it fails first.
xvfb_messages=$(mktemp) ||
  step_failed 1 "starting the virtual X server (Xvfb)" "no temporary file for its messages"
# The X server alone holds the writing end of this pipe, so the read ends as soon as it reports its
# display or as soon as it ends without one.
exec {displayfd}< <(exec setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset 3>&1 >/dev/null 2>"$xvfb_messages")
xvfb_pid=$!
read -r -t 30 display_number <&"$displayfd"
read_status=$?
if [ "$read_status" -gt 128 ]; then
  step_failed 1 "starting the virtual X server (Xvfb)" "it reported no display within 30 s"
elif [ "$read_status" != 0 ]; then
  wait "$xvfb_pid"
  xvfb_status=$?
  [ "$xvfb_status" != 0 ] || xvfb_status=1
  xvfb_pid=
  cat "$xvfb_messages" >&2
  step_failed "$xvfb_status" "starting the virtual X server (Xvfb)" "it ended before it reported a display; its own report is above"
fi
exec {displayfd}<&-
rm -f "$xvfb_messages"
xvfb_messages=
export DISPLAY=":$display_number"

if [ ${#args[@]} -eq 0 ]; then
  address=$(bash "$root/scripts/lan_address.sh") ||
    step_failed $? "finding the machine's LAN address (scripts/lan_address.sh)" "see its line above"
  args=(--sfu direct --public-host "$address")
fi

setsid "$program" --headless "${args[@]}" &
host_pid=$!
signalled=
pass_on() {
  signalled=1
  kill "-$1" "$host_pid" 2>/dev/null || true
}
trap 'pass_on TERM' TERM HUP
trap 'pass_on INT' INT
# A signal interrupts `wait`; the host's own end is waited for after it.
while :; do
  signalled=
  wait "$host_pid"
  status=$?
  [ -n "$signalled" ] || break
done
stop_xvfb
[ "$status" = 0 ] ||
  echo "start.sh: the host (build/veltrasol) ended with exit status $status; its own report is above" >&2
exit "$status"
