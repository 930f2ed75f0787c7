#!/usr/bin/env bash
# Builds and runs the whole test suite twice: in the release build (-Wall -Wextra -Werror) and in
# the build with AddressSanitizer and UndefinedBehaviorSanitizer. The second runs even when the
# first failed; the script fails when either did, and says which.
set -uo pipefail
cd "$(dirname "$0")/.."

failed=()
for preset in release asan; do
  echo "==== $preset suite"
  cmake --workflow --preset "$preset" || failed+=("$preset")
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "test.sh: failed: ${failed[*]}"
  exit 1
fi
echo "test.sh: both suites passed"
