# The fuzz targets and the options each runs with; sourced by ci.sh and run.sh.
# Each entry: name, largest input in bytes.
fuzz_targets=(
  "fuzz_wav_loader 8192"
  "fuzz_zvd_decoder 4096"
  "fuzz_faxlog 8192"
  "fuzz_listing 8192"
)

# Common libFuzzer options: a finding is a crash, a sanitizer report, a leak, an input that runs
# longer than 10 s or one that needs more than 2.5 GB.
fuzz_options=(-timeout=10 -rss_limit_mb=2560 -print_final_stats=1)

# Prints the figures of one libFuzzer log: executions and findings.
fuzz_summary() {
  local name=$1 log=$2 findings=$3
  local execs
  execs=$(grep -h 'stat::number_of_executed_units' "$log" | awk '{s += $2} END {print s + 0}')
  printf '%-18s %14s executions  %s findings\n' "$name" "$execs" "$findings"
}
