#!/usr/bin/env bash
# Renders every screen of tools/screens.list against the demo catalogue into
# build/screens/<name>.png: LirraMusic under Xvfb with the openbox window
# manager, the demo's fakes on loopback. Exit status 0 when every picture was
# written.
#   LIRRA_SCREENS_SETTLE_MS  wait before each picture (default 2500)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash tools/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/lirra-ccache}
export CCACHE_BASEDIR=$root
build=${LIRRA_BUILD_DIR:-$root/build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target LirraMusic

out=$build/screens
rm -rf "$out"
mkdir -p "$out"
spec=
while read -r name actions; do
  case $name in ''|'#'*) continue ;; esac
  spec+="$name=${actions:-};"
done < tools/screens.list

# A display of our own: the first free number from 90 on.
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
xvfb=$!
cleanup() {
  [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done
export DISPLAY=":$display"
openbox >"$out/openbox.log" 2>&1 &
wm=$!
sleep 1

export QT_QPA_PLATFORM=xcb LIRRA_SCREENS="$spec" LIRRA_SCREENS_DIR="$out"
# Pictures need no sound: mpv plays to its null output (no toast about a
# missing sound device on the screens).
export LIRRA_DEMO_AUDIO_OUTPUT=${LIRRA_DEMO_AUDIO_OUTPUT:-null}
# Its own runtime folder: another LirraMusic of this user (one running, or a
# second screens run) does not take the single-instance socket.
export XDG_RUNTIME_DIR=$out/runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
status=0
# A fresh demo folder: the screens start logged out with no preferences.
rm -rf "$build/demo-screens"
python3 -B testing/demo/demo_catalogue.py --work "$build/demo-screens" \
  --program "$build/host/LirraMusic" >"$out/run.log" 2>&1 || status=$?
ls -1 "$out"/*.png 2>/dev/null || true
if [ "$status" -ne 0 ]; then
  echo "screens.sh: LirraMusic ended with status $status (see $out/run.log)" >&2
fi
exit "$status"
