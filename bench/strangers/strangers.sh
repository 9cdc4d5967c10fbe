#!/bin/bash
# Runs the strangers bench (bench/strangers/strangers.cpp) as root and
# removes its network namespaces and the processes it started afterwards,
# also when it fails, is killed or this script is interrupted.
#
#   sudo bash bench/strangers/strangers.sh [build dir, default build]
set -u
build=${1:-build}
bin=$build/bench/strangers/strangers
if [ ! -x "$bin" ]; then
  echo "no $bin: cmake -DLIRRA_BENCH=ON, then cmake --build $build --target strangers" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  echo "network namespaces need root" >&2
  exit 77
fi
pid=
cleanup() {
  trap - EXIT INT TERM
  [ -n "$pid" ] || return
  # The bench leads its own process group: the binding fake goes with it.
  kill -TERM -- "-$pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null
  # Its namespaces end in its process id (modulo 100000).
  tag=$((pid % 100000))
  for ns in $(ip netns list | awk '{print $1}' | grep -E "^mp[a-z]+${tag}\$"); do
    ip netns del "$ns"
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM
setsid "$bin" "${@:2}" &
pid=$!
wait "$pid"
rc=$?
exit "$rc"
