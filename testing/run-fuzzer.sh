#!/usr/bin/env bash
# run-fuzzer.sh FUZZER SEED_DIR SECONDS
# Runs a libFuzzer target for a bounded time on a scratch copy of its seeds and
# prints how many executions it reached; a crash fails the test.
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
if [ -d "$seeds" ]; then cp -r "$seeds"/. "$work/corpus/"; fi
cd "$work"
set +e
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 \
  -timeout=10 corpus > log.txt 2>&1
rc=$?
set -e
grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' log.txt || true
if [ $rc -ne 0 ]; then
  tail -n 60 log.txt
  exit $rc
fi
