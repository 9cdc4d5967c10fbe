#!/usr/bin/env bash
# tools/fuzz.sh [SECONDS] [NAME-PATTERN]
#
# Long fuzzing runs, outside the test suite (CTest runs each fuzzer only for a
# short smoke run from its seed corpus). Builds the clang-14 sanitizer build
# (build-asan, as tools/test.sh does: the libraries a fuzzer links carry the
# fuzzer's coverage instrumentation), runs every fuzzer whose CTest name
# matches NAME-PATTERN (default: all) for SECONDS (default 600) on a scratch
# corpus that starts from its seeds, then merges what reached new coverage
# back into the seed corpus in the tree (libFuzzer -merge=1: only the inputs
# that add coverage, the smallest first). Commit the new seeds: the smoke runs
# then start from there.
#
# Prints per target the runs, the coverage (edges, "cov") and features ("ft")
# at the start and at the end, and the seeds the merge added. A crash (or
# leak, time-out, out-of-memory) is reported with the fuzzer's last lines and
# its input kept under fuzz-crashes/<target>/ in the clone; the other
# targets still run, and the script fails at the end.
#
# LIRRA_FUZZ_JOBS=N runs N fuzzers at once (default 1: one after another),
# each on a core of its own when the script runs under taskset with N cores;
# a target's lines are printed together when it ends, and the table at the end
# keeps the CTest order.
#
# LIRRA_FUZZ_MERGE_EDGES=1 merges only the inputs that reach new edges (the
# merge counts no hit counts: -use_counters=0), a few small seeds where a
# merge by features adds thousands.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-600}
pattern=${2:-.}
jobs=${LIRRA_FUZZ_JOBS:-1}

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/lirra-ccache}
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
asan=${LIRRA_ASAN_BUILD_DIR:-$root/build-asan}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
  -DLIRRA_MESHLOAD_ONLY=ON -DLIRRA_SANITIZE=ON -DLIRRA_FUZZ=ON >/dev/null
cmake --build "$asan" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# "cov: N ft: M" of the first libFuzzer status line with that tag.
status_of() { grep -a -m1 -E "#[0-9]+[[:space:]]+$1 " "$2" | sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p'; }
# The last status line of any kind (a run cut by a crash has no DONE line).
last_status() { grep -a -E '^#[0-9]+[[:space:]]+[A-Za-z]+ +cov: ' "$1" | tail -n 1 |
  sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p'; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# run_one INDEX FUZZER SEEDS MAXLEN: one target's run and merge; its table line
# goes to $scratch/INDEX.sum, a failure leaves $scratch/INDEX.failed.
run_one() {
  local index=$1 fuzzer=$2 seeds=$3 maxlen=${4:-0}
  local name before lenflag mergeflag work crashes log rc runs cov0 ft0 cov1 ft1 result added
  name=$(basename "$fuzzer")
  if [ ! -x "$fuzzer" ]; then
    echo "-- $name: not built ($fuzzer)"
    printf '%-34s not built\n' "$name" >"$scratch/$index.sum"
    : >"$scratch/$index.failed"
    return 0
  fi
  mkdir -p "$seeds"
  before=$(find "$seeds" -type f | wc -l)
  lenflag=()
  if [ "$maxlen" != 0 ]; then lenflag=(-max_len="$maxlen"); fi
  echo "== $name: ${seconds} s from $before seeds${lenflag:+, inputs up to $maxlen bytes}"
  work=$(mktemp -d)
  cp -r "$seeds"/. "$work/"
  crashes=$root/fuzz-crashes/$name
  mkdir -p "$crashes"
  log=$work.log
  rc=0
  "$fuzzer" -max_total_time="$seconds" "${lenflag[@]}" -print_final_stats=1 \
    -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$crashes/" "$work" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov0='' ft0='' cov1='' ft1=''
  read -r cov0 ft0 <<<"$(status_of INITED "$log")" || true
  read -r cov1 ft1 <<<"$(last_status "$log")" || true
  result=ok
  if [ "$rc" -ne 0 ]; then
    result="CRASH (exit $rc)"
    : >"$scratch/$index.failed"
    echo "-- $name failed; its input is kept in $crashes:"
    ls -1 "$crashes" | sed 's/^/   /'
    grep -a -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -n 5 | sed 's/^/   /' || true
    tail -n 40 "$log"
  fi
  added=0
  mergeflag=()
  if [ "${LIRRA_FUZZ_MERGE_EDGES:-0}" = 1 ]; then mergeflag=(-use_counters=0); fi
  if "$fuzzer" -merge=1 "${mergeflag[@]}" "${lenflag[@]}" "$seeds" "$work" >"$log" 2>&1; then
    added=$(sed -n 's/.*MERGE-OUTER: \([0-9]*\) new files.*/\1/p' "$log" | tail -n 1)
  else
    echo "-- $name: the merge into $seeds failed"
    tail -n 20 "$log"
    : >"$scratch/$index.failed"
  fi
  rmdir "$crashes" 2>/dev/null || true
  rm -f "$log"
  rm -rf "$work"
  printf '%-34s runs %10s  cov %6s -> %-6s ft %7s -> %-7s new seeds %4s  %s\n' "$name" \
    "${runs:-?}" "${cov0:-?}" "${cov1:-?}" "${ft0:-?}" "${ft1:-?}" "${added:-0}" "$result" |
    tee "$scratch/$index.sum"
}

# Each fuzz.* CTest test runs testing/run-fuzzer.sh FUZZER SEEDS SECONDS MAX_LEN.
# (The list is read first: wait -n then waits for the fuzzers alone.)
mapfile -t targets < <(ctest --test-dir "$asan" -N -V -R "^fuzz\..*${pattern}" |
  sed -n 's/^.* Test command: .*run-fuzzer\.sh" "\([^"]*\)" "\([^"]*\)" "[^"]*" "\([^"]*\)".*$/\1 \2 \3/p')
index=0
running=0
for target in "${targets[@]}"; do
  read -r fuzzer seeds maxlen <<<"$target"
  index=$((index + 1))
  if [ "$jobs" -le 1 ]; then
    run_one "$index" "$fuzzer" "$seeds" "$maxlen"
    continue
  fi
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "-- $(basename "$fuzzer"): started $(date -u +%H:%M:%S)"
  (run_one "$index" "$fuzzer" "$seeds" "$maxlen" >"$scratch/$index.out" 2>&1
    cat "$scratch/$index.out") &
  running=$((running + 1))
done
wait

failed=0
if compgen -G "$scratch/*.failed" >/dev/null; then failed=1; fi
echo "== every target, ${seconds} s each"
for ((i = 1; i <= index; i++)); do cat "$scratch/$i.sum" 2>/dev/null || true; done
rmdir "$root/fuzz-crashes" 2>/dev/null || true
exit "$failed"
