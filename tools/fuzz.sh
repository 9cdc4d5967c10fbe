#!/usr/bin/env bash
# tools/fuzz.sh [SECONDS] [NAME-PATTERN]
#
# Long fuzzing runs, outside the test suite (CTest runs each fuzzer only for a
# short smoke run from its seed corpus). Builds the clang-14 sanitizer build
# (build-asan, as tools/test.sh does), runs every fuzzer whose CTest name
# matches NAME-PATTERN (default: all) for SECONDS (default 600) on a scratch
# corpus that starts from its seeds, then merges what reached new coverage
# back into the seed corpus in the tree (libFuzzer -merge=1, so only inputs
# that add coverage are kept). Commit the new seeds: the smoke runs then start
# from there. A crash stops the script with the fuzzer's report; the input
# that crashed is left in the current folder (crash-*).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-600}
pattern=${2:-.}

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/lirra-ccache}
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
asan=${LIRRA_ASAN_BUILD_DIR:-$root/build-asan}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DLIRRA_MESHLOAD_ONLY=ON -DLIRRA_SANITIZE=ON -DLIRRA_FUZZ=ON >/dev/null
cmake --build "$asan" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Each fuzz.* CTest test runs testing/run-fuzzer.sh FUZZER SEEDS SECONDS.
ctest --test-dir "$asan" -N -V -R "^fuzz\..*${pattern}" |
  sed -n 's/^.* Test command: .*run-fuzzer\.sh" "\([^"]*\)" "\([^"]*\)" .*$/\1 \2/p' |
  while read -r fuzzer seeds; do
    echo "== $(basename "$fuzzer"): ${seconds} s from $(find "$seeds" -type f | wc -l) seeds"
    work=$(mktemp -d)
    cp -r "$seeds"/. "$work/"
    log=$work.log
    if ! "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 \
        -timeout=10 "$work" >"$log" 2>&1; then
      tail -n 60 "$log"
      exit 1
    fi
    grep -E 'stat::number_of_executed_units' "$log" || true
    "$fuzzer" -merge=1 "$seeds" "$work" >"$log" 2>&1 || { tail -n 30 "$log"; exit 1; }
    grep -E 'MERGE-OUTER: [0-9]+ new files' "$log" || true
    rm -f "$log"
    rm -rf "$work"
  done
