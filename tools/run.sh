#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds LirraMusic and runs it on the demo
# catalogue: local fakes of the music service (generated catalogue, covers,
# word-timed lyrics) and of the CDN (generated songs) on loopback, in a work
# folder of their own (build/demo), with two neighbour engines (swarm_engine)
# that hold half of the songs each and serve them to LirraMusic's engine as
# peers. Ending LirraMusic (tray "退出", or the close button with "关闭程序")
# stops the fakes and the neighbours too.
# Arguments are passed to LirraMusic.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash tools/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/lirra-ccache}
export CCACHE_BASEDIR=$root
build=${LIRRA_BUILD_DIR:-$root/build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target LirraMusic swarm_engine
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
fi
exec python3 -B testing/demo/demo_catalogue.py --work "${LIRRA_DEMO_DIR:-$build/demo}" \
  --program "$build/host/LirraMusic" --neighbour-program "$build/testing/swarm_engine" -- "$@"
