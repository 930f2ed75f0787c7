#!/usr/bin/env bash
# The built-in example: wavgen makes three seconds of a speech-like sound as a WAV file
# (22050 Hz, 16-bit mono), voxmill encodes it as a 2-bit and a 3-bit voice file and decodes
# each back to a WAV file, one at the voice files' own 9600 Hz and one at 22050 Hz.
#
# Usage: tools/demo.sh BUILD_DIR [WORK_DIR]     (default WORK_DIR: BUILD_DIR/demo)
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [WORK_DIR]" >&2; exit 2; }
build=$(cd "$1" && pwd)
voxmill=$build/bin/voxmill
wavgen=$build/tools/wavgen
work=$(realpath -m "${2:-$build/demo}")
for prog in "$voxmill" "$wavgen"; do
  [ -x "$prog" ] || { echo "no $prog: build the project first" >&2; exit 2; }
done
mkdir -p "$work"
cd "$work"

# step MADE RATE ARGS...: runs voxmill with ARGS (with WAVSAMPLERATE=RATE unless RATE is empty)
# and checks for MADE: voxmill ends with 0 also when it refuses a file.
step() {
  local made=$1 rate=$2
  shift 2
  local -a cmd=("$voxmill" "$@")
  [ -z "$rate" ] || cmd=(env "WAVSAMPLERATE=$rate" "${cmd[@]}")
  echo "\$ ${rate:+WAVSAMPLERATE=$rate }voxmill $*"
  local status=0
  "${cmd[@]}" || status=$?
  echo
  [ "$status" -eq 0 ] || { echo "voxmill failed with status $status" >&2; exit 1; }
  [ -s "$made" ] || { echo "voxmill wrote no $made" >&2; exit 1; }
  echo "  -> $made, $(stat -c %s "$made") bytes"
  echo
}

echo "In $work:"
"$wavgen" example.wav --rate 22050 --channels 1 --bytes 2 --seconds 3 --signal speech
echo "wavgen wrote example.wav: 3 s of speech-like sound, 22050 Hz, 16-bit mono," \
  "$(stat -c %s example.wav) bytes"
echo

step EXAMPLE2.ZVD "" example.wav example2 1
step EXAMPLE3.ZVD "" example.wav example3 2
step BACK2.WAV "" EXAMPLE2.ZVD back2 0
step BACK3.WAV 22050 EXAMPLE3.ZVD back3 0

echo "Done: example.wav became the voice files EXAMPLE2.ZVD (2-bit codes) and EXAMPLE3.ZVD"
echo "(3-bit codes), and these became BACK2.WAV (9600 Hz) and BACK3.WAV (22050 Hz), all in"
echo "$work."
