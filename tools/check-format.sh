#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as .clang-format says, and
# that the App's folders include one another one way only
# (tools/check-layers.py), that every QML text view says its text format
# (tools/check-qml-text.py) and that every engine of a test, benchmark or the
# demo names its service hosts on loopback (tools/check-loopback-hosts.py).
#   tools/check-format.sh          report the files that differ (exit 1 if any)
#   tools/check-format.sh --fix    format them in place
set -euo pipefail
cd "$(dirname "$0")/.."

fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$fmt" ]; then
  echo "check-format: clang-format-14 is not installed (tools/install-deps.sh installs it)" >&2
  exit 2
fi

mapfile -t files < <(git ls-files '*.cpp' '*.cc' '*.h' '*.hpp')
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 32 "$fmt" -i
  exit 0
fi

out=$(printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -n 16 "$fmt" --dry-run -Werror 2>&1 || true)
mapfile -t bad < <(printf '%s\n' "$out" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/\1/p' | sort -u)
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: ${#bad[@]} file(s) not formatted (run tools/check-format.sh --fix):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
python3 tools/check-layers.py
python3 tools/check-qml-text.py
python3 tools/check-loopback-hosts.py
