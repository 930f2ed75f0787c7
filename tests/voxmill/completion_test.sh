#!/usr/bin/env bash
# voxmill's bash completion as bash runs it: bash-completion loaded, the completion sourced, the
# command line given in COMP_WORDS/COMP_CWORD/COMP_LINE/COMP_POINT and the function called, in a
# directory of WAV files, voice files and others.
# Usage: completion_test.sh COMPLETION_FILE
set -uo pipefail

completion=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
loader=/usr/share/bash-completion/bash_completion
[ -r "$loader" ] || { echo "FAIL: $loader missing (Debian package bash-completion)"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1

touch a.wav B.WAV c.Wav d.zvd E.ZVD f.Zvd notes.txt 'my greeting.wav'
mkdir sub
touch sub/in.wav
printf 'RIFF\044\0\0\0WAVEfmt ' >riff_noext
printf 'ZyXEL\002\0\0\0\0\002\0\0\0\0\0' >zyxel_noext
printf 'plain text' >text_noext
mkfifo fifo_noext

failures=0
# check EXPECTED WORD...: completes the last WORD (the one under the cursor) of the command line
# made of the WORDs; EXPECTED is the sorted replies, one per line.
check() {
  local expected=$1
  shift
  local got
  got=$(bash --norc --noprofile -c '
    source "$1" && source "$2" || exit 1
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    _voxmill voxmill "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$loader" "$completion" "$@" </dev/null | sort)
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $*"
    echo "  expected: $(printf '%q ' $expected)"
    echo "  got:      $(printf '%q ' $got)"
    failures=$((failures + 1))
  fi
}
lines() { printf '%s\n' "$@" | sort; }

# SrcFile: WAV and voice files in any case, directories, and - for standard input.
check "$(lines - B.WAV E.ZVD a.wav c.Wav d.zvd f.Zvd 'my greeting.wav' sub)" voxmill ''
check "$(lines a.wav)" voxmill a
check "$(lines 'my greeting.wav')" voxmill my
check "$(lines sub/in.wav)" voxmill sub/
check "$(lines - -- --best --norm -n --no-clobber --info --help --version)" voxmill -
check "$(lines --help)" voxmill --h
# Options before the arguments; --help and --version only alone; -- ends the options.
check "$(lines --best)" voxmill --b
check "$(lines --no-clobber --norm)" voxmill --no
check "$(lines - -- --best --norm -n --no-clobber --info)" voxmill --best -
# --norm alone or with a level after =, and either is an option the arguments follow.
check "$(lines --norm)" voxmill --best --nor
check "$(lines --norm=-1 --norm=-3 --norm=-6)" voxmill --best --norm=
check "$(lines --norm=-3)" voxmill --best --norm=-3
check "$(lines a.wav)" voxmill --best --norm=-3 a
check "$(lines 1 2)" voxmill --best --norm=-3 a.wav out ''
check "$(lines 6.10 6.11)" voxmill --norm --best a.wav out 2 ''
check "$(lines a.wav)" voxmill --best a
check "$(lines a.wav)" voxmill -- a
check "$(lines 1 2)" voxmill --best a.wav out ''
check "$(lines 0)" voxmill --best -- d.zvd out ''
check "$(lines 6.10 6.11)" voxmill --best a.wav out 2 ''
check "" voxmill --best a.wav out 2 6.11 ''
check "$(lines 0 1 2)" voxmill -- --best out ''  # a source named --best
check "" voxmill notes
# DstFile: any name, and - for standard output.
check "$(lines notes.txt)" voxmill a.wav no
check "$(lines - B.WAV E.ZVD a.wav c.Wav d.zvd f.Zvd fifo_noext 'my greeting.wav' notes.txt \
  riff_noext sub text_noext zyxel_noext)" voxmill a.wav ''
check "" voxmill --help ''
# ConvType by the source: its extension in any case, else its first bytes.
check "$(lines 1 2)" voxmill a.wav out ''
check "$(lines 1 2)" voxmill c.Wav out ''
check "$(lines 1 2)" voxmill '"my greeting.wav"' out ''
check "$(lines 1 2)" voxmill 'my\ greeting.wav' out ''
check "$(lines 0)" voxmill E.ZVD out ''
check "$(lines 0)" voxmill f.Zvd out ''
check "$(lines 1 2)" voxmill riff_noext out ''
check "$(lines 0)" voxmill zyxel_noext out ''
check "$(lines 0 1 2)" voxmill text_noext out ''
check "$(lines 0 1 2)" voxmill - out ''
check "$(lines 0 1 2)" voxmill nosuch out ''
check "$(lines 2)" voxmill a.wav out 2
# A FIFO is never opened: the completion would block on it.
check "$(lines 0 1 2)" voxmill fifo_noext out ''
# Vers, then nothing.
check "$(lines 6.10 6.11)" voxmill a.wav out 2 ''
check "$(lines 6.10 6.11)" voxmill d.zvd out 0 6.1
check "" voxmill a.wav out 2 6.11 ''
# Options before the arguments, which then shift by one; --help and --version only alone; after
# --, no more options; --info takes one file.
srcs=(- B.WAV E.ZVD a.wav c.Wav d.zvd f.Zvd 'my greeting.wav' sub)
check "$(lines - -- --best --norm -n --no-clobber --info)" voxmill -n -
check "$(lines "${srcs[@]}")" voxmill -n ''
check "$(lines "${srcs[@]}")" voxmill -n -- ''
check "$(lines 1 2)" voxmill --no-clobber a.wav out ''
check "$(lines 0)" voxmill -n -- d.zvd out ''
check "$(lines 6.10 6.11)" voxmill -n a.wav out 2 ''
check "$(lines "${srcs[@]}")" voxmill --info ''
check "" voxmill --info a.wav ''
check "" voxmill -h ''
# Assignments in front of the command.
check "$(lines 0)" WAVSAMPLERATE=8000 voxmill d.zvd out ''
check "$(lines 6.10 6.11)" WAVSAMPLERATE=8000 voxmill d.zvd out 0 ''

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "completion checked"
