#!/usr/bin/env bash
# run-shard.sh PROGRAM ARGS...
# Runs one shard of a GoogleTest program (GTEST_TOTAL_SHARDS and
# GTEST_SHARD_INDEX come from the environment) and passes its output and
# exit code on. A shard whose tests all passed or skipped, with at least one
# skipped, ends with code 77, which CTest reports as skipped: a test that
# stopped running is seen, and a failure is never hidden behind a skip.
set -uo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" >"$out" 2>&1
rc=$?
cat "$out"
if [ $rc -eq 0 ] && grep -q '^\[  SKIPPED \]' "$out"; then
  echo "run-shard.sh: some tests of this shard skipped (listed above)"
  exit 77
fi
exit $rc
