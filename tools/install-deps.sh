#!/usr/bin/env bash
# Installs the Debian packages that the project needs, as root (through sudo when run by another
# user), and only those that are missing.
#
# Usage: tools/install-deps.sh [demo | package | cross | cross-all]
#   demo       only what building voxmill and running the built-in example need
#   package    what building both programs and making their Debian and RPM packages need (the
#              README's package commands)
#   cross      what tools/cross.sh needs for i386, s390x, arm64 and the libc++ build (CI's
#              cross-architecture step): Debian's cross toolchains, qemu-user-static,
#              googletest's sources, clang with libc++, and the corpus's makers. No foreign
#              architecture is added to dpkg: the cross toolchains are amd64 packages that carry
#              the target's libraries, and the binaries load those (and the target's libsoxr0,
#              which tools/cross.sh fetches with apt-get download and unpacks in its own
#              directory).
#   cross-all  the same, and armhf, ppc64el, riscv64 and mips64el (tools/cross.sh armhf ppc64el
#              riscv64 mips64el; not run by CI)
#   (none)     everything else: the build, the example, the tests in both builds, the fuzz pass
#              and the format check
set -euo pipefail

demo=(cmake ninja-build g++ libsoxr-dev)
# dpkg-shlibdeps (dpkg-dev) gives the Debian packages their Depends, file tells CPack which
# files are programs, rpm (rpmbuild) makes the RPMs; man-db shows the installed pages.
package=("${demo[@]}" pkgconf libxcb1-dev libxcb-res0-dev file dpkg-dev rpm man-db)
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

# bookworm has no crossbuild-essential-riscv64; its compiler is enough.
cross=("${demo[@]}" googletest qemu-user-static python3 sox espeak-ng util-linux
  crossbuild-essential-i386 crossbuild-essential-s390x crossbuild-essential-arm64
  clang libc++-dev libc++abi-dev)
cross_all=("${cross[@]}" crossbuild-essential-armhf crossbuild-essential-ppc64el
  g++-riscv64-linux-gnu crossbuild-essential-mips64el)

case "${1:-}" in
  demo) packages=("${demo[@]}") ;;
  package) packages=("${package[@]}") ;;
  cross) packages=("${cross[@]}") ;;
  cross-all) packages=("${cross_all[@]}") ;;
  "") packages=("${tests[@]}") ;;
  *) echo "usage: $0 [demo | package | cross | cross-all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

as_root=(env DEBIAN_FRONTEND=noninteractive)
[ "$(id -u)" -eq 0 ] || as_root=(sudo "${as_root[@]}")
# What is missing and what is run for it come first, so that a user without the rights that sudo
# asks for knows what to have installed.
echo "install-deps.sh: missing: ${missing[*]}"
run() {
  echo "install-deps.sh: running: $*"
  "$@"
}
run "${as_root[@]}" apt-get update
run "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
