#!/usr/bin/env bash
# run_package_e2e.sh SOURCE_DIR BUILD_DIR WORK_DIR: see CMakeLists.txt.
# Every check is named; the first failure ends the test with its name.
set -uo pipefail
src=$1
build=$2
work=$3
fail() { echo "FAILED: $*" >&2; exit 1; }
ok() { echo "ok - $*"; }
id=music.lirra.LirraMusic

# The second half runs on a private session bus and X server (below).
if [ "${1:-}" != "--run" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  # cmake --install alone (no stripping): the same layout, and the build
  # folder is named nowhere either.
  prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 \
    || { tail -20 "$work/install.log" >&2; fail "cmake --install installs the tree"; }
  [ -x "$prefix/bin/LirraMusic" ] && [ -f "$prefix/share/lirra/lirra-settings.ini" ] \
    || fail "cmake --install puts the program in bin and its settings in share/lirra"
  hits=$(grep -rlF -- "$build" "$prefix")
  [ -z "$hits" ] || fail "no file that cmake --install installs names the build folder $build: $hits"
  grep -qF '[$ORIGIN/../lib]' <<<"$(readelf -d "$prefix/bin/LirraMusic")" || fail "the installed program's RUNPATH is \$ORIGIN/../lib"
  ok "cmake --install lays out the tree under $prefix; no file names the build folder"
  rm -rf "$prefix"

  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 \
    || { tail -30 "$work/cpack.log" >&2; fail "cpack makes the Debian package"; }
  debs=("$work"/pkg/*.deb)
  [ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made one package (${debs[*]})"
  deb=${debs[0]}
  ok "cpack made $(basename "$deb")"

  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  # From dpkg-shlibdeps (the libraries the installed files link) and the
  # ones nothing links (libmpv, loaded by name; the QML modules).
  for want in libqt6core6 libqt6quick6 libqt6webenginewidgets6 libevent libmbedtls libmpv qml6-module-qtquick-controls; do
    grep -q "$want" <<<"$depends" || fail "the package depends on $want"
  done
  ok "its dependencies come from the installed libraries, and libmpv and the QML modules are named"

  lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1
  lint=$?
  cat "$work/lintian.txt"
  grep -q '^E: ' "$work/lintian.txt" && fail "lintian reports no error"
  [ "$lint" -eq 0 ] || fail "lintian ran (status $lint)"
  ok "lintian reports no error"

  root=$work/root
  dpkg -x "$deb" "$root" || fail "dpkg -x unpacks the package"
  for f in usr/bin/LirraMusic usr/lib/liblirra_app.so usr/lib/libtoolkit.so usr/lib/liblirra-webengine.so \
    usr/share/lirra/lirra-settings.ini usr/share/applications/$id.desktop usr/share/metainfo/$id.metainfo.xml \
    usr/share/icons/hicolor/scalable/apps/$id.svg usr/share/icons/hicolor/256x256/apps/$id.png; do
    [ -e "$root/$f" ] || fail "the package holds $f"
  done
  ls "$root"/usr/lib/libmeshload.so.* >/dev/null 2>&1 || fail "the package holds libmeshload"
  ok "the package holds the program, its libraries, its settings and its desktop files"
  hits=$(grep -rlF -- "$build" "$root")
  [ -z "$hits" ] || fail "no installed file names the build folder $build: $hits"
  ok "no installed file names the build folder"
  runpath=$(readelf -d "$root/usr/bin/LirraMusic" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = '$ORIGIN/../lib' ] || fail "the program's RUNPATH is \$ORIGIN/../lib ($runpath)"
  libs=$(ldd "$root/usr/bin/LirraMusic") || fail "ldd reads the program"
  missing=$(grep 'not found' <<<"$libs")
  [ -z "$missing" ] || fail "every library of the program is found: $missing"
  for lib in liblirra_app.so libtoolkit.so libmeshload.so; do
    grep -qF "$lib" <<<"$(grep -F " => $root/usr/bin/../lib/" <<<"$libs")" || fail "$lib is loaded from the unpacked package"
  done
  ok "the program finds its libraries beside itself (RUNPATH $runpath)"

  exec dbus-run-session -- bash "$src/testing/with-xvfb.sh" bash "$0" --run "$src" "$build" "$work"
fi
src=$2
build=$3
work=$4
root=$work/root
program=$root/usr/bin/LirraMusic
demo=$work/demo
# Its own runtime folder: the single-instance socket is not a user's.
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

# The demo fakes, started as tools/run.sh starts them, but the program is
# started here (--print-env: the fakes run until their standard input closes).
mkfifo "$work/demo-in"
LIRRA_DEMO_AUDIO_OUTPUT=null python3 -B "$src/testing/demo/demo_catalogue.py" --work "$demo" --print-env \
  <"$work/demo-in" >"$work/demo-env.txt" 2>"$work/demo.log" &
fakes=$!
exec 7>"$work/demo-in"
app=
cleanup() {
  local status=$?
  if [ "$status" -ne 0 ] && [ -f "$work/program.err" ]; then
    echo "--- the program's standard error (last lines)" >&2
    tail -20 "$work/program.err" >&2
  fi
  [ -n "$app" ] && kill "$app" 2>/dev/null
  exec 7>&-
  wait 2>/dev/null
}
trap cleanup EXIT
for _ in $(seq 1200); do
  grep -q '^READY$' "$work/demo-env.txt" 2>/dev/null && break
  kill -0 "$fakes" 2>/dev/null || { tail -20 "$work/demo.log" >&2; fail "the demo fakes start"; }
  sleep 0.1
done
grep -q '^READY$' "$work/demo-env.txt" || fail "the demo fakes start"
envs=()
while IFS= read -r line; do
  case $line in LIRRA_SETTINGS=* | XDG_CONFIG_HOME=* | XDG_CACHE_HOME=* | XDG_DATA_HOME=*) envs+=("$line") ;; esac
done <"$work/demo-env.txt"
[ "${#envs[@]}" -eq 4 ] || fail "the demo names its settings file and folders (${envs[*]})"
ok "the demo fakes run"

applog=$demo/xdg/cache/LirraMusic/lrlog/lirra.log
env "${envs[@]}" "$program" >"$work/program.out" 2>"$work/program.err" &
app=$!
for _ in $(seq 1200); do
  grep -q 'first frame after' "$work/program.out" 2>/dev/null && break
  kill -0 "$app" 2>/dev/null || { tail -30 "$work/program.err" >&2; fail "the installed program runs"; }
  sleep 0.1
done
grep -q 'first frame after' "$work/program.out" || fail "the installed program draws its first frame"
ok "the installed program draws its first frame ($(grep -o 'first frame after [0-9]* ms' "$work/program.out"))"

wid=
for _ in $(seq 100); do
  wid=$(xdotool search --onlyvisible --name '^莉拉音乐$' 2>/dev/null | head -1)
  [ -n "$wid" ] && break
  sleep 0.1
done
[ -n "$wid" ] || fail "its home window shows"
class=$(xprop -id "$wid" WM_CLASS | sed -n 's/.*= "\(.*\)", "\(.*\)"$/\2/p')
wmclass=$(sed -n 's/^StartupWMClass=//p' "$root/usr/share/applications/$id.desktop")
[ -n "$class" ] && [ "$class" = "$wmclass" ] || fail "the window's class is the entry's StartupWMClass ($class, $wmclass)"
ok "the window's class $class is the menu entry's StartupWMClass"

# MPRIS, as a user's desktop sees it.
player=
for _ in $(seq 100); do
  player=$(playerctl -l 2>/dev/null | grep -x lirra) && break
  sleep 0.1
done
[ "$player" = lirra ] || fail "playerctl lists the player ($(playerctl -l 2>&1))"
ok "playerctl lists the player lirra"

log_since() { tail -n +"$(($1 + 1))" "$applog" 2>/dev/null | grep -a -- "$2"; }
log_lines() { [ -f "$applog" ] && wc -l <"$applog" || echo 0; }
wait_log() { # MARK PATTERN: the pattern shows in the log after line MARK
  for _ in $(seq 600); do log_since "$1" "$2" >/dev/null && return 0; sleep 0.1; done
  return 1
}
wait_status() {
  for _ in $(seq 200); do [ "$(playerctl -p lirra status 2>/dev/null)" = "$1" ] && return 0; sleep 0.1; done
  return 1
}
# The play task of the first song after line $1 (resource id and the
# bridge's answer).
play_task() {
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
        print(task["resId"], m.group(1), m.group(2))
        break
'
}
# The start opens the first song paused.
wait_log 0 'zo2d/dlTask-p2pUrl=' || fail "the first song is made ready"
wait_status Paused || fail "playerctl reads the player paused ($(playerctl -p lirra status 2>&1))"
mark=$(log_lines)
playerctl -p lirra play-pause || fail "playerctl play-pause"
wait_log "$mark" 'MediaKey===playPause=' || fail "play-pause reaches the App"
wait_log "$mark" 'mpv playing event= true' || fail "play-pause plays the song"
wait_status Playing || fail "playerctl reads the player playing"
read -r resid answer use_p2p <<<"$(play_task 0)"
case ${answer:-} in
  http://127.0.0.1:*/vod.vhost/*) ;;
  *) fail "the song plays from Meshload's loopback URL (${answer:-none})" ;;
esac
[ "$use_p2p" = 1 ] || fail "the bridge says useP2P=1"
port=${answer#http://127.0.0.1:}
port=${port%%/*}
served=
for _ in $(seq 100); do
  served=$(curl -s "http://127.0.0.1:$port/vod.vhost/debug?xresid=$resid" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["flow"]["cdnBytes"])' 2>/dev/null)
  [ "${served:-0}" -gt 0 ] && break
  sleep 0.1
done
[ "${served:-0}" -gt 0 ] || fail "Meshload fetched the song ($served bytes from the CDN)"
ok "playerctl play-pause plays the first demo song through Meshload (port $port, resource $resid, $served bytes)"

mark=$(log_lines)
playerctl -p lirra next || fail "playerctl next"
wait_log "$mark" 'MediaKey===fastForward=' || fail "next reaches the App"
wait_log "$mark" 'zo2d/dlTask-p2pUrl=' || fail "next starts another song"
read -r resid2 _ <<<"$(play_task "$mark")"
[ -n "${resid2:-}" ] && [ "$resid2" != "$resid" ] || fail "next plays another song (${resid2:-none} after $resid)"
ok "playerctl next plays the next song ($resid2)"
mark=$(log_lines)
playerctl -p lirra previous || fail "playerctl previous"
wait_log "$mark" 'MediaKey===rewind=' || fail "previous reaches the App"
wait_log "$mark" 'zo2d/dlTask-p2pUrl=' || fail "previous starts a song"
ok "playerctl previous reaches the player"
wait_status Playing || fail "the player plays again"
playerctl -p lirra play-pause || fail "playerctl play-pause"
wait_status Paused || fail "play-pause pauses ($(playerctl -p lirra status 2>&1))"
ok "playerctl play-pause pauses"
echo "all checks passed"
