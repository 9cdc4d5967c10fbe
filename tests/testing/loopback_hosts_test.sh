#!/usr/bin/env bash
# loopback_hosts_test.sh SOURCE_DIR WORK_DIR
#
# The shared list of an engine's service hosts and its check:
# testing/loopback_hosts.py keeps a caller's own keys and fills in the rest,
# and tools/check-loopback-hosts.py fails, naming the file, on a host key
# the list lacks and on an engine start without the list (in a small tree
# made here), and passes once both are mended.
set -uo pipefail
src=$1
work=$2
fail() { echo "FAILED: $*" >&2; exit 1; }
ok() { echo "ok - $*"; }
rm -rf "$work"
mkdir -p "$work"

python3 "$src/testing/loopback_hosts.py" "$work/engine" hp_server=127.0.0.1:7 allow_private_xhost=1 ||
  fail "the helper writes hp.conf"
python3 - "$work/engine/hp.conf" "$src/testing/loopback_hosts.json" <<'PY' || fail "hp.conf holds the caller's keys and every listed host"
import json, sys
conf = json.load(open(sys.argv[1]))
listed = json.load(open(sys.argv[2]))
assert conf["fs"]["hp_server"] == "127.0.0.1:7", conf
assert conf["fs"]["allow_private_xhost"] == 1, conf
assert conf["fs"]["update_time"] == 1, conf
for key, value in listed["fs"].items():
    if key != "hp_server":
        assert conf["fs"][key] == value, (key, conf)
assert conf["live"] == listed["live"], conf
PY
# A second run keeps what the file has (an earlier run's keys, an age).
python3 - "$work/engine/hp.conf" <<'PY'
import json, sys
conf = json.load(open(sys.argv[1]))
conf["fs"]["update_time"] = 1700000000
conf["fs"]["p2p_server"] = "127.0.0.1:9"
json.dump(conf, open(sys.argv[1], "w"))
PY
python3 "$src/testing/loopback_hosts.py" "$work/engine" || fail "the helper runs again"
python3 -c '
import json, sys
fs = json.load(open(sys.argv[1]))["fs"]
assert fs["update_time"] == 1700000000 and fs["p2p_server"] == "127.0.0.1:9", fs
' "$work/engine/hp.conf" || fail "a second run keeps the file's keys and its age"
ok "the helper keeps a caller's keys and fills in every listed host"

# The check, on a small tree of its own.
tree=$work/tree
mkdir -p "$tree/tools" "$tree/testing" "$tree/meshload" "$tree/tests/x" "$tree/bench/swarm" \
  "$tree/tests/meshload/capi/consumer"
cp "$src/tools/check-loopback-hosts.py" "$tree/tools/"
printf '{"fs": {"hp_server": "127.0.0.1:1"}}\n' >"$tree/testing/loopback_hosts.json"
cat >"$tree/meshload/a.cpp" <<'CPP'
std::string h = conf->asString("fs/hp_server", "hp.lirramusic.com");
std::string n = conf->asString("fs/new_server", "new.lirramusic.com");
CPP
printf 'int main() { return ZO2D_init("a", "b", "c", "d", "", "1", "", "", "", ""); }\n' >"$tree/tests/x/t.cpp"
for f in bench/swarm/swarm_engine.cpp bench/vod_bench_engine.c tests/meshload/capi/consumer/consumer.c; do
  echo 'int main() { return 0; }' >"$tree/$f"
done
printf 'loopback_hosts.write(folder)\n' >"$tree/bench/swarm/swarm.py"
printf 'loopback_hosts.write(folder)\n' >"$tree/bench/vod_bench.py"
printf 'lirra_loopback_hp_conf(c ${LOOPBACK_HOSTS})\n' >"$tree/tests/meshload/capi/install_check.cmake"
git -C "$tree" init -q && git -C "$tree" add -A || fail "a git tree for the check"
out=$(python3 "$tree/tools/check-loopback-hosts.py" 2>&1) && fail "the check fails on the tree: $out"
grep -q 'meshload/a.cpp:2: .*"new_server"' <<<"$out" || fail "the unlisted host key is named: $out"
grep -q 'tests/x/t.cpp:1: starts an engine without' <<<"$out" || fail "the engine start is named: $out"
ok "the check names an unlisted host key and an engine start without the list"

printf '{"fs": {"hp_server": "127.0.0.1:1", "new_server": "127.0.0.1:1"}}\n' >"$tree/testing/loopback_hosts.json"
printf '#include "loopback_hosts.h"\nint main() { writeLoopbackHosts("d"); return ZO2D_init("a"); }\n' \
  >"$tree/tests/x/t.cpp"
git -C "$tree" add -A
out=$(python3 "$tree/tools/check-loopback-hosts.py" 2>&1) || fail "the mended tree passes: $out"
ok "the mended tree passes"
echo "all checks passed"
