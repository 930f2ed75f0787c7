#!/usr/bin/env bash
# Renders each manual page given and fails on any warning: mandoc's lint at warning level, groff's
# warnings through man, and any rendered line wider than the 80 columns it is formatted for.
set -uo pipefail

status=0
for page in "$@"; do
  if ! out=$(mandoc -T lint -W warning "$page" 2>&1) || [ -n "$out" ]; then
    echo "mandoc lint: $page:"; echo "$out"; status=1
  fi
  # man hands the page to groff with all of groff's warnings on; they arrive on standard error.
  if ! err=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings=w -l "$page" 2>&1 >/dev/null) \
      || [ -n "$err" ]; then
    echo "man/groff: $page:"; echo "$err"; status=1
  fi
  # Rendered in ASCII so that the width in bytes is the width in columns.
  text=$(LC_ALL=C MANWIDTH=80 man -l "$page" 2>/dev/null)
  if [ -z "$text" ]; then
    echo "man rendered nothing for $page"; status=1
  fi
  wide=$(printf '%s\n' "$text" | awk 'length > 80 { print NR": "$0 }')
  if [ -n "$wide" ]; then
    echo "lines wider than 80 columns in $page:"; echo "$wide"; status=1
  fi
done
[ "$status" -eq 0 ] && echo "$# pages render without warnings"
exit "$status"
