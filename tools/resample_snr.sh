#!/usr/bin/env bash
# Measures what the rate conversion and the choice of codes cost: for each input rate and
# channel layout, the signal-to-noise ratio of the decoded 9600 Hz output when voxmill converts
# the rate itself, when sox converts it to 9600 Hz first, and with voxmill --best.
#
# Method: espeak-ng speaks two sentences (22050 Hz, 16-bit mono); sox brings them to each input
# rate (`rate -v`, 16-bit). A stereo input holds the first sentence on the left and the second,
# in another voice, on the right. The reference is that input mixed to mono (the mean of the
# channels, as voxmill mixes them) and brought to 9600 Hz by sox (`rate -v`, in float). Route
# "voxmill": voxmill encodes the input, and decodes the voice file at 9600 Hz. Route "sox
# first" (the manual's recipe): `sox in.wav -r 9600 -c 1 in9600.wav` (16-bit, sox's default
# rate quality), then the same encoding and decoding. Route "--best": `voxmill --best` encodes
# the input, the default decoding follows. The SNR of each decoded output against its
# reference is tools/snr.py's: 10 log10(sum ref^2 / sum (ref - out)^2), no gain fitted, at the
# best lag of -3 to 3 samples. voxmill takes the input rate in whole tens (11025 Hz as 11020 Hz),
# so its output runs that much long (0.05 %, not audible); its reference is therefore the input
# read at that rate and brought to 9600 Hz by sox, so that the drift is not counted as noise.
# The gain is that of --best over sox first; the last lines give its mean for each code size.
# --best weights its search's error by the speech's spectrum, so that the noise lies under the
# speech rather than flat across the band: its signal-to-noise ratio is lower than an unweighted
# search would reach, by design (a listener hears the uncovered noise, not the ratio). The
# speech is espeak-ng's, which keeps the table reproducible from the package alone; it is not
# what the weighting is tuned on (real recordings: alsa-utils, asterisk-core-sounds).
#
# Usage: tools/resample_snr.sh BUILD_DIR [RATE...]   (default rates: 8000 11025 22050 44100 48000)
# Environment: CHANNELS (default "1 2"). Needs espeak-ng, sox and python3.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [RATE...]" >&2; exit 2; }
voxmill=$(cd "$1" && pwd)/bin/voxmill
shift
rates=("${@:-8000}")
[ $# -ge 1 ] || rates=(8000 11025 22050 44100 48000)
channels=(${CHANNELS:-1 2})
sentence=${SENTENCE:-"Please leave your message after the tone. Thank you for calling."}
second=${SECOND:-"Nobody is at home right now, but we will call you back as soon as we can."}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$voxmill" ] || { echo "no voxmill at $voxmill" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
espeak-ng -w speech.wav "$sentence $second"
espeak-ng -w left.wav "$sentence"
espeak-ng -v en-us+f3 -w right.wav "$second"
# Both voices side by side; sox pads the shorter one with silence.
sox -M left.wav right.wav stereo.wav

snr() { python3 "$here/snr.py" "$@"; }
gain() { python3 -c "print(f'{$1 - $2:.1f}')"; }

quiet() { "$voxmill" "$@" >/dev/null || { echo "voxmill $* failed" >&2; exit 1; }; }
printf '%-8s %-7s %-6s %14s %14s %12s %8s\n' "input" "layout" "codes" "voxmill (dB)" \
  "sox first (dB)" "--best (dB)" "gain"
declare -A sum count
for rate in "${rates[@]}"; do
  for ch in "${channels[@]}"; do
    source=speech.wav
    [ "$ch" = 2 ] && source=stereo.wav
    sox -D "$source" -r "$rate" -b 16 in.wav rate -v
    # The reference: the channels' mean, brought to 9600 Hz.
    sox -D in.wav -c 1 -e float -b 32 mix.wav remix "1v0.5,2v0.5" 2>/dev/null ||
      sox -D in.wav -e float -b 32 mix.wav
    sox -D mix.wav -r 9600 -b 16 ref.wav rate -v
    sox mix.wav -t raw -e signed -b 16 - | sox -D -t raw -r $((rate / 10 * 10)) -e signed -b 16 \
      -c 1 - -r 9600 -b 16 ref_tens.wav rate -v
    sox in.wav -r 9600 -c 1 in9600.wav
    for type in 2 1; do
      quiet in.wav direct "$type"
      quiet DIRECT.ZVD direct 0
      quiet in9600.wav first "$type"
      quiet FIRST.ZVD first 0
      quiet --best in.wav best "$type"
      quiet BEST.ZVD best 0
      a=$(snr ref_tens.wav DIRECT.WAV)
      b=$(snr ref.wav FIRST.WAV)
      c=$(snr ref.wav BEST.WAV)
      g=$(gain "$c" "$b")
      layout=mono
      [ "$ch" = 2 ] && layout=stereo
      printf '%-8s %-7s %-6s %14s %14s %12s %8s\n' "$rate Hz" "$layout" "$((type + 1))-bit" "$a" \
        "$b" "$c" "$g"
      sum[$type]=$(python3 -c "print(${sum[$type]:-0} + $g)")
      count[$type]=$((${count[$type]:-0} + 1))
    done
  done
done
for type in 2 1; do
  printf 'mean gain of --best over sox first, %s-bit codes: %s dB\n' "$((type + 1))" \
    "$(python3 -c "print(f'{${sum[$type]} / ${count[$type]}:.2f}')")"
done
