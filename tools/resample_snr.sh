#!/usr/bin/env bash
# Measures what the rate conversion costs: for each input rate, the signal-to-noise ratio of
# the decoded 9600 Hz output when voxmill converts the rate itself, against when sox converts
# it to 9600 Hz first.
#
# Method: espeak-ng speaks a sentence (22050 Hz, 16-bit mono); sox brings it to each input rate
# (`rate -v`, 16-bit). The reference is that input brought to 9600 Hz by sox (`rate -v`). Route
# "voxmill": voxmill encodes the input, and decodes the voice file at 9600 Hz. Route "sox":
# `sox in.wav -r 9600 in9600.wav` (16-bit, sox's default rate quality), then the same encoding
# and decoding. The SNR of each decoded output against its reference is tools/snr.py's:
# 10 log10(sum ref^2 / sum (ref - out)^2), no gain fitted, at the best lag of -3 to 3 samples. voxmill takes the input rate in whole tens (11025 Hz as
# 11020 Hz), so its output runs that much long (0.05 %, not audible); its reference is therefore
# the input read at that rate and brought to 9600 Hz by sox, so that the drift is not counted as
# noise.
#
# Usage: tools/resample_snr.sh BUILD_DIR [RATE...]      (default rates: 8000 11025 22050 44100)
# Needs espeak-ng, sox and python3.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [RATE...]" >&2; exit 2; }
voxmill=$(cd "$1" && pwd)/bin/voxmill
shift
rates=("${@:-8000}")
[ $# -ge 1 ] || rates=(8000 11025 22050 44100)
sentence=${SENTENCE:-"Please leave your message after the tone. Thank you for calling."}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$voxmill" ] || { echo "no voxmill at $voxmill" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
espeak-ng -w speech.wav "$sentence"

snr() { python3 "$here/snr.py" "$@"; }

quiet() { "$voxmill" "$@" >/dev/null || { echo "voxmill $* failed" >&2; exit 1; }; }
printf '%-8s %-6s %14s %14s %8s\n' "input" "codes" "voxmill (dB)" "sox first (dB)" "gain"
for rate in "${rates[@]}"; do
  sox -D speech.wav -r "$rate" -b 16 in.wav rate -v
  sox -D in.wav -r 9600 -b 16 ref.wav rate -v
  sox in.wav -t raw - | sox -D -t raw -r $((rate / 10 * 10)) -e signed -b 16 -c 1 - \
    -r 9600 -b 16 ref_tens.wav rate -v
  sox in.wav -r 9600 in9600.wav
  for type in 2 1; do
    quiet in.wav direct "$type"
    quiet DIRECT.ZVD direct 0
    quiet in9600.wav first "$type"
    quiet FIRST.ZVD first 0
    a=$(snr ref_tens.wav DIRECT.WAV)
    b=$(snr ref.wav FIRST.WAV)
    printf '%-8s %-6s %14s %14s %8s\n' "$rate Hz" "$((type + 1))-bit" "$a" "$b" \
      "$(python3 -c "print(f'{$b - $a:.1f}')")"
  done
done
