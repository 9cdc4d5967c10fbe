#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds LirraMusic and makes its Debian package
# (cpack -G DEB): build/package/lirra-music_<version>_<arch>.deb. Only the
# program, its libraries and its icons are built, not the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash tools/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/lirra-ccache}
export CCACHE_BASEDIR=$root
build=${LIRRA_BUILD_DIR:-$root/build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target LirraMusic lirra_desktop_files
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$build/package"
