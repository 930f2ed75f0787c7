#!/usr/bin/env bash
# Installs the Debian packages that the project needs, as root (through sudo when run by another
# user), and only those that are missing.
#
# Usage: tools/install-deps.sh [demo]
#   demo    only what building voxmill and running the built-in example need
#   (none)  everything: the build, the example, the tests in both builds, the fuzz pass and the
#           format check
set -euo pipefail

demo=(cmake ninja-build g++ libsoxr-dev)
tests=(
  "${demo[@]}"
  pkgconf libxcb1-dev libxcb-res0-dev
  clang libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils xdotool wine64
  espeak-ng sox sndfile-programs ffmpeg python3
  util-linux procps mount e2fsprogs acl strace
  man-db mandoc dpkg-dev file bash-completion lintian devscripts rpm
  git
)

case "${1:-}" in
  demo) packages=("${demo[@]}") ;;
  "") packages=("${tests[@]}") ;;
  *) echo "usage: $0 [demo]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

as_root=(env DEBIAN_FRONTEND=noninteractive)
[ "$(id -u)" -eq 0 ] || as_root=(sudo "${as_root[@]}")
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
