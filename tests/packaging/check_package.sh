#!/usr/bin/env bash
# Builds the Debian packages (voxmill, faxreaper), the RPMs and the source archive from a build
# directory with cpack; checks the Debian packages' contents, dependencies, lintian's verdict
# and the programs' hardening, that cpack refuses to make them without dpkg-shlibdeps or a
# maintainer, the RPMs' metadata and dependencies, and that the source archive holds what git
# tracks, with fixed modes, the same bytes under umask 022 and 077; that a build from the
# checkout under umask 022 and one from the source archive under 077 give the same Debian
# packages and RPMs, with the changelog's date and no build host; then installs the build into
# a scratch prefix and runs what was installed.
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
# The packager, whom the packages name as their Maintainer (a test's own name and address).
export DEBFULLNAME="voxmill package test" DEBEMAIL=packager@example.org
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
  [ "$(field Maintainer)" == "$DEBFULLNAME <$DEBEMAIL>" ] \
    || fail "$package: Maintainer is $(field Maintainer), not the packager"
  [ -z "$(field Homepage)" ] || fail "$package: Homepage $(field Homepage), but there is none"
  local contents root="$scratch/root-$package"
  contents=$(dpkg-deb -c "$deb")
  for path in "$@"; do
    grep -Eq "^-rwxr-xr-x .* \./$path\$" <<<"$contents" || fail "$package: $path missing or not executable"
  done
  local in_bin expected_bin
  in_bin=$(awk '$6 ~ /^\.\/usr\/bin\/./ { print $6 }' <<<"$contents" | sort | tr '\n' ' ')
  expected_bin=$(printf '%s\n' "$@" | grep '^usr/bin/' | sed 's|^|./|' | sort | tr '\n' ' ')
  [ "$in_bin" == "$expected_bin" ] || fail "$package: usr/bin/ holds $in_bin"
  local dirs
  dirs=$(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print $1, $6 }' <<<"$contents")
  [ -z "$dirs" ] || fail "$package: directories not 0755: $dirs"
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
  for p in "$@"; do
    grep -q '\.comment' <<<"$(readelf -S "$root/$p")" && fail "$package: $p has a .comment section"
  done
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
# The converter loads libsoxr for --best alone (no linked library for dpkg-shlibdeps to find;
# without it the other conversions work, and --best says so), so it recommends libsoxr0 and
# does not depend on it; and it needs no X library.
voxmill_deb="$scratch/pkg/voxmill_${version}_$arch.deb"
grep -Eq '(^|, )libsoxr0( |,|$)' <<<"$(dpkg-deb -f "$voxmill_deb" Recommends)" \
  || fail "voxmill does not recommend libsoxr0: $(dpkg-deb -f "$voxmill_deb" Recommends)"
grep -q libsoxr <<<"$(dpkg-deb -f "$voxmill_deb" Depends)" \
  && fail "voxmill depends on libsoxr0, which only --best loads"
grep -q libxcb <<<"$(dpkg-deb -f "$voxmill_deb" Depends)" \
  && fail "voxmill depends on libxcb"
[ -z "$(dpkg-deb -f "$scratch/pkg/faxreaper_${version}_$arch.deb" Recommends)" ] \
  || fail "faxreaper recommends $(dpkg-deb -f "$scratch/pkg/faxreaper_${version}_$arch.deb" Recommends)"
# The programs from the packages run (they are stripped, and found under /usr/bin).
check_usage "$scratch/root-voxmill/usr/bin/voxmill" 1 \
  "$(voxmill_usage "$scratch/root-voxmill/usr/bin/voxmill")"

# What cpack refuses: Debian packages without a maintainer, and without dpkg-shlibdeps, which
# gives them their Depends (hidden here in a mount namespace of a user namespace, where the
# kernel gives one).
refused=$(env -u DEBEMAIL -u DEBFULLNAME cpack -G DEB --config "$build/CPackConfig.cmake" \
            -B "$scratch/nobody" 2>&1) && fail "cpack made Debian packages without a maintainer"
grep -q "No maintainer for the Debian packages" <<<"$refused" \
  || fail "cpack without a maintainer says: $refused"
if unshare --user --map-root-user --mount true 2>/dev/null; then
  refused=$(unshare --user --map-root-user --mount sh -c \
              'mount --bind /dev/null "$(command -v dpkg-shlibdeps)" && exec "$@"' sh \
              cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/noshlibdeps" 2>&1) \
    && fail "cpack made Debian packages without dpkg-shlibdeps"
  grep -q "dpkg-shlibdeps not found" <<<"$refused" \
    || fail "cpack without dpkg-shlibdeps says: $refused"
else
  echo "not checked: cpack without dpkg-shlibdeps (no user namespace to hide it in)"
fi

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
  # libsoxr, for --best alone, is voxmill's weak dependency (Recommends), as in the Debian
  # package, and no package requires it.
  recommends=$(rpm -qp --recommends "$rpm_file")
  requires=$(rpm -qp --requires "$rpm_file")
  grep -q libsoxr <<<"$requires" && fail "$package.rpm requires libsoxr: $(echo $requires)"
  if [ "$package" = voxmill ]; then
    grep -q '^libsoxr\.so\.0' <<<"$recommends" || fail "voxmill.rpm does not recommend libsoxr"
  else
    [ -z "$recommends" ] || fail "$package.rpm recommends $recommends"
  fi
  # No trace of the machine that built it.
  buildhost=$(rpm -qp --queryformat '%{BUILDHOST}' "$rpm_file")
  [ "$buildhost" != "$(hostname)" ] && [ "$buildhost" != "$(hostname -f 2>/dev/null)" ] \
    || fail "$package.rpm names its build host $buildhost"
done
cpack --config "$build/CPackSourceConfig.cmake" -B "$scratch/src" >"$scratch/src.log" 2>&1 \
  || { cat "$scratch/src.log"; fail "the source archive failed"; }
listing=$(tar tzf "$scratch/src/voxmill-faxreaper-$version.tar.gz" | sed 's|^[^/]*/||')
for path in CMakeLists.txt LICENSE packaging/copyright voxmill/main.cpp; do
  grep -qx "$path" <<<"$listing" || fail "the source archive lacks $path"
done
grep -Eq '^(build|\.git)(/|$)' <<<"$listing" && fail "the source archive holds build/ or .git"

# From a git checkout the archive holds what git tracks, each file 0644 or, where git records a
# program, 0755, whatever the checkout's umask; so two checkouts of the tracked files as they
# stand here, made under umask 022 and 077, each with files beside the tracked ones, give the
# same bytes.
source_dir=$(cd "$here/../.." && pwd)
if command -v git >/dev/null && [ "$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null)" == "$source_dir" ]; then
  for mask in 022 077; do
    tree=$scratch/checkout$mask
    (umask "$mask"
     mkdir "$tree" &&
       git -C "$source_dir" ls-files -z | tar -C "$source_dir" --null -T - -cf - |
       tar -C "$tree" --no-same-permissions -xf - &&
       git -C "$tree" init -q && git -C "$tree" add -A &&
       git -C "$tree" -c user.name=test -c user.email=test@example.org commit -qm tracked &&
       echo "the packager's notes" >"$tree/NOTES" &&
       mkdir -p "$tree/scratch/deeper" "$tree/build-other" &&
       echo x >"$tree/scratch/deeper/file" &&
       echo y >"$tree/build-other/CMakeCache.txt" &&
       echo z >"$tree/voxmill/main.cpp~" &&
       cmake -S "$tree" -B "$tree-build" -G Ninja -DVOXMILL_TESTS=OFF >"$scratch/checkout.log" 2>&1 &&
       cpack --config "$tree-build/CPackSourceConfig.cmake" -B "$scratch/src$mask" \
         >>"$scratch/checkout.log" 2>&1) ||
      { cat "$scratch/checkout.log"; fail "the source archive of a checkout under umask $mask failed"; }
  done
  archive022="$scratch/src022/voxmill-faxreaper-$version.tar.gz"
  archive077="$scratch/src077/voxmill-faxreaper-$version.tar.gz"
  if [ -f "$archive022" ] && [ -f "$archive077" ]; then
    tracked=$(git -C "$scratch/checkout077" ls-files --stage | awk '{ print ($1 == "100755" ? "-rwxr-xr-x" : "-rw-r--r--"), $4 }' | sort)
    archived=$(tar tvzf "$archive077" | awk '$1 !~ /^d/ { sub(/^[^\/]*\//, "", $6); print $1, $6 }' | sort)
    [ "$tracked" == "$archived" ] \
      || fail "the source archive of a checkout under umask 077 is not its tracked files with their modes: $(diff <(echo "$tracked") <(echo "$archived") | grep '^[<>]' | head -n 10 | tr '\n' ' ')"
    dirs=$(tar tvzf "$archive077" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print $1, $6 }')
    [ -z "$dirs" ] || fail "the source archive's directories are not 0755: $dirs"
    sums=$(cd "$scratch" && sha256sum "src022/${archive022##*/}" "src077/${archive077##*/}")
    echo "$sums"
    [ "$(awk '{ print $1 }' <<<"$sums" | sort -u | wc -l)" -eq 1 ] \
      || fail "the source archive differs between checkouts under umask 022 and 077"
  fi
else
  echo "not checked: the source archive of a git checkout (no git, or not a checkout of its own)"
fi

# --- The same bytes from a checkout and from the source archive, under any umask ----------------
# Each is built at the same build path (the paths of the sources, mapped away, do not matter),
# without SOURCE_DATE_EPOCH, so both take the date of the changelog's latest entry; the second
# runs under umask 077 from the source archive, which has no git. The sanitizer suite leaves
# this to the release suite.
if [ "$sanitized" != ON ]; then
  package_build() {  # SOURCE_DIR UMASK OUT_DIR
    (umask "$2"
     env -u SOURCE_DATE_EPOCH cmake -S "$1" -B "$scratch/b" -G Ninja \
       -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOXMILL_TESTS=OFF >"$scratch/b.log" 2>&1 \
       && cmake --build "$scratch/b" >>"$scratch/b.log" 2>&1 \
       && env -u SOURCE_DATE_EPOCH cpack -G "DEB;RPM" --config "$scratch/b/CPackConfig.cmake" -B "$3" \
            >>"$scratch/b.log" 2>&1) || { cat "$scratch/b.log"; fail "the build in $1 under umask $2 failed"; }
    rm -rf "$scratch/b"
  }
  mkdir "$scratch/unpacked"
  tar xzf "$scratch/src/voxmill-faxreaper-$version.tar.gz" -C "$scratch/unpacked"
  package_build "$(cd "$here/../.." && pwd)" 022 "$scratch/p022"
  package_build "$scratch/unpacked/voxmill-faxreaper-$version" 077 "$scratch/p077"
  changelog_time=$(dpkg-parsechangelog -l "$here/../../packaging/changelog" -STimestamp)
  for package in voxmill faxreaper; do
    deb=${package}_${version}_$arch.deb
    sums=$(cd "$scratch" && sha256sum "p022/$deb" "p077/$deb")
    echo "$sums"
    [ "$(awk '{ print $1 }' <<<"$sums" | sort -u | wc -l)" -eq 1 ] \
      || fail "$deb differs between umask 022 from the checkout and 077 from the source archive"
    stamps=$(dpkg-deb -c "$scratch/p077/$deb" | awk '{ print $4 " " $5 }' | sort -u)
    [ "$stamps" == "$(date -u -d "@$changelog_time" '+%Y-%m-%d %H:%M')" ] \
      || fail "$deb: time stamps $stamps, not the changelog's date"
    rpm_name=$package-$version-1.$rpm_arch.rpm
    sums=$(cd "$scratch" && sha256sum "p022/$rpm_name" "p077/$rpm_name")
    echo "$sums"
    [ "$(awk '{ print $1 }' <<<"$sums" | sort -u | wc -l)" -eq 1 ] \
      || fail "$rpm_name differs between umask 022 from the checkout and 077 from the source archive"
    stamps=$(rpm -qp --queryformat '%{BUILDTIME}\n[%{FILEMTIMES}\n]' "$scratch/p077/$rpm_name" | sort -u)
    [ "$stamps" == "$changelog_time" ] \
      || fail "$rpm_name: build time and file times $(echo $stamps), not the changelog's $changelog_time"
  done
fi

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
