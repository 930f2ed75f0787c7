#!/usr/bin/env bash
# The examples of voxmill(1), each run as the page shows it (man_example.py takes them out of the
# page's source) by the shell it is written for, in a directory of its own, with the built
# programs first in PATH, espeak-ng's speech as the sound and sox and ffmpeg as the peers; then
# what the page says of each is checked. Every example of the page must be run here.
# Usage: voxmill_examples_test.sh BUILD_DIR
set -uo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
page=$here/../../docs/voxmill.1
export PATH=$build/bin:$PATH
unset WAVSAMPLERATE
# sox's dither, repeatable (the same noise at every run), so that the outputs of two routes can
# be compared byte for byte.
export SOX_OPTS=-R
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ran=()

# The sounds: espeak-ng speaking (22050 Hz, 16-bit mono), and forms of it that voxmill refuses.
espeak-ng -w "$scratch/speech.wav" "Please leave your message after the tone." \
  || { echo "FAIL: espeak-ng"; exit 1; }
sounds=$scratch/sounds
mkdir "$sounds"
cp "$scratch/speech.wav" "$sounds/"
sox "$scratch/speech.wav" -b 24 "$sounds/s24.wav"
sox "$scratch/speech.wav" -e floating-point -b 32 "$sounds/float.wav"
sox "$scratch/speech.wav" -c 6 "$sounds/six.wav"
sox "$scratch/speech.wav" -r 44100 -b 8 -c 2 "$sounds/u8stereo.wav"
ffmpeg -nostdin -loglevel error -i "$scratch/speech.wav" -c:a libmp3lame "$sounds/speech.mp3"
sox -n -r 22050 -c 1 -b 16 "$sounds/empty.wav" trim 0 0
voxmill "$scratch/speech.wav" "$sounds/msg" 2 >/dev/null || fail "making MSG.ZVD"

# example NAME [FILE...]: a fresh directory $d with copies of FILEs (from $sounds, each as
# SOURCE:NAME) and the example's text in $d/example.sh.
n=0
example() {
  local name=$1
  shift
  n=$((n + 1))
  d=$scratch/$n-$name
  mkdir "$d"
  python3 "$here/man_example.py" "$page" "$name" >"$d/example.sh" || fail "no example $name"
  for f in "$@"; do cp "$sounds/${f%%:*}" "$d/${f#*:}"; done
  ran+=("$name")
}
# run DIR SHELL [ARG...]: runs DIR/example.sh in DIR; $out, $err and $status hold the outcome.
run() {
  local dir=$1 shell=$2
  shift 2
  status=0
  (cd "$dir" && "$shell" ./example.sh "$@" </dev/null >"$dir/stdout" 2>"$dir/stderr") || status=$?
  out=$(cat "$dir/stdout")
  err=$(cat "$dir/stderr")
}
expect_status() {  # WHAT EXPECTED
  [ "$status" -eq "$2" ] || fail "$1: status $status, not $2 (out: $out; err: $err)"
}
expect_file() {  # WHAT FILE
  [ -s "$2" ] || fail "$1: no $(basename "$2")"
}
rate_of() { soxi -r "$1" 2>/dev/null; }

# --- Sessions ---------------------------------------------------------------------------------
example encode-decode speech.wav:hello.wav
run "$d" sh
expect_status encode-decode 0
expect_file encode-decode "$d/HELLO.ZVD"
[ "$(rate_of "$d/BACK.WAV")" = 8000 ] || fail "encode-decode: BACK.WAV is not at 8000 Hz"

example rom-6.10 speech.wav:hello.wav
run "$d" sh
expect_status rom-6.10 0
expect_file rom-6.10 "$d/BACK.WAV"
voxmill "$d/hello.wav" "$d/leak" 2 >/dev/null
cmp -s "$d/HELLO.ZVD" "$d/LEAK.ZVD" && fail "rom-6.10: the same voice file as with the leak"

# --- Checking the status ----------------------------------------------------------------------
example status speech.wav:greeting.wav
run "$d" sh
expect_status "status, a WAV file" 0
[ "$out" = "GREETING.ZVD is ready" ] || fail "status, a WAV file: says $out"
expect_file "status, a WAV file" "$d/GREETING.ZVD"
cp "$d/GREETING.ZVD" "$d/before"
refusals=(
  "s24.wav|greeting.wav holds nothing that voxmill converts"
  "speech.mp3|greeting.wav holds nothing that voxmill converts"
  "empty.wav|greeting.wav holds nothing that voxmill converts"
)
for row in "${refusals[@]}"; do
  cp "$sounds/${row%%|*}" "$d/greeting.wav"
  run "$d" sh
  expect_status "status, ${row%%|*}" 1
  [ "$err" = "${row#*|}" ] || fail "status, ${row%%|*}: says $err"
  cmp -s "$d/before" "$d/GREETING.ZVD" || fail "status, ${row%%|*}: GREETING.ZVD changed"
done
# A destination that cannot be created: a directory stands under its name.
rm "$d/GREETING.ZVD" && mkdir "$d/GREETING.ZVD"
cp "$scratch/speech.wav" "$d/greeting.wav"
run "$d" sh
expect_status "status, no destination" 1
[ "$err" = "GREETING.ZVD cannot be created here" ] || fail "status, no destination: says $err"
rmdir "$d/GREETING.ZVD" && rm "$d/greeting.wav"
run "$d" sh
expect_status "status, no source" 1
[ "$err" = "voxmill failed with status 2" ] || fail "status, no source: says $err"

# --- Reading the messages line by line --------------------------------------------------------
example read-lines s24.wav speech.wav
run "$d" bash s24.wav
expect_status "read-lines, refused" 4
[ "${out##*$'\n'}" = "voxmill: WAV bytes per sample (3) not 1 (8-Bit) or 2 (16-Bit)" ] \
  || fail "read-lines, refused: the last line is ${out##*$'\n'}"
[ "${out%%$'\n'*}" = "voxmill: VOXMILL v0.00c, May 27 1997" ] \
  || fail "read-lines, refused: the first line is ${out%%$'\n'*}"
run "$d" bash speech.wav
expect_status "read-lines, converted" 0
grep -qx "voxmill: Converting speech.wav to GREETING.ZVD" <<<"$out" \
  || fail "read-lines, converted: $out"
# What the recipe mends: the last message has no line feed, and a plain loop loses it.
seen=$(voxmill "$d/s24.wav" "$d/x" 2 | while read -r l; do echo "$l"; done)
[ "${seen##*$'\n'}" = "VOXMILL v0.00c, May 27 1997" ] \
  || fail "read-lines: a plain while read loop sees $seen; the page says it loses the last line"

# --- Files voxmill does not read --------------------------------------------------------------
# What the page says voxmill tells them, each with status 4.
while IFS='|' read -r file message; do
  status=0
  out=$(voxmill "$sounds/$file" "$scratch/refused" 2) || status=$?
  expect_status "refused $file" 4
  case $out in *"$message"*) ;; *) fail "refused $file: $out" ;; esac
done <<'EOF_REFUSALS'
s24.wav|WAV bytes per sample (3) not 1 (8-Bit) or 2 (16-Bit)
float.wav|WAV bytes per sample (4) not 1 (8-Bit) or 2 (16-Bit)
six.wav|WAV modus (6) not 1 (MONO) or 2 (STEREO)
speech.mp3|WAV modus (
EOF_REFUSALS
for file in s24.wav float.wav six.wav u8stereo.wav; do
  example sox-convert "$file:input.wav"
  run "$d" sh
  expect_status "sox-convert $file" 0
  expect_file "sox-convert $file" "$d/GREETING.ZVD"
done
# A greeting.wav of an earlier run is replaced (-y), and where ffmpeg fails nothing is converted.
example ffmpeg-convert speech.mp3:greeting.mp3 u8stereo.wav:greeting.wav
run "$d" sh
expect_status ffmpeg-convert 0
expect_file ffmpeg-convert "$d/GREETING.ZVD"
from_file=$d/GREETING.ZVD
cp "$from_file" "$d/converted" && rm "$d/greeting.mp3"
run "$d" sh
[ "$status" -ne 0 ] || fail "ffmpeg-convert without its MP3 file: status 0"
cmp -s "$d/converted" "$d/GREETING.ZVD" || fail "ffmpeg-convert: the old greeting.wav converted"
example ffmpeg-pipe speech.mp3:greeting.mp3
run "$d" sh
expect_status ffmpeg-pipe 0
cmp -s "$from_file" "$d/GREETING.ZVD" || fail "ffmpeg-pipe: not the voice file of ffmpeg-convert"

# --- Converting the rate with sox first -------------------------------------------------------
example sox-rate speech.wav:greeting.wav
run "$d" sh
expect_status sox-rate 0
grep -q "^Resampling not meaningful\.$" <<<"$out" || fail "sox-rate: $out"
expect_file sox-rate "$d/GREETING.ZVD"
example best speech.wav:greeting.wav
run "$d" sh
expect_status best 0
grep -q "^Resampling from 22050 Hz to 9600 Hz" <<<"$out" || fail "best: $out"
expect_file best "$d/GREETING.ZVD"
# The figures of the page, measured again: each within 0.5 dB.
table=$(awk '/^input +layout +codes +voxmill alone/ { on = 1; next } on && /^\.EE/ { exit }
             on { gsub(/\\-/, "-"); print }' "$page")
measured=$("$here/../../tools/resample_snr.sh" "$build" 2>&1) || fail "resample_snr.sh: $measured"
[ "$(wc -l <<<"$table")" -eq 20 ] || fail "sox-rate: the page's table has not 20 rows: $table"
while read -r rate hz layout codes alone first best gain; do
  row=$(awk -v r="$rate" -v l="$layout" -v c="$codes" '$1 == r && $3 == l && $4 == c' \
    <<<"$measured")
  [ -n "$row" ] || { fail "sox-rate: $rate Hz $layout $codes not measured"; continue; }
  read -r _ _ _ _ m_alone m_first m_best _ <<<"$row"
  awk -v a="$alone" -v b="$m_alone" -v c="$first" -v d="$m_first" -v e="$best" -v f="$m_best" \
    'BEGIN { exit !((a - b) ^ 2 <= 0.25 && (c - d) ^ 2 <= 0.25 && (e - f) ^ 2 <= 0.25) }' \
    || fail "sox-rate: $rate Hz $layout $codes: the page says $alone, $first and $best dB," \
      "measured $row"
done <<<"$table"

# --- Listening --------------------------------------------------------------------------------
# A quiet greeting made loud enough: its decoding peaks near -1 dB of full scale.
sox "$sounds/speech.wav" "$scratch/quiet.wav" vol 0.1
cp "$scratch/quiet.wav" "$sounds/quiet.wav"
example norm quiet.wav:greeting.wav
run "$d" sh
expect_status norm 0
expect_file norm "$d/GREETING.ZVD"
voxmill "$d/GREETING.ZVD" "$d/back" 0 >/dev/null || fail "norm: decoding"
peak=$(sox "$d/BACK.WAV" -n stat 2>&1 | awk '/^Maximum amplitude/ { print $3 }')
awk -v p="$peak" 'BEGIN { exit !(p > 0.8 && p <= 1) }' || fail "norm: decoded peak $peak"
example listen MSG.ZVD
run "$d" sh
expect_status listen 0
[ "$(rate_of "$d/msg48k.wav")" = 48000 ] || fail "listen: msg48k.wav is not at 48000 Hz"
from_file=$d/msg48k.wav
example listen-pipe MSG.ZVD
run "$d" sh
expect_status listen-pipe 0
[ -z "$err" ] || fail "listen-pipe: $err"
cmp -s "$from_file" "$d/msg48k.wav" || fail "listen-pipe: not the file of the recipe before it"

# --- The ROM version --------------------------------------------------------------------------
example vers MSG.ZVD
run "$d" sh
expect_status vers 0
means=($(awk '/Mean +amplitude/ { print $NF }' <<<"$out"))
awk -v right="${means[0]:-x}" -v wrong="${means[1]:-x}" \
  'BEGIN { exit !(right ~ /^-?[0-9.]+$/ && wrong ~ /^-?[0-9.]+$/ &&
                  right * right < 0.0025 && wrong * wrong > 0.04) }' \
  || fail "vers: mean amplitudes $out; the page says near 0 for 6.11, far from 0 for 6.10"
# The other direction: a file made without the leak decodes near 0 both ways.
voxmill "$scratch/speech.wav" "$d/noleak" 2 6.10 >/dev/null && mv "$d/NOLEAK.ZVD" "$d/MSG.ZVD"
run "$d" sh
means=($(awk '/Mean +amplitude/ { print $NF }' <<<"$out"))
awk -v a="${means[0]:-x}" -v b="${means[1]:-x}" \
  'BEGIN { exit !(a ~ /^-?[0-9.]+$/ && b ~ /^-?[0-9.]+$/ && a * a < 0.0025 && b * b < 0.0025) }' \
  || fail "vers: made without the leak, mean amplitudes $out; the page says near 0 both ways"
voxmill "$scratch/speech.wav" "$d/msg" 2 >/dev/null && run "$d" sh  # MSG611.WAV, MSG610.WAV again
# And what the page says it sounds like: loud distortion, below 0 dB, against more than 10 dB.
sox -D "$scratch/speech.wav" -r 9600 -b 16 "$d/reference.wav" rate -v
right=$(python3 "$here/../../tools/snr.py" "$d/reference.wav" "$d/MSG611.WAV")
wrong=$(python3 "$here/../../tools/snr.py" "$d/reference.wav" "$d/MSG610.WAV")
awk -v r="$right" -v w="$wrong" 'BEGIN { exit !(r > 10 && w < 0) }' \
  || fail "vers: SNR $right dB with the right version, $wrong dB with the wrong one"

# --- --info --------------------------------------------------------------------------------------
# The page's transcript: each command after "$ " run, its output held to the lines that follow.
example info MSG.ZVD:HELLO.ZVD s24.wav:deep.wav speech.mp3:hello.mp3
cmds=()
outs=()
while IFS= read -r line; do
  if [[ $line == '$ '* ]]; then
    cmds+=("${line#\$ }")
    outs+=("")
  else
    outs[${#outs[@]} - 1]+=$line$'\n'
  fi
done <"$d/example.sh"
[ "${#cmds[@]}" -eq 3 ] || fail "info: ${#cmds[@]} commands in the transcript, not 3"
for i in "${!cmds[@]}"; do
  got=$(cd "$d" && sh -c "${cmds[i]}" 2>&1; echo "x$?")
  [ "$got" = "${outs[i]}x0" ] || fail "info: ${cmds[i]} prints $got, not ${outs[i]} (status 0)"
done

# --- Converting a batch -----------------------------------------------------------------------
# Six files, two of which give a voice file that an earlier one gave: one in the same directory
# (another case), one in a subdirectory (the same name); both named with the reason, status 1,
# and the other four converted (one whose extension is upper case), the winner from the first in
# order. A second run refuses every file, each with the reason, and changes nothing.
example batch
mkdir "$d/sub"
cp "$sounds/speech.wav" "$d/GREETING ONE.wav"
cp "$sounds/u8stereo.wav" "$d/Greeting one.wav"
cp "$sounds/u8stereo.wav" "$d/sub/greeting one.wav"
cp "$sounds/speech.wav" "$d/b.wav"
cp "$sounds/u8stereo.wav" "$d/c.wav"
cp "$sounds/speech.wav" "$d/msg-3.WAV"
run "$d" bash
expect_status batch 1
exists() { echo "not converted: $1: \"voice/$2\" exists; not replaced (--no-clobber)."; }
[ "$err" = "$(exists "./Greeting one.wav" "GREETING ONE.ZVD")
$(exists "./sub/greeting one.wav" "GREETING ONE.ZVD")" ] \
  || fail "batch: says $err"
[ "$(ls "$d/voice" | tr '\n' '|')" = "B.ZVD|C.ZVD|GREETING ONE.ZVD|MSG-3.ZVD|" ] \
  || fail "batch: voice/ holds $(ls "$d/voice")"
(cd "$d/voice" && sha256sum -- *) >"$d/first-run"
run "$d" bash
expect_status "batch, again" 1
[ "$err" = "$(exists "./GREETING ONE.wav" "GREETING ONE.ZVD")
$(exists "./Greeting one.wav" "GREETING ONE.ZVD")
$(exists ./b.wav B.ZVD)
$(exists ./c.wav C.ZVD)
$(exists ./msg-3.WAV MSG-3.ZVD)
$(exists "./sub/greeting one.wav" "GREETING ONE.ZVD")" ] \
  || fail "batch, again: says $err"
(cd "$d/voice" && sha256sum -- *) | cmp -s - "$d/first-run" || fail "batch, again: voice/ changed"
voxmill "$d/GREETING ONE.wav" "$d/first" 2 >/dev/null
cmp -s "$d/FIRST.ZVD" "$d/voice/GREETING ONE.ZVD" || fail "batch: the voice file is not the first's"
# What the recipe mends: without --no-clobber the later file replaces the earlier, status 0.
sed 's/voxmill --no-clobber/voxmill/' "$d/example.sh" >"$d/plain.sh"
rm -r "$d/voice"
(cd "$d" && bash ./plain.sh >/dev/null 2>&1) || fail "batch without --no-clobber: not status 0"
cmp -s "$d/FIRST.ZVD" "$d/voice/GREETING ONE.ZVD" \
  && fail "batch: without --no-clobber the first file's voice file survives; the page says not"

# --- Every example of the page ran ------------------------------------------------------------
while read -r name; do
  grep -qxF "$name" <<<"$(printf '%s\n' "${ran[@]}")" || fail "the example $name is not run"
done < <(python3 "$here/man_example.py" "$page")

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the examples of voxmill(1) hold (${#ran[@]} runs)"
