#!/usr/bin/env bash
# Builds the Debian packages (voxmill, faxreaper), the RPMs and the source archive from a build
# directory with cpack; checks the Debian packages' contents, dependencies, lintian's verdict
# and the programs' hardening, the RPMs' metadata and what the source archive leaves out; then
# installs the build into a scratch prefix and runs what was installed.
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

# --- The packages ------------------------------------------------------------------------------
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 \
  || { cat "$scratch/cpack.log"; fail "cpack -G DEB failed"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
sanitized=$(sed -n 's/^VOXMILL_SANITIZE:BOOL=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
debs=("$scratch"/pkg/*.deb)
names=$(for d in "${debs[@]}"; do basename "$d"; done | sort | tr '\n' ' ')
[ "$names" == "faxreaper_${version}_$arch.deb voxmill_${version}_$arch.deb " ] \
  || { fail "cpack made $names, not the voxmill and faxreaper packages"; exit 1; }

# check_deb PACKAGE SECTION PROGRAM... : the package's fields, files and dependencies. PROGRAM
# is a path under /usr. What lies in usr/bin/ is exactly the programs named there.
check_deb() {
  local package=$1 section=$2 deb="$scratch/pkg/${1}_${version}_$arch.deb"
  shift 2
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" == "$package" ] || fail "$package: Package is $(field Package)"
  [ "$(field Version)" == "$version" ] || fail "$package: Version is $(field Version)"
  [ "$(field Section)" == "$section" ] || fail "$package: Section is $(field Section)"
  [ -n "$(field Maintainer)" ] || fail "$package: no Maintainer"
  local contents root="$scratch/root-$package"
  contents=$(dpkg-deb -c "$deb")
  for path in "$@"; do
    grep -Eq "^-rwxr-xr-x .* \./$path\$" <<<"$contents" || fail "$package: $path missing or not executable"
  done
  local in_bin expected_bin
  in_bin=$(awk '$6 ~ /^\.\/usr\/bin\/./ { print $6 }' <<<"$contents" | sort | tr '\n' ' ')
  expected_bin=$(printf '%s\n' "$@" | grep '^usr/bin/' | sed 's|^|./|' | sort | tr '\n' ' ')
  [ "$in_bin" == "$expected_bin" ] || fail "$package: usr/bin/ holds $in_bin"
  for path in "usr/share/man/man1/$package.1.gz" "usr/share/doc/$package/copyright" \
              "usr/share/doc/$package/changelog.gz"; do
    grep -Eq "^-rw-r--r-- .* \./$path\$" <<<"$contents" || fail "$package: $path missing"
  done
  # Each library that the programs link is covered by a dependency.
  dpkg-deb -x "$deb" "$root"
  local depends needed
  depends=$(field Depends)
  needed=$(for p in "$@"; do objdump -p "$root/$p" | awk '$1 == "NEEDED" { print $2 }'; done | sort -u)
  echo "$package: Depends: $depends; linked: $(echo $needed)"
  requires() { grep -Eq "(^|, )$1( |,|\$)" <<<"$depends" || fail "$package: Depends lacks $1"; }
  requires libc6
  if grep -q '^libstdc++' <<<"$needed"; then requires 'libstdc\+\+6'; fi
  if grep -q '^libxcb\.so' <<<"$needed"; then requires libxcb1; fi
  if grep -q '^libxcb-res\.so' <<<"$needed"; then requires libxcb-res0; fi
  if grep -q '^libsoxr\.so' <<<"$needed"; then requires libsoxr0; fi
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    <<<"$(head -n 1 "$root/usr/share/doc/$package/copyright")" \
    || fail "$package: the copyright file is not in the machine-readable format"
  # As a distribution takes them: lintian finds nothing to warn about, and every program is
  # hardened (the sanitizer build, instrumented instead, is not).
  if [ "$sanitized" != ON ]; then
    local tags
    tags=$(lintian --no-tag-display-limit -E "$deb" 2>&1 | grep -E '^[EW]: ' || true)
    [ -z "$tags" ] || fail "$package: lintian: $tags"
    for p in "$@"; do
      local report
      report=$(hardening-check --nocfprotection "$root/$p" 2>&1) \
        || fail "$package: hardening-check $p: $report"
    done
  fi
}
check_deb voxmill sound usr/bin/voxmill
check_deb faxreaper comm usr/bin/faxreaper usr/libexec/faxreaper/PSTAT
# voxmill's bash completion is in its package. (Each listing is taken whole before grep -q looks
# at it: a grep that stops at the first match would otherwise end the writer by SIGPIPE, which
# pipefail reports as a failure.)
grep -Eq "^-rw-r--r-- .* \./usr/share/bash-completion/completions/voxmill\$" \
  <<<"$(dpkg-deb -c "$scratch/pkg/voxmill_${version}_$arch.deb")" \
  || fail "the bash completion of voxmill is missing from its package"
# The converter loads libsoxr for its best-sound paths (so it is no linked library for
# dpkg-shlibdeps to find, but a dependency all the same) and needs no X library.
grep -q libsoxr0 <<<"$(dpkg-deb -f "$scratch/pkg/voxmill_${version}_$arch.deb" Depends)" \
  || fail "voxmill does not depend on libsoxr0"
grep -q libxcb <<<"$(dpkg-deb -f "$scratch/pkg/voxmill_${version}_$arch.deb" Depends)" \
  && fail "voxmill depends on libxcb"
# The programs from the packages run (they are stripped, and found under /usr/bin).
check_usage "$scratch/root-voxmill/usr/bin/voxmill" 1 \
  "$(voxmill_usage "$scratch/root-voxmill/usr/bin/voxmill")"

# --- RPM and source archive -------------------------------------------------------------------
cpack -G RPM --config "$build/CPackConfig.cmake" -B "$scratch/rpm" >"$scratch/rpm.log" 2>&1 \
  || { cat "$scratch/rpm.log"; fail "cpack -G RPM failed"; }
rpm_arch=$(uname -m)
for package in voxmill faxreaper; do
  rpm_file="$scratch/rpm/$package-$version-1.$rpm_arch.rpm"
  [ -f "$rpm_file" ] || { fail "no $(basename "$rpm_file")"; continue; }
  info=$(rpm -qp --queryformat '%{NAME}|%{VERSION}|%{LICENSE}|%{SUMMARY}|%{DESCRIPTION}' "$rpm_file")
  IFS='|' read -r name rversion license summary description <<<"$info"
  [ "$name" == "$package" ] && [ "$rversion" == "$version" ] || fail "$package.rpm is $name $rversion"
  [ "$license" == MIT ] || fail "$package.rpm: License is $license"
  grep -q "$package" <<<"$description" || fail "$package.rpm: Description is $description"
  grep -qi 'cpack\|DESCRIPTION' <<<"$summary $description" && fail "$package.rpm: placeholder metadata"
done
cpack --config "$build/CPackSourceConfig.cmake" -B "$scratch/src" >"$scratch/src.log" 2>&1 \
  || { cat "$scratch/src.log"; fail "the source archive failed"; }
listing=$(tar tzf "$scratch/src/voxmill-faxreaper-$version.tar.gz" | sed 's|^[^/]*/||')
for path in CMakeLists.txt LICENSE packaging/copyright voxmill/main.cpp; do
  grep -qx "$path" <<<"$listing" || fail "the source archive lacks $path"
done
grep -Eq '^(build|\.git)(/|$)' <<<"$listing" && fail "the source archive holds build/ or .git"

# --- cmake --install into a scratch prefix ----------------------------------------------------
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 \
  || { cat "$scratch/install.log"; fail "cmake --install failed"; exit 1; }
for b in bin/voxmill bin/faxreaper libexec/faxreaper/PSTAT; do
  [ -x "$prefix/$b" ] || fail "$b not installed"
done
[ ! -e "$prefix/bin/PSTAT" ] || fail "PSTAT installed on the PATH"
# Every file installed is in one of the packages, and in one only (a file installed without
# its COMPONENT would be left out of both).
installed=$(cd "$prefix" && find . -type f | sed 's|^\./|usr/|' | sort)
packaged=$(for package in voxmill faxreaper; do
             (cd "$scratch/root-$package" && find . -type f | sed 's|^\./||')
           done | sort)
[ "$installed" == "$packaged" ] \
  || fail "installed and packaged files differ: $(diff <(echo "$installed") <(echo "$packaged") | grep '^[<>]' | tr '\n' ' ')"
check_usage "$prefix/bin/voxmill" 1 "$(voxmill_usage "$prefix/bin/voxmill")"
check_usage "$prefix/bin/faxreaper" 1 "$(faxreaper_usage "$prefix/bin/faxreaper")"

# bash-completion finds the completion by the command's name under the prefix's data directory.
if [ -r /usr/share/bash-completion/bash_completion ]; then
  loaded=$(XDG_DATA_DIRS=$prefix/share bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    _completion_loader voxmill
    complete -p voxmill' 2>/dev/null || true)
  grep -q -- '-F _voxmill voxmill$' <<<"$loaded" \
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
  grep -q "^NAME" <<<"$(MANWIDTH=80 man -M "$prefix/share/man" 1 "$page" 2>/dev/null)" \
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
