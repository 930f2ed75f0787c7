#!/bin/sh
# Runs a test program in a private PID namespace with a /proc of its own, so that the process
# lookups it makes (PSTAT, faxreaper) see only the processes the test started, never those of
# the rest of the machine. Root gets one directly; an ordinary user gets one inside a user
# namespace of their own, where the kernel allows those (Debian's does), and is root there
# only: the tests that need the machine's root (other users, mounts) skip on their own check
# (testsupport::machine_root). When no namespace can be had, the program runs as it is and is
# told why in VOXMILL_NO_PIDNS; its lookup tests then skip.
#
# Usage: pidns.sh PROGRAM [ARG...]
outer=$(readlink /proc/self/ns/pid 2>/dev/null)
for user in "" "--user --map-root-user"; do
  # shellcheck disable=SC2086 # $user is zero or two words
  if [ -n "$outer" ] && unshare $user --pid --fork --mount-proc --kill-child true 2>/dev/null; then
    # A shell is the namespace's first process, so the test is not process 1 (which the kernel
    # treats apart: signals without a handler never reach it) and orphans are reaped.
    # shellcheck disable=SC2086
    VOXMILL_OUTER_PIDNS=$outer exec unshare $user --pid --fork --mount-proc --kill-child \
      sh -c '"$@"; exit $?' sh "$@"
  fi
done
VOXMILL_NO_PIDNS="no private PID namespace (unshare --pid --fork --mount-proc is not permitted here, in a user namespace neither)" \
  exec "$@"
