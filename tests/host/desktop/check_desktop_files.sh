#!/usr/bin/env bash
# check_desktop_files.sh SOURCE_DESKTOP_DIR BUILD_DESKTOP_DIR: see CMakeLists.txt.
set -uo pipefail
src=$1
out=$2
id=music.lirra.LirraMusic
fail() { echo "FAILED: $*" >&2; exit 1; }
ok() { echo "ok - $*"; }

desktop=$src/$id.desktop
metainfo=$out/$id.metainfo.xml
[ -f "$metainfo" ] || fail "the build made the metainfo ($metainfo)"

report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate says nothing: $report"
ok "desktop-file-validate passes"
report=$(appstreamcli validate --no-net --explain "$metainfo" 2>&1) || fail "appstreamcli validate: $report"
ok "appstreamcli validate --no-net passes"

key() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(key Categories)" = "AudioVideo;Audio;Player;" ] || fail "categories ($(key Categories))"
[ "$(key 'Name\[zh_CN\]')" = "莉拉音乐" ] || fail "the Chinese name is the window's title ($(key 'Name\[zh_CN\]'))"
[ "$(key Icon)" = "$id" ] || fail "the entry's icon is the theme icon $id ($(key Icon))"
[ "$(key Exec)" = "LirraMusic" ] || fail "the entry starts the program ($(key Exec))"
python3 - "$metainfo" "$id" <<'PY' || fail "the metainfo names the entry, the icon and the program"
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
app = sys.argv[2]
assert root.findtext("id") == app, root.findtext("id")
assert root.findtext("launchable") == app + ".desktop", root.findtext("launchable")
assert root.findtext("icon") == app, root.findtext("icon")
assert root.findtext("provides/binary") == "LirraMusic"
releases = root.findall("releases/release")
assert releases and not releases[0].get("version").startswith("@"), [r.attrib for r in releases]
PY
ok "entry and metainfo agree"

# PNG: 8-byte signature, then the IHDR chunk with width and height.
python3 - "$out/icons" "$id" 16 22 24 32 48 64 128 256 512 <<'PY' || fail "the build made the icon's PNGs of every size"
import os, struct, sys
icons, app, sizes = sys.argv[1], sys.argv[2], sys.argv[3:]
for size in map(int, sizes):
    png = os.path.join(icons, f"{size}x{size}", app + ".png")
    with open(png, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", png
    got = struct.unpack(">II", head[16:24])
    assert got == (size, size), (png, got)
PY
ok "the icon theme's PNGs have their sizes"
echo "all checks passed"
