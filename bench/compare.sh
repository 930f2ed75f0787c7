#!/usr/bin/env bash
# End-to-end comparison of voxmill and faxreaper's log reading with the tools a user would
# reach for instead. Builds the release preset's voxmill (the build the package ships), generates
# its inputs, runs every pair side by side in alternating order and prints a table of medians,
# ratios against the goals, CPU time and peak memory.
#
#   bench/compare.sh [ROUNDS]
#   CPUS=2,3 bench/compare.sh [ROUNDS]     # every command on those CPUs alone (taskset -c)
#
# ROUNDS (default 7) timed rounds follow one untimed warm-up round, which also brings every
# input into the page cache, so all programs read from memory. Environment: BUILD (default
# build/compare: the release preset's flags, without the tests, with the benchmarks), WORK (the
# inputs and outputs, default $BUILD/work; about 800 MB), CPUS (a taskset CPU list: every
# command, the baselines too, runs on those CPUs; the one-CPU rows on the first of them and the
# two-CPU row of --best on the first two; by default every CPU, the one-CPU rows on CPU 0 and
# the two-CPU row on CPUs 0 and 1). The goals "no slower than the
# single-threaded pipeline" compare with BASELINE, a voxmill binary of that pipeline (the
# release build of commit eb898fe) run in the same rounds, or else with the TODAY_* figures
# below.
#
# Each run is timed from the shell's microsecond clock and wrapped in GNU time for its peak
# resident set size and its CPU time (user + system), so all three come from the same runs.
# Before each run the output of the previous one is removed and written data is flushed with
# sync (both outside the timing). hyperfine is not used because it finishes all runs of one
# command before it starts the next; here the commands of a group take turns, and the one that
# goes first changes from round to round, so a change of machine load or clock speed falls on
# all alike.
#
# The log reading is timed with bench/faxlog_read, which makes one reading of the log with the
# function faxreaper calls at every poll (its messages captured). faxreaper itself cannot be
# timed for one reading: it waits 60 s before its first one and polls until two quiet readings.
set -euo pipefail

ROUNDS=${1:-7}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/compare}
WORK=${WORK:-$BUILD/work}
# The figures of the single-threaded pipeline before the parallel one (commit eb898fe, medians
# of bench/compare.sh 7 on the machine of docs/performance.md, in seconds): wall time under
# taskset -c 0 and CPU time of the encoding and the 44.1 kHz decoding, and the 20-second
# message's wall times. Set them empty to leave those goals out.
TODAY_ENC_ONE=${TODAY_ENC_ONE:-0.136}
TODAY_DEC_ONE=${TODAY_DEC_ONE:-0.356}
TODAY_ENC_CPU=${TODAY_ENC_CPU:-0.12}
TODAY_DEC_CPU=${TODAY_DEC_CPU:-0.34}
TODAY_MSG_ENC=${TODAY_MSG_ENC:-0.0081}
TODAY_MSG_DEC=${TODAY_MSG_DEC:-0.0066}

# The CPUs of the run: PIN runs a command on them, ONE_CPU and TWO_CPUS are the rows of one
# and two CPUs.
CPUS=${CPUS:-}
PIN=""
ONE_CPU=0
TWO_CPUS=0,1
if [[ -n $CPUS ]]; then
  cpu_list=$(taskset -c "$CPUS" sh -c 'taskset -cp $$' | sed 's/.*: //') ||
    { echo "compare.sh: CPUS=$CPUS is not a CPU list taskset takes" >&2; exit 1; }
  PIN="taskset -c $CPUS "
  ONE_CPU=${cpu_list%%[,-]*}
  IFS=, read -r -a parts <<<"$cpu_list"
  if [[ ${parts[0]} == *-* ]]; then
    TWO_CPUS="${parts[0]%-*},$((${parts[0]%-*} + 1))"
  elif ((${#parts[@]} > 1)); then
    TWO_CPUS="${parts[0]},${parts[1]%-*}"
  else
    TWO_CPUS=${parts[0]}
  fi
fi

for tool in sox /usr/bin/time dd cat taskset grep awk cmake; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is needed" >&2; exit 1; }
done

# --- build ----------------------------------------------------------------------------------
# The release preset's configuration (RelWithDebInfo, -O2), with the benchmarks' helpers.
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
  cmake --preset release -S "$ROOT" -B "$BUILD" -DVOXMILL_TESTS=OFF -DVOXMILL_BENCH=ON >/dev/null
fi
cmake --build "$BUILD" --target voxmill wavgen faxlog_gen faxlog_read voxmill_bench >/dev/null
VOXMILL=$BUILD/bin/voxmill
WAVGEN=$BUILD/tools/wavgen
LOGGEN=$BUILD/bench/faxlog_gen
LOGREAD=$BUILD/bench/faxlog_read
CODECBENCH=$BUILD/bench/voxmill_bench

# --- inputs ---------------------------------------------------------------------------------
mkdir -p "$WORK"
cd "$WORK"
made() { [[ -s $1 && $1 -nt $2 ]]; }
if ! made enc.wav "$WAVGEN"; then
  echo "generating enc.wav: 10 minutes, 44.1 kHz, 16-bit stereo" >&2
  "$WAVGEN" enc.wav --rate 44100 --channels 2 --bytes 2 --seconds 600
fi
# A 20-second message as a modem's voice recording comes: 8000 Hz, 16-bit mono.
if ! made msg8k.wav "$WAVGEN"; then
  "$WAVGEN" msg8k.wav --rate 8000 --channels 1 --bytes 2 --seconds 20
fi
if ! made voice.wav "$WAVGEN"; then
  echo "generating voice.wav: 1 hour, 9600 Hz, 16-bit mono" >&2
  "$WAVGEN" voice.wav --rate 9600 --channels 1 --bytes 2 --seconds 3600
fi
# A standard 16-bit stereo file as sox writes it (block alignment 4), ten minutes long.
if ! made std.wav "$WAVGEN"; then
  echo "generating std.wav: 10 minutes, 44.1 kHz, 16-bit stereo, written by sox" >&2
  sox -n -r 44100 -c 2 -b 16 -e signed-integer std.wav synth 600 sine 200-3000 sine 300-2500 vol 0.5
fi
# The same hour of sound as a 3-bit voice file and as IMA ADPCM, so both decoders get it; the
# 20-second message as a voice file too.
if ! made VOICE.ZVD voice.wav || ! made VOICE.ZVD "$VOXMILL"; then
  "$VOXMILL" voice.wav voice 2 >/dev/null
fi
if ! made MSG8K.ZVD msg8k.wav || ! made MSG8K.ZVD "$VOXMILL"; then
  "$VOXMILL" msg8k.wav msg8k 2 >/dev/null
fi
if ! made ima.wav voice.wav; then
  sox voice.wav -e ima-adpcm ima.wav
fi
if ! made fax.log "$LOGGEN"; then
  echo "generating fax.log: 200 MB" >&2
  "$LOGGEN" fax.log 200
fi
# What the decodings write, so that dd writes as much: a 44-byte header and the samples.
codes=$(($(stat -c %s VOICE.ZVD) - 16))
dec44_bytes=$((44 + codes * 8 / 3 * 44100 / 9600))
dec96_bytes=$((44 + codes * 8 / 3))

# --- commands -------------------------------------------------------------------------------
declare -A CMD
CMD[enc_voxmill]="$PIN$VOXMILL enc.wav enc_out 2"
CMD[enc_cat]="${PIN}cat enc.wav"
CMD[enc_sox]="${PIN}sox enc.wav -r 9600 -c 1 -b 8 enc_sox.wav rate -q"
CMD[enc_one]="taskset -c $ONE_CPU $VOXMILL enc.wav enc1_out 2"
# The best sound (--best), against sox's very-high-quality conversion to the same 8-bit mono
# file, on every CPU and on two.
CMD[best_voxmill]="$PIN$VOXMILL --best enc.wav best_out 2"
CMD[best_two]="taskset -c $TWO_CPUS $VOXMILL --best enc.wav best2_out 2"
CMD[best_sox]="${PIN}sox enc.wav -r 9600 -c 1 -b 8 best_sox.wav rate -v"
CMD[std_voxmill]="$PIN$VOXMILL std.wav std_out 2"
CMD[dec_voxmill]="env WAVSAMPLERATE=44100 $PIN$VOXMILL VOICE.ZVD dec_out 0"
CMD[dec_dd]="${PIN}dd if=/dev/zero of=dd_out bs=1M count=$dec44_bytes iflag=count_bytes"
CMD[dec_sox]="${PIN}sox ima.wav -r 44100 -b 8 dec_sox.wav rate -q"
CMD[dec_one]="env WAVSAMPLERATE=44100 taskset -c $ONE_CPU $VOXMILL VOICE.ZVD dec1_out 0"
CMD[d96_voxmill]="$PIN$VOXMILL VOICE.ZVD d96_out 0"
CMD[d96_dd]="${PIN}dd if=/dev/zero of=dd96_out bs=1M count=$dec96_bytes iflag=count_bytes"
# The 20-second message's runs take a few milliseconds, about as long as starting a program: each
# timed run of them is MSG_RUNS runs in a row (@ in the command and its output: the run's
# number), and its time and CPU time are those of one.
MSG_RUNS=${MSG_RUNS:-50}
CMD[msg_enc]="$VOXMILL msg8k.wav msg_out_@ 2"
CMD[msg_dec]="$VOXMILL MSG8K.ZVD msgd_out_@ 0"
CMD[log_faxreaper]="$PIN$LOGREAD --quiet fax.log"
CMD[log_grep]="${PIN}grep -c Send fax.log"
GROUPS_=("enc_voxmill enc_cat enc_sox enc_one std_voxmill" "best_voxmill best_two best_sox"
  "dec_voxmill dec_dd dec_sox dec_one"
  "d96_voxmill d96_dd" "msg_enc msg_dec" "log_faxreaper log_grep")
ORDER=(enc_voxmill enc_cat enc_sox enc_one std_voxmill best_voxmill best_two best_sox
  dec_voxmill dec_dd dec_sox dec_one
  d96_voxmill d96_dd msg_enc msg_dec log_faxreaper log_grep)
declare -A OUT
if [[ -n ${BASELINE:-} ]]; then
  # The baseline's runs join the groups of the runs they are the reference of.
  CMD[base_enc]="$PIN$BASELINE enc.wav base_out 2"
  CMD[base_enc_one]="taskset -c $ONE_CPU $BASELINE enc.wav base1_out 2"
  CMD[base_dec]="env WAVSAMPLERATE=44100 $PIN$BASELINE VOICE.ZVD based_out 0"
  CMD[base_dec_one]="env WAVSAMPLERATE=44100 taskset -c $ONE_CPU $BASELINE VOICE.ZVD based1_out 0"
  CMD[base_msg_enc]="$BASELINE msg8k.wav basem_out_@ 2"
  CMD[base_msg_dec]="$BASELINE MSG8K.ZVD basemd_out_@ 0"
  GROUPS_[0]+=" base_enc base_enc_one"
  GROUPS_[2]+=" base_dec base_dec_one"
  GROUPS_[4]+=" base_msg_enc base_msg_dec"
  ORDER+=(base_enc base_enc_one base_dec base_dec_one base_msg_enc base_msg_dec)
  OUT+=([base_enc]=BASE_OUT.ZVD [base_enc_one]=BASE1_OUT.ZVD [base_dec]=BASED_OUT.WAV
    [base_dec_one]=BASED1_OUT.WAV [base_msg_enc]=BASEM_OUT_@.ZVD [base_msg_dec]=BASEMD_OUT_@.WAV)
fi
# What each command writes: removed before each run, so that no run pays for dropping the
# previous run's output.
OUT+=([enc_voxmill]=ENC_OUT.ZVD [enc_sox]=enc_sox.wav [enc_one]=ENC1_OUT.ZVD
  [std_voxmill]=STD_OUT.ZVD [best_voxmill]=BEST_OUT.ZVD [best_two]=BEST2_OUT.ZVD
  [best_sox]=best_sox.wav [dec_voxmill]=DEC_OUT.WAV [dec_sox]=dec_sox.wav [dec_dd]=dd_out
  [dec_one]=DEC1_OUT.WAV [d96_voxmill]=D96_OUT.WAV [d96_dd]=dd96_out [msg_enc]=MSG_OUT_@.ZVD
  [msg_dec]=MSGD_OUT_@.WAV)
declare -A RUNS=([msg_enc]=$MSG_RUNS [msg_dec]=$MSG_RUNS [base_msg_enc]=$MSG_RUNS
  [base_msg_dec]=$MSG_RUNS)
# What goes to /dev/null rather than to a file: cat's copy of the input. No other: GNU grep
# stops at the first match when its output is /dev/null.
declare -A TO_NULL=([enc_cat]=1)

rm -f times.* rss.* cpu.*
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
run_one() {  # NAME RECORD: runs CMD[NAME] once; RECORD 1 keeps its time, CPU time and memory
  local name=$1 record=$2 t0 t1 i
  local runs=${RUNS[$1]:-1} cmd=${CMD[$1]}
  for ((i = 0; i < runs; ++i)); do
    [[ -n ${OUT[$name]:-} ]] && rm -f "${OUT[$name]//@/$i}"
  done
  if ((runs > 1)); then
    # shellcheck disable=SC2016  # expanded by the inner shell
    # The loop as a whole on the run's CPUs.
    cmd="${PIN}bash -c 'for ((i = 0; i < $runs; ++i)); do ${cmd//@/\$i} >/dev/null || exit 1; done'"
  fi
  # Written data of earlier runs goes to the disk first, not while this run is timed.
  sync
  t0=$EPOCHREALTIME
  # shellcheck disable=SC2086  # the command lines are split on purpose
  local out=last.out
  [[ -n ${TO_NULL[$name]:-} ]] && out=/dev/null
  if ! eval /usr/bin/time -f "'%M %U %S'" -o last.time "$cmd" >"$out" 2>last.err; then
    # grep -c ends with 1 when it counts nothing; anything else is a failure.
    if [[ $name != log_grep ]]; then
      echo "compare.sh: $name failed: ${CMD[$name]}" >&2
      cat last.err >&2
      exit 1
    fi
  fi
  t1=$EPOCHREALTIME
  if [[ $record == 1 ]]; then
    awk -v a="$t0" -v b="$t1" -v n="$runs" 'BEGIN { printf "%.6f\n", (b - a) / n }' >>"times.$name"
    tail -n 1 last.time | awk -v n="$runs" '{ print $1 >> "rss.'"$name"'"; printf "%.4f\n", ($2 + $3) / n >> "cpu.'"$name"'" }'
  fi
}

for ((round = 0; round <= ROUNDS; ++round)); do
  echo "round $round of $ROUNDS$( ((round == 0)) && echo " (warm-up)")" >&2
  for group in "${GROUPS_[@]}"; do
    read -r -a names <<<"$group"
    n=${#names[@]}
    # Rotate the order each round: the first to run changes from round to round.
    for ((k = 0; k < n; ++k)); do
      run_one "${names[(k + round) % n]}" $((round > 0))
    done
  done
done

# --- results --------------------------------------------------------------------------------
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minimum() { sort -g "$1" | head -n 1; }
maximum() { sort -g "$1" | tail -n 1; }
declare -A T M C
for name in "${ORDER[@]}"; do
  T[$name]=$(median "times.$name")
  M[$name]=$(median "rss.$name")  # kilobytes
  C[$name]=$(median "cpu.$name")  # seconds; GNU time counts in hundredths
done
if [[ -n ${BASELINE:-} ]]; then
  TODAY_ENC_ONE=${T[base_enc_one]} TODAY_DEC_ONE=${T[base_dec_one]}
  TODAY_ENC_CPU=${C[base_enc]} TODAY_DEC_CPU=${C[base_dec]}
  TODAY_MSG_ENC=${T[base_msg_enc]} TODAY_MSG_DEC=${T[base_msg_dec]}
fi
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t) ? "yes" : "NO" }'; }
fmt_s() { awk -v v="$1" 'BEGIN { printf "%.3f s", v }'; }
fmt_ms() { awk -v v="$1" 'BEGIN { printf "%.1f ms", v * 1000 }'; }
fmt_m() { awk -v v="$1" 'BEGIN { printf "%.1f MiB", v / 1024 }'; }

echo
echo "Medians of $ROUNDS alternating rounds of the release build; peak memory in MiB."
[[ -n ${BASELINE:-} ]] && echo "The single-threaded pipeline's figures: $BASELINE, in the same rounds."
[[ -n $CPUS ]] && echo "Every command on CPUs $CPUS (taskset -c $CPUS)."
echo "Load average before the rounds: $LOAD_BEFORE; after them: $(cut -d' ' -f1-3 /proc/loadavg)."
echo
echo "| Goal | ours | reference | ratio | target | met |"
echo "|---|---:|---:|---:|---:|:---:|"
row() {  # LABEL OURS REFERENCE TARGET [FORMAT: fmt_s, the default, or fmt_ms]
  local format=${5:-fmt_s} r
  if [[ -z $3 ]]; then
    printf '| %s | %s | (not set) | | ≤ %s | |\n' "$1" "$("$format" "$2")" "$4"
    return
  fi
  r=$(ratio "$2" "$3")
  printf '| %s | %s | %s | %s | ≤ %s | %s |\n' "$1" "$("$format" "$2")" "$("$format" "$3")" "$r" \
    "$4" "$(verdict "$r" "$4")"
}
absolute() {  # LABEL VALUE TARGET TEXT
  printf '| %s | %s | | | ≤ %s | %s |\n' "$1" "$4" "$3" "$(verdict "$2" "$3")"
}
row "encoding 10 min 44.1 kHz 16-bit stereo to 3-bit, against \`cat\` reading the input" \
  "${T[enc_voxmill]}" "${T[enc_cat]}" 1.5
row "the same encoding, against \`sox in.wav -r 9600 -c 1 -b 8 out.wav rate -q\`" \
  "${T[enc_voxmill]}" "${T[enc_sox]}" 0.1
row "decoding 1 h of 3-bit codes to 44.1 kHz, against \`dd bs=1M\` writing as much to a new file" \
  "${T[dec_voxmill]}" "${T[dec_dd]}" 1.5
row "the same decoding, against sox from the hour as IMA ADPCM to 44.1 kHz, \`rate -q\`" \
  "${T[dec_voxmill]}" "${T[dec_sox]}" 0.05
row "decoding the hour at 9600 Hz, against \`dd bs=1M\` writing as much" \
  "${T[d96_voxmill]}" "${T[d96_dd]}" 2.0
row "the same encoding with \`--best\`, against \`sox in.wav -r 9600 -c 1 -b 8 out.wav rate -v\`" \
  "${T[best_voxmill]}" "${T[best_sox]}" 10
row "the same on two CPUs (\`taskset -c $TWO_CPUS\`), against the same sox" \
  "${T[best_two]}" "${T[best_sox]}" 10
for name in enc_voxmill best_voxmill dec_voxmill d96_voxmill; do
  absolute "peak memory, ${name%_voxmill}" "$(awk -v v="${M[$name]}" 'BEGIN { print v / 1024 }')" 16 \
    "$(fmt_m "${M[$name]}")"
done
row "CPU time of the encoding, against the single-threaded pipeline's" \
  "${C[enc_voxmill]}" "$TODAY_ENC_CPU" 1.5
row "CPU time of the 44.1 kHz decoding, against the single-threaded pipeline's" \
  "${C[dec_voxmill]}" "$TODAY_DEC_CPU" 1.5
row "the encoding on one CPU (\`taskset -c $ONE_CPU\`), against the single-threaded pipeline's" \
  "${T[enc_one]}" "$TODAY_ENC_ONE" 1.0
row "the 44.1 kHz decoding on one CPU, against the single-threaded pipeline's" \
  "${T[dec_one]}" "$TODAY_DEC_ONE" 1.0
row "encoding a 20-second message (8000 Hz 16-bit mono), against the single-threaded pipeline's" \
  "${T[msg_enc]}" "$TODAY_MSG_ENC" 1.0 fmt_ms
row "decoding it (9600 Hz), against the single-threaded pipeline's" \
  "${T[msg_dec]}" "$TODAY_MSG_DEC" 1.0 fmt_ms
row "encoding sox's standard 16-bit stereo file (10 min), against the per-channel layout" \
  "${T[std_voxmill]}" "${T[enc_voxmill]}" 1.1
row "one reading of a 200 MB fax log, against grep -c Send" \
  "${T[log_faxreaper]}" "${T[log_grep]}" 3.00

# The codec's own serial chain, the floor of both conversions on one thread: the block encoder
# on the encoding's 5,760,000 samples at 9600 Hz, the block decoder on the decoding's
# 34,560,000 codes, from the microbenchmarks' rates (3-bit codes, one thread).
rate_of() {
  "$CODECBENCH" --benchmark_filter="^$1\$" --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) if ($i == "items_per_second") c = i; next }
             c { print $c; exit }'
}
enc_rate=$(rate_of 'BM_Encode/comp:2')
dec_rate=$(rate_of 'BM_Decode/comp:2')
echo
awk -v e="$enc_rate" -v d="$dec_rate" 'BEGIN {
  printf "The codec alone (its serial floor): encoding %.3f s, decoding %.3f s.\n",
    5760000 / e, 34560000 / d }'

echo
echo "| Command | median | min | max | CPU (user + system) | peak memory |"
echo "|---|---:|---:|---:|---:|---:|"
for name in "${ORDER[@]}"; do
  cmdline=${CMD[$name]//$BUILD\//}
  printf '| `%s` | %s | %s | %s | %s | %s |\n' "$cmdline" "$(fmt_s "${T[$name]}")" \
    "$(fmt_s "$(minimum "times.$name")")" "$(fmt_s "$(maximum "times.$name")")" \
    "$(fmt_s "${C[$name]}")" "$(fmt_m "${M[$name]}")"
done
echo
echo "Inputs: enc.wav $(stat -c %s enc.wav) bytes, msg8k.wav $(stat -c %s msg8k.wav) bytes, std.wav $(stat -c %s std.wav) bytes," \
  "VOICE.ZVD $(stat -c %s VOICE.ZVD) bytes, ima.wav $(stat -c %s ima.wav) bytes, fax.log $(stat -c %s fax.log) bytes (in $WORK)."
echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')," \
  "$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) memory, $(uname -sr)."
