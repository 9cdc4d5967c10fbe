#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb) with a window manager
# (openbox), for the tests that need a real X server: click-through,
# window moves, the pointer. The display number is the one Xvfb picks
# itself (-displayfd); the server and the window manager end with the
# command.
#
#   testing/with-xvfb.sh <command> [args...]
set -euo pipefail
tmp=$(mktemp -d)
cleanup() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "${x_pid:-}" ] && kill "$x_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkfifo "$tmp/fd"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$tmp/fd" 2>"$tmp/xvfb.log" &
x_pid=$!
# Xvfb names its display once it listens; one that has not in 60 s is
# reported with its own log, not waited for until the test's time-out.
if ! read -r -t 60 display <"$tmp/fd" || [ -z "$display" ]; then
  echo "with-xvfb.sh: Xvfb ended or named no display in 60 s; its log:" >&2
  cat "$tmp/xvfb.log" >&2 || true
  exit 1
fi
export DISPLAY=":$display"
openbox --sm-disable >"$tmp/wm.log" 2>&1 &
wm_pid=$!
# The window manager is ready once it has set its check window on the root.
for _ in $(seq 1 200); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then break; fi
  sleep 0.05
done
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
# LIRRA_X11_PRELOAD: libraries preloaded into the command alone (not into
# the X server or the window manager). The App's sanitizer build keeps
# Mesa's software GL driver loaded to the exit this way: unloaded, what it
# still holds would show as leaks of an unknown module.
if [ -n "${LIRRA_X11_PRELOAD:-}" ]; then
  LD_PRELOAD=$LIRRA_X11_PRELOAD "$@"
else
  "$@"
fi
