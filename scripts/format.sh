#!/usr/bin/env bash
# Formats the project's C++ sources with its .clang-format.
#   scripts/format.sh            rewrite every tracked source in place
#   scripts/format.sh --check    list the sources that differ, change nothing (exit 1 if any)
#   scripts/format.sh FILE...    rewrite only these files
# A tool for developers, not a gate: CI does not run it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
command -v clang-format >/dev/null || { echo "clang-format is not installed (Debian package clang-format)" >&2; exit 2; }
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp')
fi
if [ $check -eq 0 ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
status=0
for f in "${files[@]}"; do
  if ! clang-format "$f" | cmp -s - "$f"; then
    echo "$f"
    status=1
  fi
done
exit $status
