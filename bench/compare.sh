#!/usr/bin/env bash
# End-to-end comparison of voxmill and faxreaper's log reading with the tools a user would
# reach for instead. Builds what it needs (the bench preset), generates its inputs, runs every
# pair side by side in alternating order and prints a table of medians and ratios.
#
#   bench/compare.sh [ROUNDS]
#
# ROUNDS (default 9) timed rounds follow one untimed warm-up round, which also brings every
# input into the page cache, so all programs read from memory. Environment: BUILD (default
# build/bench), WORK (the inputs and outputs, default $BUILD/compare; about 700 MB).
#
# Each run is timed from the shell's microsecond clock and wrapped in GNU time for its peak
# resident set size, so time and memory come from the same runs. Before each run the output of
# the previous one is removed and written data is flushed with sync (both outside the
# timing). hyperfine is not used for the timing because it finishes all runs of one command
# before it starts the next; here the commands of a pair take turns, and the one that goes
# first changes from round to round, so a change of machine load or clock speed falls on both
# alike.
#
# The log reading is timed with bench/faxlog_read, which makes one reading of the log with the
# function faxreaper calls at every poll (its messages captured). faxreaper itself cannot be
# timed for one reading: it waits 60 s before its first one and polls until two quiet readings.
set -euo pipefail

ROUNDS=${1:-9}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench}
WORK=${WORK:-$BUILD/compare}

for tool in sox /usr/bin/time dd grep awk cmake; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is needed" >&2; exit 1; }
done

# --- build ----------------------------------------------------------------------------------
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
  if [[ $BUILD == "$ROOT/build/bench" ]]; then
    cmake --preset bench -S "$ROOT" >/dev/null
  else
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOXMILL_TESTS=OFF \
      -DVOXMILL_BENCH=ON >/dev/null
  fi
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
if ! made voice.wav "$WAVGEN"; then
  echo "generating voice.wav: 1 hour, 9600 Hz, 16-bit mono" >&2
  "$WAVGEN" voice.wav --rate 9600 --channels 1 --bytes 2 --seconds 3600
fi
# A standard 16-bit stereo file as sox writes it (block alignment 4), ten minutes long.
if ! made std.wav "$WAVGEN"; then
  echo "generating std.wav: 10 minutes, 44.1 kHz, 16-bit stereo, written by sox" >&2
  sox -n -r 44100 -c 2 -b 16 -e signed-integer std.wav synth 600 sine 200-3000 sine 300-2500 vol 0.5
fi
# The same hour of sound as a 3-bit voice file and as IMA ADPCM, so both decoders get it.
if ! made VOICE.ZVD voice.wav || ! made VOICE.ZVD "$VOXMILL"; then
  "$VOXMILL" voice.wav voice 2 >/dev/null
fi
if ! made ima.wav voice.wav; then
  sox voice.wav -e ima-adpcm ima.wav
fi
if ! made fax.log "$LOGGEN"; then
  echo "generating fax.log: 200 MB" >&2
  "$LOGGEN" fax.log 200
fi

# --- commands -------------------------------------------------------------------------------
declare -A CMD
CMD[enc_voxmill]="$VOXMILL enc.wav enc_out 2"
CMD[enc_sox]="sox enc.wav -r 9600 -c 1 -b 8 enc_sox.wav rate -q"
CMD[enc_dd]="dd if=enc.wav of=/dev/null bs=128M"
CMD[std_voxmill]="$VOXMILL std.wav std_out 2"
CMD[dec_voxmill]="env WAVSAMPLERATE=44100 $VOXMILL VOICE.ZVD dec_out 0"
CMD[dec_sox]="sox ima.wav -r 44100 -b 8 dec_sox.wav rate -q"
# Writing as much as the decoding writes (152 MiB), the floor of any decoder's output.
CMD[dec_dd]="dd if=/dev/zero of=dd_out bs=1M count=152"
CMD[log_faxreaper]="$LOGREAD --quiet fax.log"
CMD[log_grep]="grep -c Send fax.log"
GROUPS_=("enc_voxmill enc_sox enc_dd std_voxmill" "dec_voxmill dec_sox dec_dd" "log_faxreaper log_grep")
# What each command writes: removed before each run, so that no run pays for dropping the
# previous run's output.
declare -A OUT=([enc_voxmill]=ENC_OUT.ZVD [enc_sox]=enc_sox.wav [std_voxmill]=STD_OUT.ZVD
  [dec_voxmill]=DEC_OUT.WAV [dec_sox]=dec_sox.wav [dec_dd]=dd_out)

rm -f times.* rss.*
run_one() {  # NAME RECORD: runs CMD[NAME] once; RECORD 1 keeps its time and peak memory
  local name=$1 record=$2 t0 t1
  [[ -n ${OUT[$name]:-} ]] && rm -f "${OUT[$name]}"
  # Written data of earlier runs goes to the disk first, not while this run is timed.
  sync
  t0=$EPOCHREALTIME
  # shellcheck disable=SC2086  # the command lines are split on purpose
  if ! /usr/bin/time -f %M -o last.rss ${CMD[$name]} >last.out 2>last.err; then
    # grep -c ends with 1 when it counts nothing; anything else is a failure.
    if [[ $name != log_grep ]]; then
      echo "compare.sh: $name failed: ${CMD[$name]}" >&2
      cat last.err >&2
      exit 1
    fi
  fi
  t1=$EPOCHREALTIME
  if [[ $record == 1 ]]; then
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }' >>"times.$name"
    tail -n 1 last.rss >>"rss.$name"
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
declare -A T M
for name in "${!CMD[@]}"; do
  T[$name]=$(median "times.$name")
  M[$name]=$(median "rss.$name")  # kilobytes
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t) ? "yes" : "NO" }'; }
enc_size_kb=$(( $(stat -c %s enc.wav) / 1024 ))

echo
echo "Medians of $ROUNDS alternating rounds; times in seconds, peak memory in MiB."
echo
echo "| Measurement | ours | peer | ratio | target | met |"
echo "|---|---:|---:|---:|---:|:---:|"
row() {  # LABEL OURS PEER TARGET OURS-TEXT PEER-TEXT
  local r
  r=$(ratio "$2" "$3")
  printf '| %s | %s | %s | %s | ≤ %s | %s |\n' "$1" "$5" "$6" "$r" "$4" "$(verdict "$r" "$4")"
}
fmt_s() { awk -v v="$1" 'BEGIN { printf "%.3f s", v }'; }
fmt_m() { awk -v v="$1" 'BEGIN { printf "%.1f MiB", v / 1024 }'; }
absolute() {  # LABEL VALUE TARGET TEXT
  printf '| %s | %s | | | ≤ %s | %s |\n' "$1" "$4" "$3" "$(verdict "$2" "$3")"
}
row "encoding 10 min 44.1 kHz 16-bit stereo to 3-bit, against \`dd\` reading the input (bs=128M)" \
  "${T[enc_voxmill]}" "${T[enc_dd]}" 1.0 "$(fmt_s "${T[enc_voxmill]}")" "$(fmt_s "${T[enc_dd]}")"
row "the same encoding, against \`sox in.wav -r 9600 -c 1 -b 8 out.wav rate -q\`" \
  "${T[enc_voxmill]}" "${T[enc_sox]}" 0.2 "$(fmt_s "${T[enc_voxmill]}")" "$(fmt_s "${T[enc_sox]}")"
row "decoding 1 h of 3-bit codes to a 44.1 kHz WAV, against \`dd\` writing as much (152 MiB)" \
  "${T[dec_voxmill]}" "${T[dec_dd]}" 2.5 "$(fmt_s "${T[dec_voxmill]}")" "$(fmt_s "${T[dec_dd]}")"
row "the same decoding, against sox from 9600 Hz IMA ADPCM to 8-bit, \`rate -q\`" \
  "${T[dec_voxmill]}" "${T[dec_sox]}" 0.1 "$(fmt_s "${T[dec_voxmill]}")" "$(fmt_s "${T[dec_sox]}")"
absolute "peak memory while encoding" "$(awk -v v="${M[enc_voxmill]}" 'BEGIN { print v / 1024 }')" 16 \
  "$(fmt_m "${M[enc_voxmill]}")"
absolute "peak memory while decoding" "$(awk -v v="${M[dec_voxmill]}" 'BEGIN { print v / 1024 }')" 16 \
  "$(fmt_m "${M[dec_voxmill]}")"
row "encoding sox's standard 16-bit stereo file (10 min), against the per-channel layout" \
  "${T[std_voxmill]}" "${T[enc_voxmill]}" 1.1 "$(fmt_s "${T[std_voxmill]}")" "$(fmt_s "${T[enc_voxmill]}")"
row "one reading of a 200 MB fax log, against grep -c Send" \
  "${T[log_faxreaper]}" "${T[log_grep]}" 3.00 "$(fmt_s "${T[log_faxreaper]}")" "$(fmt_s "${T[log_grep]}")"

# The codec's own serial chain, the floor of both conversions: the block encoder on the
# encoding's 5,760,000 samples at 9600 Hz, the block decoder on the decoding's 34,560,000
# codes, from the microbenchmarks' rates (3-bit codes, one thread).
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
echo "| Command | median | min | max | peak memory |"
echo "|---|---:|---:|---:|---:|"
for name in enc_voxmill enc_sox enc_dd std_voxmill dec_voxmill dec_sox dec_dd log_faxreaper log_grep; do
  cmdline=${CMD[$name]//$BUILD\//}
  printf '| `%s` | %s | %s | %s | %s |\n' "$cmdline" "$(fmt_s "${T[$name]}")" \
    "$(fmt_s "$(minimum "times.$name")")" "$(fmt_s "$(maximum "times.$name")")" \
    "$(fmt_m "${M[$name]}")"
done
echo
echo "Inputs: enc.wav $(stat -c %s enc.wav) bytes, std.wav $(stat -c %s std.wav) bytes, VOICE.ZVD $(stat -c %s VOICE.ZVD) bytes," \
  "ima.wav $(stat -c %s ima.wav) bytes, fax.log $(stat -c %s fax.log) bytes (in $WORK)."
echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')," \
  "$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) memory, $(uname -sr)."
