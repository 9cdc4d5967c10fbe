#!/usr/bin/env bash
# Sets up a Debian 12 machine and passes every test:
#   1. installs the missing Debian packages (tools/install-deps.sh);
#   2. builds everything with g++ and runs the whole CTest suite;
#   3. builds Meshload again with clang-14 under AddressSanitizer and
#      UndefinedBehaviorSanitizer, runs its tests there and the bounded fuzzers.
# Ninja and ccache (cache outside the clone, so that reruns and CI reuse it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash tools/install-deps.sh

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/lirra-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
jobs=$(nproc)

build=${LIRRA_BUILD_DIR:-$root/build}
asan=${LIRRA_ASAN_BUILD_DIR:-$root/build-asan}

echo "== build (g++)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

echo "== build (clang-14, ASan+UBSan, Meshload only, fuzzers)"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DLIRRA_MESHLOAD_ONLY=ON -DLIRRA_SANITIZE=ON -DLIRRA_FUZZ=ON >/dev/null
cmake --build "$asan" -j "$jobs"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
echo "== tests (g++)"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 || status=1
echo "== tests (sanitizers)"
ctest --test-dir "$asan" -j "$jobs" --output-on-failure --timeout 600 || status=1
exit $status
