#!/usr/bin/env bash
# Builds the Debian package from a build directory with cpack, checks its contents and its
# dependencies, then installs the build into a scratch prefix and runs what was installed.
# Usage: check_package.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The usage text of each program, byte for byte, for a given program name.
voxmill_usage() {
  printf '\nVOXMILL v0.00c, May 27 1997\n'
  printf '\nUsage:\n%s <SrcFile> <DstFile> <ConvType> <Vers>' "$1"
  printf '\nConvType:  0 ... ADPCM to WAV'
  printf '\n           1 ... WAV to 2 Bit ADPCM'
  printf '\n           2 ... WAV to 3 Bit ADPCM'
  printf '\nVers:      Zyxel ROM-Version'
  printf '\n\n           SET WAVSAMPLERATE=9600'
}
faxreaper_usage() { printf '\n%s <path_to_fax.log>' "$1"; }

# Runs PROGRAM with no arguments and checks its status and its exact output.
check_usage() {
  local program=$1 expected_status=$2 expected=$3 out status=0
  "$program" </dev/null >"$scratch/stdout" 2>"$scratch/stderr" || status=$?
  out=$(cat "$scratch/stdout"; echo x)  # the x keeps trailing line feeds
  out=${out%x}
  [ "$status" -eq "$expected_status" ] || fail "$program exits with $status, not $expected_status"
  [ "$out" == "$expected" ] \
    || fail "$program prints $(printf '%q' "$out"), not $(printf '%q' "$expected")"
  [ ! -s "$scratch/stderr" ] || fail "$program writes on standard error: $(cat "$scratch/stderr")"
}

# --- The package -------------------------------------------------------------------------------
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 \
  || { cat "$scratch/cpack.log"; fail "cpack -G DEB failed"; exit 1; }
debs=("$scratch"/pkg/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { fail "cpack made no single .deb"; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

contents=$(dpkg-deb -c "$deb")
for path in usr/bin/voxmill usr/bin/faxreaper usr/bin/PSTAT; do
  grep -Eq "^-rwxr-xr-x .* \./$path\$" <<<"$contents" || fail "$path missing or not executable"
done
for page in voxmill faxreaper; do
  grep -Eq " \./usr/share/man/man1/$page\.1(\.gz)?\$" <<<"$contents" \
    || fail "the manual page $page(1) is missing"
done
grep -Eq "^-rw-r--r-- .* \./usr/share/bash-completion/completions/voxmill\$" <<<"$contents" \
  || fail "the bash completion of voxmill is missing"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" == voxmill-faxreaper ] || fail "Package is $(field Package)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$(field Version)" == "$version" ] || fail "Version is $(field Version), not $version"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Section)" == comm ] || fail "Section is $(field Section)"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
echo "Depends: $depends"

# Each library that the packaged programs link must be covered by a dependency.
dpkg-deb -x "$deb" "$scratch/root"
needed=$(for b in voxmill faxreaper PSTAT; do
           objdump -p "$scratch/root/usr/bin/$b" | awk '$1 == "NEEDED" { print $2 }'
         done | sort -u)
echo "linked: $(echo $needed)"
grep -q . <<<"$depends" || fail "no Depends"
requires() { grep -Eq "(^|, )$1( |,|\$)" <<<"$depends" || fail "Depends lacks $1"; }
requires libc6
grep -q '^libstdc++' <<<"$needed" && requires 'libstdc\+\+6'
grep -q '^libxcb\.so' <<<"$needed" && requires libxcb1
grep -q '^libxcb-res\.so' <<<"$needed" && requires libxcb-res0
# The programs from the package run (they are stripped, and found under /usr/bin).
check_usage "$scratch/root/usr/bin/voxmill" 1 "$(voxmill_usage "$scratch/root/usr/bin/voxmill")"

# --- cmake --install into a scratch prefix ----------------------------------------------------
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 \
  || { cat "$scratch/install.log"; fail "cmake --install failed"; exit 1; }
for b in voxmill faxreaper PSTAT; do
  [ -x "$prefix/bin/$b" ] || fail "bin/$b not installed"
done
check_usage "$prefix/bin/voxmill" 1 "$(voxmill_usage "$prefix/bin/voxmill")"
check_usage "$prefix/bin/faxreaper" 1 "$(faxreaper_usage "$prefix/bin/faxreaper")"

# bash-completion finds the completion by the command's name under the prefix's data directory.
if [ -r /usr/share/bash-completion/bash_completion ]; then
  XDG_DATA_DIRS=$prefix/share bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    _completion_loader voxmill
    complete -p voxmill' 2>/dev/null | grep -q -- '-F _voxmill voxmill$' \
    || fail "bash-completion does not load share/bash-completion/completions/voxmill"
else
  fail "bash-completion is not installed"
fi

pages=()
for page in voxmill faxreaper; do
  found=$(ls "$prefix/share/man/man1/$page.1"* 2>/dev/null | head -n 1)
  [ -n "$found" ] || { fail "$page(1) not installed"; continue; }
  pages+=("$found")
  # As a user finds it: by name, in the installed manual tree.
  MANWIDTH=80 man -M "$prefix/share/man" 1 "$page" 2>/dev/null | grep -q "^NAME" \
    || fail "man -M PREFIX/share/man 1 $page shows no page"
done
if [ "${#pages[@]}" -gt 0 ]; then
  "$here/check_man_pages.sh" "${pages[@]}" || fail "the installed pages do not render cleanly"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package and installation checked"
