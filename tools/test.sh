#!/usr/bin/env bash
# Builds and runs the whole test suite twice: in the release build (-Wall -Wextra -Werror) and in
# the build with AddressSanitizer and UndefinedBehaviorSanitizer. The second runs even when the
# first failed; the script fails when either did, and says which. Each suite ends with the
# number of tests it skipped and their distinct reasons (from the JUnit file that its test
# preset writes, build/PRESET/Testing/junit.xml) and the number its test preset leaves out, and
# so does the last line.
set -uo pipefail
cd "$(dirname "$0")/.."

failed=()
skipped=()
for preset in release asan; do
  echo "==== $preset suite"
  junit=build/$preset/Testing/junit.xml
  rm -f "$junit"
  cmake --workflow --preset "$preset" || failed+=("$preset")
  if [ -f "$junit" ]; then
    # The tests the build defines, so that the summary counts those the preset leaves out (the
    # asan suite's `huge`).
    defined=$(ctest --test-dir "build/$preset" -N | sed -n 's/^Total Tests: //p')
    report=$(tools/skipped.py "$junit" ${defined:+"$defined"})
    echo "==== $preset suite: $report"
    skipped+=("$preset: ${report%%:*}")
  else
    skipped+=("$preset: no test run")
  fi
done
summary=$(printf '%s, ' "${skipped[@]}")
summary=${summary%, }
if [ "${#failed[@]}" -gt 0 ]; then
  echo "test.sh: failed: ${failed[*]} ($summary)"
  exit 1
fi
echo "test.sh: both suites passed ($summary; the reasons are above)"
