#!/usr/bin/env bash
# The short fuzz pass of CI: builds the fuzz preset (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), generates the seed corpora with the project's generator and runs
# every target for a fixed time (FUZZ_SECONDS, 60 by default), all at once. A target passes when
# its time runs out without a finding; any finding fails the pass, and the input that caused it
# is kept in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
. fuzz/targets.sh

seconds=${FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

bin=build/fuzz/fuzz
work=build/fuzz/ci
findings=build/fuzz/findings
rm -rf "$work"
mkdir -p "$work" "$findings"
"$bin/corpus_gen" "$work/seeds"

pids=()
for entry in "${fuzz_targets[@]}"; do
  read -r name max_len <<<"$entry"
  mkdir -p "$work/corpus/$name"
  "$bin/$name" "${fuzz_options[@]}" -max_total_time="$seconds" -max_len="$max_len" \
    -artifact_prefix="$findings/$name-" "$work/corpus/$name" "$work/seeds/$name" \
    >"$work/$name.log" 2>&1 &
  pids+=("$!")
done

failed=0
passed=0
i=0
for entry in "${fuzz_targets[@]}"; do
  read -r name _ <<<"$entry"
  status=0
  wait "${pids[$i]}" || status=$?
  i=$((i + 1))
  if [ "$status" -ne 0 ]; then
    failed=$((failed + 1))
    fuzz_summary "$name" "$work/$name.log" 1
    echo "---- $name: finding (status $status); the end of its log:"
    tail -n 40 "$work/$name.log"
  else
    passed=$((passed + 1))
    fuzz_summary "$name" "$work/$name.log" 0
  fi
done
[ "$failed" -ne 0 ] && echo "findings kept in $findings"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
