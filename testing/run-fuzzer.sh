#!/usr/bin/env bash
# run-fuzzer.sh FUZZER SEED_DIR SECONDS [MAX_LEN]
# Runs a libFuzzer target for a bounded time on a scratch copy of its seeds
# (inputs up to MAX_LEN bytes; 0 or none: libFuzzer's own limit) and prints
# how many executions it reached; a crash fails the test.
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=$3 maxlen=${4:-0}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
if [ -d "$seeds" ]; then cp -r "$seeds"/. "$work/corpus/"; fi
lenflag=()
if [ "$maxlen" != 0 ]; then lenflag=(-max_len="$maxlen"); fi
cd "$work"
set +e
"$fuzzer" -max_total_time="$seconds" "${lenflag[@]}" -print_final_stats=1 -rss_limit_mb=2048 \
  -timeout=10 corpus > log.txt 2>&1
rc=$?
set -e
grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' log.txt || true
if [ $rc -ne 0 ]; then
  tail -n 60 log.txt
  exit $rc
fi
