#!/usr/bin/env bash
# Checks that every C++ file of the project is formatted as .clang-format says; lists those that
# are not and fails. With --fix, formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

# New files count too, before they are added.
mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ "${#bad[@]}" -gt 0 ]; then
  printf 'not formatted: %s\n' "${bad[@]}"
  echo "run tools/check-format.sh --fix"
  exit 1
fi
