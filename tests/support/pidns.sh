#!/bin/sh
# Runs a test program in a private PID namespace with a /proc of its own, so that the process
# lookups it makes (PSTAT, faxreaper) see only the processes the test started, never those of
# the rest of the machine. When no such namespace can be had (unshare missing or not permitted),
# the program runs as it is and is told why in VOXMILL_NO_PIDNS; its lookup tests then skip.
#
# Usage: pidns.sh PROGRAM [ARG...]
outer=$(readlink /proc/self/ns/pid 2>/dev/null)
if [ -n "$outer" ] && unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  # A shell is the namespace's first process, so the test is not process 1 (which the kernel
  # treats apart: signals without a handler never reach it) and orphans are reaped.
  VOXMILL_OUTER_PIDNS=$outer exec unshare --pid --fork --mount-proc --kill-child \
    sh -c '"$@"; exit $?' sh "$@"
fi
VOXMILL_NO_PIDNS="no private PID namespace (unshare --pid --fork --mount-proc is not permitted here)" \
  exec "$@"
