#!/usr/bin/env bash
# run_demo_e2e.sh SOURCE_DIR WORK_DIR: see CMakeLists.txt. Every check is
# named; the first failure ends the test with its name.
set -uo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAILED: $*" >&2; exit 1; }
ok() { echo "ok - $*"; }

display=110
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1600x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
run=
cleanup() {
  [ -n "$run" ] && kill "$run" 2>/dev/null
  [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null
  kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display"
# The test command runs CTest with QT_QPA_PLATFORM=offscreen; this test needs
# the real X server, as a user's desktop has.
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
# Its own runtime folder: a LirraMusic the user runs does not take the
# single-instance socket of the one under test.
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
openbox >"$work/openbox.log" 2>&1 &
wm=$!
sleep 1

# The demo's preferences: the close button ends the program ("关闭程序").
mkdir -p "$work/demo/xdg/config/LirraMusic"
printf '[General]\nvelmo.settingCloseWin=1\n' >"$work/demo/xdg/config/LirraMusic/LirraMusic.ini"

export LIRRA_DEMO_DIR=$work/demo LIRRA_DEMO_INFO=$work/demo-info.json
bash "$src/tools/run.sh" >"$work/run.log" 2>&1 &
run=$!

wid=
for _ in $(seq 600); do
  wid=$(xdotool search --onlyvisible --name '^莉拉音乐$' 2>/dev/null | head -1)
  [ -n "$wid" ] && break
  kill -0 "$run" 2>/dev/null || { tail -30 "$work/run.log" >&2; fail "run.sh ended before the window showed"; }
  sleep 0.5
done
[ -n "$wid" ] || fail "the home window shows"
ok "the home window shows"

geometry=$(xdotool getwindowgeometry "$wid")
echo "$geometry" | grep -q 'Geometry: 1046x670' || fail "window at its design size 1046x670 ($geometry)"
ok "window at its design size"

hints=$(xprop -id "$wid" _MOTIF_WM_HINTS 2>/dev/null)
# flags bit 1 (decorations) set and decorations 0
echo "$hints" | grep -Eq '= 0x[0-9a-f]*[2367abef], 0x[0-9a-f]+, 0x0' || fail "frameless: no decorations ($hints)"
ok "frameless"

# The pictures and the service answers came from the demo fakes.
for _ in $(seq 120); do [ -s "$LIRRA_DEMO_INFO" ] && break; sleep 0.5; done
[ -s "$LIRRA_DEMO_INFO" ] || fail "the demo wrote its control ports"
api=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["api_control"])' "$LIRRA_DEMO_INFO")
cdn=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["cdn_control"])' "$LIRRA_DEMO_INFO")
asked=
for _ in $(seq 120); do
  asked=$(curl -s "http://127.0.0.1:$api/__control/requests" | python3 -c 'import json,sys; print("\n".join(sorted({r.get("path","") for r in json.load(sys.stdin)})))')
  echo "$asked" | grep -q 'service/music/recommendList' && break
  sleep 0.5
done
echo "$asked" >"$work/api-paths.txt"
echo "$asked" | grep -q 'service/music/recommendList' || fail "the App asked the demo service for its stream ($asked)"
ok "the App asked the demo music service"

# The stream's song shows: its cover came from the demo CDN.
covers=
for _ in $(seq 120); do
  covers=$(curl -s "http://127.0.0.1:$cdn/__control/requests" | python3 -c 'import json,sys; print("\n".join(sorted({r.get("path","") for r in json.load(sys.stdin)})))')
  echo "$covers" | grep -q '^/img/album/' && break
  sleep 0.5
done
echo "$covers" >"$work/cdn-paths.txt"
echo "$covers" | grep -q '^/img/album/' || fail "the song's cover was loaded from the demo CDN ($covers)"
ok "the demo CDN served the song's cover"

# The title bar moves the window.
eval "$(xdotool getwindowgeometry --shell "$wid")"
x0=$X; y0=$Y
xdotool mousemove $((X + 600)) $((Y + 40)) mousedown 1 sleep 0.3 mousemove $((X + 650)) $((Y + 90)) sleep 0.3 \
  mousemove $((X + 700)) $((Y + 140)) sleep 0.3 mouseup 1
sleep 1
eval "$(xdotool getwindowgeometry --shell "$wid")"
[ "$X" != "$x0" ] || [ "$Y" != "$y0" ] || fail "the title bar moves the window (still at $x0,$y0)"
ok "the title bar moves the window"

# Closing with "关闭程序" runs the exit sequence; run.sh then stops the fakes.
# The window manager's close (openbox: Alt+F4 sends WM_DELETE_WINDOW).
xdotool windowactivate --sync "$wid" 2>/dev/null
xdotool key --clearmodifiers alt+F4
for _ in $(seq 120); do kill -0 "$run" 2>/dev/null || break; sleep 0.5; done
kill -0 "$run" 2>/dev/null && fail "closing ends LirraMusic and run.sh"
run_status=0
wait "$run" || run_status=$?
run=
[ "$run_status" -eq 0 ] || fail "run.sh exits with status 0 (got $run_status)"
grep -q 'home/exit.*start exit' -r "$work/demo/xdg/cache" 2>/dev/null || grep -q 'start exit' "$work/run.log" \
  || fail "the exit sequence ran"
ok "closing ran the exit sequence"
curl -s -m 2 "http://127.0.0.1:$api/__control/stats" >/dev/null && fail "the demo music service stopped"
curl -s -m 2 "http://127.0.0.1:$cdn/__control/stats" >/dev/null && fail "the demo CDN stopped"
ok "the demo services stopped"
echo "all checks passed"
