#!/usr/bin/env bash
# Draws what the ZyXEL codec does to speech: espeak-ng speaks a sentence to a WAV file, voxmill
# encodes it as 3-bit and 2-bit voice files and decodes each back to a 9600 Hz WAV file, and
# gnuplot draws the waveform before and after each coding over the loudest 0.3 s of the sentence.
#
# Usage: tools/plot_codec.sh BUILD_DIR [OUTPUT.png]     (default output: docs/codec.png)
# Needs espeak-ng and gnuplot (Debian: espeak-ng, gnuplot-nox).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [OUTPUT.png]" >&2; exit 2; }
voxmill=$(cd "$1" && pwd)/bin/voxmill
out=$(realpath -m "${2:-$here/../docs/codec.png}")
sentence=${SENTENCE:-"Please leave your message after the tone."}
window=0.3  # seconds shown

[ -x "$voxmill" ] || { echo "no voxmill at $voxmill" >&2; exit 2; }
for tool in espeak-ng gnuplot od awk; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

espeak-ng -w speech.wav "$sentence"

# voxmill names its outputs itself: upper case, new extension.
run() {
  if ! "$voxmill" "$@" >voxmill.log; then
    echo "voxmill $* failed:" >&2; cat voxmill.log >&2; exit 1
  fi
  cat voxmill.log; echo
}
run speech.wav bits3 2
run speech.wav bits2 1
run BITS3.ZVD back3 0
run BITS2.ZVD back2 0
for f in BITS3.ZVD BITS2.ZVD BACK3.WAV BACK2.WAV; do
  [ -s "$f" ] || { echo "voxmill wrote no $f" >&2; exit 1; }
done

# The input is 16-bit mono PCM with a 44-byte header (espeak-ng's form); its rate is at offset 24.
rate=$(od -An -t u4 -j 24 -N 4 speech.wav | tr -d ' ')
# The loudest window: the run of 10 ms blocks with the most energy.
start=$(od -An -v -t d2 -j 44 speech.wav | tr -s ' ' '\n' | grep -v '^$' |
  awk -v rate="$rate" -v window="$window" '
    { block = int(NR / (rate / 100)); e[block] += $1 * $1; n = block }
    END {
      w = int(window * 100); best = 0; bestsum = -1; sum = 0
      for (b = 0; b <= n; b++) {
        sum += e[b]; if (b >= w) sum -= e[b - w]
        if (b >= w - 1 && sum > bestsum) { bestsum = sum; best = b - w + 1 }
      }
      printf "%.2f\n", best / 100
    }')

gnuplot -c "$here/plot_codec.gp" speech.wav "$rate" BACK3.WAV BACK2.WAV "$start" "$window" "$out"
echo "wrote $out (${window} s from ${start} s of \"$sentence\")"
