#!/usr/bin/env bash
# run_demo_e2e.sh SOURCE_DIR WORK_DIR: see CMakeLists.txt. Every check is
# named; the first failure ends the test with its name.
set -uo pipefail
src=$1
work=$2
fail() { echo "FAILED: $*" >&2; exit 1; }
ok() { echo "ok - $*"; }

# The demo runs in a network namespace of its own with nothing but loopback,
# whose only name server (ip netns exec puts /etc/netns/<name>/resolv.conf
# in place of /etc/resolv.conf) is a fake that records every question: any
# lookup of a name outside /etc/hosts shows there.
if [ -z "${LIRRA_E2E_NETNS:-}" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
    echo "SKIP: the test needs root and iproute2 for its network namespace" >&2
    exit 77
  fi
  ns=lirra-demo-e2e-$$
  ip netns add "$ns" || { echo "SKIP: no network namespace could be made" >&2; exit 77; }
  trap 'ip netns del "$ns" 2>/dev/null; rm -rf "/etc/netns/$ns"' EXIT
  ip -n "$ns" link set lo up || fail "loopback up in the namespace"
  mkdir -p "/etc/netns/$ns"
  echo "nameserver 127.0.0.1" >"/etc/netns/$ns/resolv.conf"
  LIRRA_E2E_NETNS=$ns ip netns exec "$ns" bash "$0" "$src" "$work"
  exit $?
fi

[ "$(ip -o link show | grep -vc ': lo:')" -eq 0 ] || fail "the namespace has loopback only"
python3 -B "$src/testing/fakes/dns_fake.py" --log "$work/lookups.txt" >"$work/dns.out" 2>&1 </dev/null &
dns=$!
for _ in $(seq 50); do grep -q LISTENING "$work/dns.out" 2>/dev/null && break; sleep 0.1; done
grep -q LISTENING "$work/dns.out" || fail "the recording name server listens"
# A lookup in here reaches it (and nothing else answers).
getent hosts lirra-e2e-probe.invalid >/dev/null && fail "a name outside /etc/hosts does not resolve"
grep -q ' lirra-e2e-probe.invalid$' "$work/lookups.txt" || fail "the name server hears the namespace's lookups"
ok "in a network namespace with loopback only and a recording name server"

display=110
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1600x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
run=
cleanup() {
  [ -n "$run" ] && kill "$run" 2>/dev/null
  [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null
  kill "$xvfb" "$dns" 2>/dev/null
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

# No sound device here: mpv plays to its null output.
export LIRRA_DEMO_DIR=$work/demo LIRRA_DEMO_INFO=$work/demo-info.json LIRRA_DEMO_AUDIO_OUTPUT=null
applog=$work/demo/xdg/cache/LirraMusic/lrlog/lirra.log
bash "$src/tools/run.sh" >"$work/run.log" 2>&1 &
run=$!

wait_window() {
  wid=
  for _ in $(seq 600); do
    wid=$(xdotool search --onlyvisible --name '^莉拉音乐$' 2>/dev/null | head -1)
    [ -n "$wid" ] && break
    kill -0 "$run" 2>/dev/null || { tail -30 "$work/run.log" >&2; fail "run.sh ended before the window showed"; }
    sleep 0.5
  done
  [ -n "$wid" ] || fail "the home window shows"
}
info() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$LIRRA_DEMO_INFO" "$1"; }
# Lines of the App's local log written after line $1 that match $2.
log_since() { tail -n +"$(($1 + 1))" "$applog" 2>/dev/null | grep -a -- "$2"; }
log_lines() { [ -f "$applog" ] && wc -l <"$applog" || echo 0; }
# The player bar's play button, in the middle of the bar, 44 px above the
# window's lower edge; one click.
click_play() {
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT - 44)) click 1
}
# The play task of the first song (resource id, start URL) and the bridge's
# answer to it, from the local log after line $1.
first_play_task() {
  tail -n +"$(($1 + 1))" "$applog" | python3 -c '
import json, re, sys
task = None
for line in sys.stdin:
    m = re.search(r"zo2d/dlTask-(\{.*\})=$", line.rstrip("\n"))
    if m and task is None:
        t = json.loads(m.group(1)).get("taskInfo", {})
        if t.get("taskType") == 0:
            task = t
        continue
    m = re.search(r"zo2d/dlTask-p2pUrl=(.*)=useP2P=([01])=", line)
    if m and task is not None:
        print(task["resId"], task["url"], m.group(1), m.group(2))
        break
'
}
wait_window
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

# The stream's song shows: its cover came from the demo CDN. The start
# opens the first song (its play task) only once the cover's colours are
# known, so the cover was asked for by then, however slowly the App starts.
mark=0
for _ in $(seq 600); do
  log_since "$mark" 'zo2d/dlTask-p2pUrl=' >/dev/null && break
  kill -0 "$run" 2>/dev/null || fail "run.sh ended before the first song opened"
  sleep 0.5
done
log_since "$mark" 'zo2d/dlTask-p2pUrl=' >/dev/null || fail "the start opened the stream's first song"
cdn_paths() {
  curl -s -m 10 "http://127.0.0.1:$cdn/__control/requests" | python3 -c 'import json,sys; print("\n".join(sorted({r.get("path","") for r in json.load(sys.stdin)})))'
}
covers=
for _ in $(seq 20); do
  covers=$(cdn_paths) && echo "$covers" | grep -q '^/img/album/' && break
  sleep 0.5
done
echo "$covers" >"$work/cdn-paths.txt"
echo "$covers" | grep -q '^/img/album/' || fail "the song's cover was loaded from the demo CDN ($covers)"
ok "the demo CDN served the song's cover"

# One click on the player bar's play button plays the first song, which
# the start opened paused.
log_since "$mark" 'mpv playing event= true' && fail "the first song waits paused"
sleep 1
click_play
for _ in $(seq 60); do log_since "$mark" 'mpv playing event= true' >/dev/null && break; sleep 0.5; done
log_since "$mark" 'mpv playing event= true' >/dev/null || fail "one click on play plays"
[ "$(log_since "$mark" 'togglePlay current' | wc -l)" -eq 1 ] || fail "one click, one togglePlay"
ok "one click on play plays"

# The song came through Meshload's loopback URL, with the metadata of the
# maker fake (block digests) and its bytes complete in Meshload's cache.
read -r resid cdn_url answer use_p2p <<<"$(first_play_task 0)"
[ -n "${resid:-}" ] || fail "the bridge answered the first play task"
case $answer in
  http://127.0.0.1:*/vod.vhost/*) ;;
  *) fail "the song's URL is Meshload's loopback URL ($answer)" ;;
esac
[ "$use_p2p" = 1 ] || fail "the bridge says useP2P=1"
mesh_port=${answer#http://127.0.0.1:}
mesh_port=${mesh_port%%/*}
ok "the song plays through Meshload's loopback URL (port $mesh_port, resource $resid)"
log_since 0 'zo2d/init-成功' >/dev/null || fail "Meshload started with the demo's keys"
log_since 0 'appID or appKey or appName empty' && fail "no Meshload key is missing"

maker=$(info maker_control)
curl -s "http://127.0.0.1:$maker/__control/requests" >"$work/maker-requests.json"
python3 - "$work/maker-requests.json" "$resid" <<'PY' || fail "Meshload asked the maker fake for the song's metadata"
import json, sys
paths = [r.get("path", "") for r in json.load(open(sys.argv[1]))]
want = "/" + sys.argv[2] + ".hp"
sys.exit(0 if any(p.endswith(want) for p in paths) else 1)
PY
ok "Meshload asked the maker fake for the song's metadata"

# NAT detection asked the demo's binding fake (hp.conf names it, and the
# configuration age keeps the built-in servers out), and the node-id
# request that waits for its answer went out naming the outer address.
binding=$(info binding_control)
detected=
for _ in $(seq 60); do
  curl -s "http://127.0.0.1:$binding/__control/binding/log" >"$work/binding-log.json"
  curl -s "http://127.0.0.1:$maker/__control/requests" >"$work/maker-requests.json"
  python3 - "$work/binding-log.json" "$work/maker-requests.json" <<'PY' && detected=1 && break
import json, sys
log = json.load(open(sys.argv[1]))
gen = [r for r in json.load(open(sys.argv[2])) if r.get("path", "").endswith("/dht/api/v3/gen_id")]
full = any(e["kind"] == "binding" and e["change"] == 6 for e in log)
sys.exit(0 if full and gen and "127.0.0.1" in gen[0].get("body", "") else 1)
PY
  sleep 0.5
done
[ -n "$detected" ] || fail "NAT detection asked the binding fake and the node-id request followed"
log_since 0 "Error while resolving" && fail "Meshload resolved every name it asked"
ok "NAT detection asked the demo's binding fake; the node-id request followed"

# The demo's neighbours (two engines on loopback that the tracker fake
# names) serve part of the song as it plays: Meshload's debug answer counts
# bytes from peers and a neighbour's counts them sent. What the player reads
# from the loopback URL, the rest of the song included, equals the origin's.
song=${cdn_url#http://127.0.0.1:*/}
song=$work/demo/files/${song%%\?*}
[ -f "$song" ] || fail "the CDN fake's file of the song ($song)"
from_peers=
for _ in $(seq 180); do
  python3 - "$LIRRA_DEMO_INFO" "$resid" "$mesh_port" "$work" <<'PY' && from_peers=1 && break
import json, sys, urllib.request
info, resid, port, work = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
neighbours = json.load(open(info))["neighbours"]
def debug(p):
    with urllib.request.urlopen("http://127.0.0.1:%s/vod.vhost/debug?xresid=%s" % (p, resid), timeout=10) as r:
        return json.load(r)
mine = debug(port)
theirs = []
for n in neighbours:
    try:
        theirs.append(debug(n["port"])["flow"])
    except OSError as e:  # 404: that neighbour does not hold the song
        theirs.append(str(e))
json.dump({"mine": mine, "neighbours": theirs}, open(work + "/debug1.json", "w"))
sys.exit(0 if len(neighbours) == 2 and mine["flow"]["p2pDownBytes"] > 0 and
         any(isinstance(t, dict) and t["p2pUpBytes"] > 0 for t in theirs) else 1)
PY
  kill -0 "$run" 2>/dev/null || fail "run.sh ended while the song played"
  sleep 0.5
done
cat "$work/debug1.json"; echo
[ -n "$from_peers" ] || fail "part of the song came from a neighbour"
curl -s -m 60 -o "$work/played-song.bin" "$answer" || fail "the song's loopback URL answers"
cmp -s "$work/played-song.bin" "$song" || fail "the bytes from the loopback URL equal the origin's"
ok "part of the song came from a neighbour, and its bytes equal the origin's"

cached=$work/demo/xdg/cache/LirraMusic/cache/data.cache/zo2d/.hpfs/duty/$resid
for _ in $(seq 120); do cmp -s "$cached/$resid" "$song" && break; sleep 0.5; done
cmp -s "$cached/$resid" "$song" || fail "the song is complete in Meshload's cache ($cached)"
ok "the song is complete in Meshload's cache"
# The metadata kept with it carries a digest for every block, and the
# cached bytes match each of them.
python3 - "$src/testing/demo" "$cached" "$resid" "$work" <<'PY' || fail "the cached blocks match the metadata's digests"
import json, os, shutil, sys
sys.path.insert(0, sys.argv[1])
import demo_catalogue
cached, resid, work = sys.argv[2:5]
kept = json.load(open(os.path.join(cached, "hp")))
copy = os.path.join(work, "cached-song.bin")
shutil.copyfile(os.path.join(cached, resid), copy)
again = demo_catalogue.song_metadata(copy)
assert len(kept["blocks"]) > 1, kept
assert all(b.get("digest") for b in kept["blocks"]), kept
assert kept["blocks"] == again["blocks"], (kept, again)
assert kept["file_size"] == os.path.getsize(copy)
PY
log_since 0 'failed its digest' && fail "no block failed its digest"
ok "the cached blocks match the digests of the maker's metadata"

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
for pid in $(python3 -c 'import json,sys; print(" ".join(str(n["pid"]) for n in json.load(open(sys.argv[1]))["neighbours"]))' "$LIRRA_DEMO_INFO"); do
  kill -0 "$pid" 2>/dev/null && fail "the demo's neighbour engines stopped ($pid runs)"
done
ok "the demo's neighbour engines stopped"
# The engine's last flow report (sent as LirraMusic ended, kept by the
# demo) counts the song's blocks checked against their digests (tags of
# the report's resource record: 0 id, 19 blocks passed, 20 failed).
checked_blocks() {
  python3 - "$1" "$resid" <<'PY'
import json, sys
record = json.load(open(sys.argv[1]))
# The demo engine's reports (its application id; the neighbours report too).
mine = [r for rep in record["flow_reports"] if (rep or {}).get("0", {}).get("1") == "lrdemo000001"
        for r in rep.get("1", []) if r.get("0") == sys.argv[2]]
print("flow records of the song:", [{k: r.get(k, 0) for k in ("19", "20")} for r in mine])
sys.exit(0 if mine and sum(r.get("19", 0) for r in mine) >= 3 and
         sum(r.get("20", 0) for r in mine) == 0 else 1)
PY
}
checked_blocks "$work/demo/maker-received.json" || fail "the flow report counts the song's blocks checked, none failed"
ok "every block of the song was checked against its digest"
# The demo engine's flow reports (its application id) count the song's
# bytes from peers (a resource record's 9: from peers over IPv4), and the
# neighbours' (the swarm engine's id; their last reports as they stopped)
# the bytes they sent (10: to peers over IPv4).
python3 - "$work/demo/maker-received.json" "$resid" <<'PY' || fail "the flow reports count the song's bytes from and to peers"
import json, sys
record = json.load(open(sys.argv[1]))
def records(app):
    return [r for rep in record["flow_reports"] if (rep or {}).get("0", {}).get("1") == app
            for r in rep.get("1", []) if r.get("0") == sys.argv[2]]
got = [r.get("9", 0) for r in records("lrdemo000001")]
sent = [r.get("10", 0) for r in records("swarm-app")]
print("the song's bytes from peers in the demo engine's flow records:", got, "sent in the neighbours':", sent)
sys.exit(0 if sum(got) > 0 and sum(sent) > 0 else 1)
PY
ok "the flow reports count the song's bytes from and to peers"

# Again, with the CDN fake stopped as soon as the demo runs: the same song
# plays from Meshload's cache.
rm -f "$LIRRA_DEMO_INFO"
mark=$(log_lines)
bash "$src/tools/run.sh" >"$work/run2.log" 2>&1 &
run=$!
for _ in $(seq 240); do [ -s "$LIRRA_DEMO_INFO" ] && break; sleep 0.25; done
[ -s "$LIRRA_DEMO_INFO" ] || fail "the second demo wrote its control ports"
kill "$(info cdn_pid)" || fail "the CDN fake stopped"
cdn=$(info cdn_control)
for _ in $(seq 20); do curl -s -m 1 "http://127.0.0.1:$cdn/__control/stats" >/dev/null || break; sleep 0.25; done
curl -s -m 1 "http://127.0.0.1:$cdn/__control/stats" >/dev/null && fail "the CDN fake is gone"
wait_window
for _ in $(seq 120); do log_since "$mark" 'zo2d/dlTask-p2pUrl=' >/dev/null && break; sleep 0.5; done
read -r resid2 _ answer2 use_p2p2 <<<"$(first_play_task "$mark")"
[ "${resid2:-}" = "$resid" ] || fail "the same song comes first again (${resid2:-none}, was $resid)"
[ "$use_p2p2" = 1 ] || fail "its URL is Meshload's again ($answer2)"
sleep 1
click_play
for _ in $(seq 60); do log_since "$mark" 'mpv playing event= true' >/dev/null && break; sleep 0.5; done
log_since "$mark" 'mpv playing event= true' >/dev/null || fail "the cached song plays"
sleep 3
log_since "$mark" 'mpv error event' && fail "the cached song plays without an error"
mesh_port=${answer2#http://127.0.0.1:}
mesh_port=${mesh_port%%/*}
curl -s "http://127.0.0.1:$mesh_port/vod.vhost/debug?xresid=$resid" >"$work/debug2.json"
python3 - "$work/debug2.json" <<'PY' || fail "Meshload served it from its cache ($(cat "$work/debug2.json"))"
import json, sys
flow = json.load(open(sys.argv[1]))["flow"]
sys.exit(0 if flow["fromCacheBytes"] > 0 and flow["cdnBytes"] == 0 else 1)
PY
ok "with the CDN fake stopped, the song plays again from Meshload's cache"
xdotool windowactivate --sync "$wid" 2>/dev/null
xdotool key --clearmodifiers alt+F4
for _ in $(seq 120); do kill -0 "$run" 2>/dev/null || break; sleep 0.5; done
kill -0 "$run" 2>/dev/null && fail "closing ends the second run"
wait "$run"
run=
# The engine's last flow report of the run counts the blocks it checked
# against their digests as it served the song from its cache.
checked_blocks "$work/demo/maker-received.json" || fail "the second run's flow report counts the song's checked blocks"
ok "from the cache too, every block of the song was checked against its digest"

# Nothing outside loopback was looked up: the name server heard no
# question other than for "localhost" (and the probe above).
asked=$(grep -av -E ' (localhost|lirra-e2e-probe\.invalid)\.?$' "$work/lookups.txt" 2>/dev/null | sort -u)
[ -z "$asked" ] || fail "no name lookup outside loopback (asked: $(echo $asked))"
ok "the demo looked up no name outside loopback"
echo "all checks passed"
