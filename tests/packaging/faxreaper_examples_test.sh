#!/usr/bin/env bash
# The examples of faxreaper(1), each run as the page shows it (man_example.py takes them out of
# the page's source) with the built programs first in PATH and the built PSTAT in place of
# /usr/libexec/faxreaper/PSTAT, against a quiet fax log and a fax program named FAXWORKS.EXE.
# Each run has a PID namespace of its own, so its lookups see only its own fax program: one
# that ends when killed, and one that cannot be killed, made process 1 of its namespace (from
# inside a namespace, no signal without a handler reaches its process 1, SIGKILL included).
# Every example of the page must be run here. A run takes about 70 s; the
# runs go side by side.
# Usage: faxreaper_examples_test.sh BUILD_DIR        (run by support/pidns.sh)
set -uo pipefail

if [ -n "${VOXMILL_NO_PIDNS:-}" ]; then
  echo "skipped: $VOXMILL_NO_PIDNS"
  exit 77
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
page=$here/../../docs/faxreaper.1
export PATH=$build/bin:$PATH
unset DISPLAY
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ran=()

# The fax programs: a copy of sleep, which a kill ends, and a copy of bash, which as process 1
# of its namespace runs the example and outlives every signal from inside.
mkdir "$scratch/fw"
cp "$(command -v sleep)" "$scratch/fw/FAXWORKS.EXE"
mkdir "$scratch/stuck"
cp "$(command -v bash)" "$scratch/stuck/FAXWORKS.EXE"
printf '1,2,3,4,Receive,6,\n' >"$scratch/fax.log"

# example NAME CASE: a directory $d for the case with the example's text in $d/example.sh.
example() {
  d=$scratch/$2
  mkdir -p "$d/tmp"
  python3 "$here/man_example.py" "$page" "$1" >"$d/example.sh" || fail "no example $1"
  # The installed helper's path, as the page gives it, leads to the built one.
  sed -i "s|/usr/libexec/faxreaper/PSTAT|$build/bin/PSTAT|g" "$d/example.sh"
  ran+=("$1")
}
# In a PID namespace of its own: the killable fax program in the background, then the example
# by sh in $d with TMPDIR and HOME in $d and the arguments given; the status is the example's.
in_namespace() {
  (cd "$d" && TMPDIR=$d/tmp HOME=$d unshare --pid --fork --mount-proc --kill-child \
    sh -c '"$0" 600 & sh ./example.sh "$@"; s=$?; kill $! 2>/dev/null; wait; exit $s' \
    "$scratch/fw/FAXWORKS.EXE" "$@" </dev/null >"$d/stdout" 2>"$d/stderr"
  echo $? >"$d/status")
}
outcome() {  # DIR: sets out, err, status
  out=$(cat "$1/stdout")
  err=$(cat "$1/stderr")
  status=$(cat "$1/status")
}

unshare --pid --fork --mount-proc --kill-child true \
  || { echo "FAIL: no nested PID namespace"; exit 1; }

# The fax program ends: status 0, the private directory gone again.
example send-fax ends
in_namespace "$scratch/fax.log" &
# It cannot be ended: status 4, what the script tells then.
example send-fax stuck
(cd "$d" && TMPDIR=$d/tmp unshare --pid --fork --mount-proc --kill-child \
  "$scratch/stuck/FAXWORKS.EXE" -c 'sh ./example.sh "$1"; exit $?' sh "$scratch/fax.log" \
  </dev/null >"$d/stdout" 2>"$d/stderr"
  echo $? >"$d/status") &
# From a directory of the user's own.
example from-home home
mkdir "$d/fax" && cp "$scratch/fax.log" "$d/fax/fax.log"
in_namespace &
# No log: the script stops before it makes a directory.
example send-fax nolog
in_namespace "$scratch/nosuch.log"
wait

outcome "$scratch/ends"
[ "$status" = 0 ] || fail "send-fax, ends: status $status ($out / $err)"
case $out in *" PID="*" ... killed!") ;; *) fail "send-fax, ends: $out" ;; esac
[ -z "$err" ] || fail "send-fax, ends: $err"
[ -z "$(ls -A "$scratch/ends/tmp")" ] || fail "send-fax, ends: left $(ls -A "$scratch/ends/tmp")"

outcome "$scratch/stuck"
[ "$status" = 4 ] || fail "send-fax, stuck: status $status ($out / $err)"
case $out in *" PID=1DosKillProcess error: return code = 640") ;;
  *) fail "send-fax, stuck: $out" ;; esac
[ "${err%%$'\n'*}" = "fax program still running; not starting another" ] \
  || fail "send-fax, stuck: says $err"
grep -Eq "^ 00000001 00000000 [0-9A-F]{8} $scratch/stuck/FAXWORKS.EXE\$" <<<"$err" \
  || fail "send-fax, stuck: no listing line of the fax program in $err"
[ -z "$(ls -A "$scratch/stuck/tmp")" ] || fail "send-fax, stuck: left $(ls -A "$scratch/stuck/tmp")"

outcome "$scratch/home"
[ "$status" = 0 ] || fail "from-home: status $status ($out / $err)"
case $out in "$(printf '\nWaiting 60 seconds till reading FAX.LOG')"*" ... killed!") ;;
  *) fail "from-home: $out" ;; esac

outcome "$scratch/nolog"
[ "$status" = 1 ] || fail "send-fax, no log: status $status ($out / $err)"
[ -z "$out" ] || fail "send-fax, no log: $out"
[ -z "$(ls -A "$scratch/nolog/tmp")" ] || fail "send-fax, no log: made a directory"

while read -r name; do
  grep -qxF "$name" <<<"$(printf '%s\n' "${ran[@]}")" || fail "the example $name is not run"
done < <(python3 "$here/man_example.py" "$page")

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the examples of faxreaper(1) hold"
