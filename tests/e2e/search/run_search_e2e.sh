#!/usr/bin/env bash
# run_search_e2e.sh SOURCE_DIR WORK_DIR: see CMakeLists.txt. Every check is
# named; the first failure ends the test with its name.
set -uo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAILED: $*" >&2; exit 1; }
ok() { echo "ok - $*"; }

display=130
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
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
openbox >"$work/openbox.log" 2>&1 &
wm=$!
sleep 1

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
for _ in $(seq 120); do [ -s "$LIRRA_DEMO_INFO" ] && break; sleep 0.5; done
[ -s "$LIRRA_DEMO_INFO" ] || fail "the demo wrote its control ports"
api=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["api_control"])' "$LIRRA_DEMO_INFO")

# The search requests the demo service received, one per line:
# "<path> <keyword>".
searches() {
  curl -s "http://127.0.0.1:$api/__control/requests" | python3 -c '
import json, sys
for r in json.load(sys.stdin):
    p = r.get("path", "")
    if p.startswith("/api/search/tip") or p.startswith("/api/search/music"):
        print(p[len("/api/"):], r.get("query", {}).get("keyword", ""))'
}
wait_for() {  # wait_for PATTERN: a line of searches() matches
  for _ in $(seq 60); do searches | grep -Eq "$1" && return 0; sleep 0.5; done
  return 1
}

# The search box sits in the navigation bar, right of the back, forward and
# refresh buttons (the left menu is 202 wide).
eval "$(xdotool getwindowgeometry --shell "$wid")"
sleep 3
xdotool windowactivate --sync "$wid" 2>/dev/null
xdotool mousemove $((X + 420)) $((Y + 40)) click 1
sleep 1
for text in l la lan lane; do
  xdotool type --delay 0 "${text: -1}"
  wait_for "^search/tip/v2/list $text\$" || fail "typing \"$text\" asks for its suggestions ($(searches | tr '\n' ';'))"
done
tips=$(searches | grep '^search/tip' | awk '{print $2}' | tr '\n' ' ')
[ "$tips" = "l la lan lane " ] || fail "one suggestion request per changed text, in order (got: $tips)"
ok "one suggestion request per changed text"

# "lane": the artist "Aria Lane" is the only suggestion. Down twice keeps it
# selected; Enter searches it, not the typed text. The answer to "lane" must
# have replaced the longer list of "lan" first (on a loaded machine a second
# was not always enough: Down Down then picked the second entry of "lan").
sleep 3
xdotool key Down Down Return
wait_for '^search/music/list Aria Lane$' \
  || fail "Enter searches the selected suggestion ($(searches | tr '\n' ';'))"
searches | grep -q '^search/music/list lane$' && fail "the typed text was searched instead of the selection"
ok "arrow keys and Enter search the selected suggestion"

# The history keeps the search: the preference holds it.
for _ in $(seq 20); do
  grep -rq 'Aria Lane' "$work/demo/xdg/config" 2>/dev/null && break
  sleep 0.5
done
grep -rq 'Aria Lane' "$work/demo/xdg/config" || fail "the search history is stored"
ok "the search history is stored"

xdotool windowactivate --sync "$wid" 2>/dev/null
xdotool key --clearmodifiers alt+F4
for _ in $(seq 120); do kill -0 "$run" 2>/dev/null || break; sleep 0.5; done
kill -0 "$run" 2>/dev/null && fail "closing ends LirraMusic and run.sh"
run=
echo "all checks passed"
