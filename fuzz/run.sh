#!/usr/bin/env bash
# Longer fuzzing: run.sh [SECONDS [JOBS [TARGET...]]]
# Runs the targets (all by default) at the same time, each for SECONDS (600) with JOBS parallel
# workers (2; so 8 cores for all four), keeping each corpus in build/fuzz/corpus/TARGET between
# runs, and prints the executions and findings of each. Findings go to build/fuzz/findings/,
# the workers' logs to build/fuzz/logs/TARGET/. Exits 1 on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
. fuzz/targets.sh

seconds=${1:-600}
jobs=${2:-2}
shift $(($# < 2 ? $# : 2))
wanted=("$@")

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

root=$PWD
bin=$root/build/fuzz/fuzz
seeds=$root/build/fuzz/seeds
findings=$root/build/fuzz/findings
logs=$root/build/fuzz/logs
rm -rf "$seeds"
mkdir -p "$findings" "$logs"
"$bin/corpus_gen" "$seeds"

names=()
pids=()
before=()
for entry in "${fuzz_targets[@]}"; do
  read -r name max_len <<<"$entry"
  if [ "${#wanted[@]}" -gt 0 ] && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  corpus=$root/build/fuzz/corpus/$name
  mkdir -p "$corpus" "$logs/$name"
  rm -f "$logs/$name"/fuzz-*.log
  before+=("$(find "$findings" -name "$name-*" | wc -l)")
  echo "== $name: $seconds s, $jobs workers"
  (cd "$logs/$name" && exec "$bin/$name" "${fuzz_options[@]}" -max_total_time="$seconds" \
    -max_len="$max_len" -jobs="$jobs" -workers="$jobs" -artifact_prefix="$findings/$name-" \
    "$corpus" "$seeds/$name" >/dev/null 2>&1) &
  pids+=("$!")
  names+=("$name")
done

failed=0
summary=()
for i in "${!names[@]}"; do
  name=${names[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  after=$(find "$findings" -name "$name-*" | wc -l)
  found=$((after - ${before[$i]}))
  if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then found="?(status $status)"; fi
  [ "$found" != 0 ] && failed=1
  summary+=("$(fuzz_summary "$name" <(cat "$logs/$name"/fuzz-*.log) "$found")")
done

echo
echo "command: fuzz/run.sh $seconds $jobs ${names[*]}"
printf '%s\n' "${summary[@]}"
exit "$failed"
