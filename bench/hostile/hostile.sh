#!/bin/bash
# Runs the hostile-peer bench (bench/hostile/hostile.cpp) as root in a
# network namespace of its own, where only loopback is up, and removes the
# namespace and the processes it started afterwards, also when it fails, is
# killed or this script is interrupted.
#
#   sudo bash bench/hostile/hostile.sh [build dir, default build] [attack]
set -u
build=${1:-build}
bin=$build/bench/hostile/hostile
if [ ! -x "$bin" ]; then
  echo "no $bin: cmake -DLIRRA_BENCH=ON, then cmake --build $build --target hostile" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  echo "network namespaces need root" >&2
  exit 77
fi
ns=mph$$
pid=
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$pid" ]; then
    # The bench leads its own process group.
    kill -TERM -- "-$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null
  fi
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  ip netns del "$ns" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM
ip netns add "$ns" || exit 1
ip netns exec "$ns" ip link set lo up || exit 1
# setsid first: the bench leads a process group of its own, whose id is $pid.
setsid ip netns exec "$ns" "$bin" "${@:2}" &
pid=$!
wait "$pid"
rc=$?
exit "$rc"
