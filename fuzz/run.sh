#!/usr/bin/env bash
# Longer fuzzing: run.sh [SECONDS [JOBS [TARGET...]]]
# Runs each target (all by default) for SECONDS (600) with JOBS parallel workers (4), one target
# after the other, keeping its corpus in build/fuzz/corpus/TARGET between runs, and prints the
# executions and findings of each. Findings go to build/fuzz/findings/. Exits 1 on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
. fuzz/targets.sh

seconds=${1:-600}
jobs=${2:-4}
shift $(($# < 2 ? $# : 2))
wanted=("$@")

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

bin=build/fuzz/fuzz
seeds=build/fuzz/seeds
findings=build/fuzz/findings
logs=build/fuzz/logs
rm -rf "$seeds"
mkdir -p "$findings" "$logs"
"$bin/corpus_gen" "$seeds"

failed=0
summary=()
for entry in "${fuzz_targets[@]}"; do
  read -r name max_len <<<"$entry"
  if [ "${#wanted[@]}" -gt 0 ] && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus" "$logs/$name"
  rm -f "$logs/$name"/fuzz-*.log
  before=$(find "$findings" -name "$name-*" | wc -l)
  echo "== $name: $seconds s, $jobs workers"
  status=0
  (cd "$logs/$name" && "$OLDPWD/$bin/$name" "${fuzz_options[@]}" -max_total_time="$seconds" \
    -max_len="$max_len" -jobs="$jobs" -workers="$jobs" \
    -artifact_prefix="$OLDPWD/$findings/$name-" "$OLDPWD/$corpus" "$OLDPWD/$seeds/$name" \
    >/dev/null 2>&1) || status=$?
  after=$(find "$findings" -name "$name-*" | wc -l)
  found=$((after - before))
  if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then found="?(status $status)"; fi
  [ "$found" != 0 ] && failed=1
  summary+=("$(fuzz_summary "$name" <(cat "$logs/$name"/fuzz-*.log) "$found")")
  echo "${summary[-1]}"
done

echo
echo "target             executions              findings"
printf '%s\n' "${summary[@]}"
exit "$failed"
