#!/usr/bin/env bash
# Checks that every C++ file of the project is formatted as .clang-format says; lists those that
# are not and fails. With --fix, formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

# New files count too, before they are added. The list comes from git, so a tree without git or
# outside a checkout fails here instead of passing with nothing checked.
listing=$(git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp') ||
  { echo "check-format.sh: cannot list the sources (git and a checkout are needed)"; exit 1; }
mapfile -t files <<<"$listing"
[ -n "$listing" ] || { echo "check-format.sh: no C++ sources found"; exit 1; }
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
