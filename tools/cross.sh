#!/usr/bin/env bash
# Builds voxmill and its tests for other Debian architectures with Debian's cross toolchains and
# the release preset's flags (-Werror included), runs the tests there, and converts a corpus with
# each build and with the amd64 build: status, messages and every output byte must be the same.
# amd64 with its vector code compiled out (-U__SSE2__) converts the corpus too, and so does a
# build with clang and libc++ in place of GCC and libstdc++.
#
# Usage: tools/cross.sh [BUILD...]
#   ARCH         i386 s390x arm64 armhf ppc64el riscv64 mips64el: the release preset's build
#   ARCH:asan    the asan preset's build (AddressSanitizer, UndefinedBehaviorSanitizer) instead
#                of the release preset's, its tests (without `huge`, as the asan suite) and the
#                corpus; natively only (i386), the sanitizers do not run under qemu-user
#   libc++       amd64, the libcxx preset's build: clang with libc++, its tests (without `huge`,
#                which the release suite runs) and the corpus
#   (none)       i386 i386:asan s390x arm64 libc++, as CI runs it
#   CROSS_JOBS   build, test and conversion jobs (default: the CPUs there are)
#   CROSS_DIR    where the builds and the corpus go (default: build/cross)
#   CROSS_MIRROR, CROSS_SECURITY_MIRROR  the Debian archives the targets' libsoxr0 comes from
#                (default: http://deb.debian.org/debian, http://deb.debian.org/debian-security)
#   CROSS_LIBCXX_BEST=report  the libc++ build's --best runs that differ are reported and do not
#                fail the job
#
# i386 runs natively on the amd64 kernel, with its real 32-bit file rules, and also converts the
# corpus's large files (a sparse 2.5 GiB WAV file from a file and from standard input, a WAV
# file past 2 GiB, a voice file over 2 GiB). The others run under qemu-user (Debian's
# qemu-user-static), registered as the interpreter of their binaries (binfmt_misc, Debian's own
# registration line) only inside a user and mount namespace of this script's own, so that
# nothing changes on the machine; there the `huge` tests are left out (gigabytes through an
# emulator take minutes, and i386 runs them natively), and the tests that meet what qemu-user
# cannot give skip themselves with the reason. Every binary names the loader and libraries of
# its cross toolchain (/usr/TRIPLET/lib), so no library of the target's architecture need be
# installed. googletest is built from Debian's source package (/usr/src/googletest) with the
# same cross compiler. Needs `tools/install-deps.sh cross` (`cross-all` for armhf, ppc64el,
# riscv64 and mips64el).
#
# --best loads libsoxr.so.0 at run time, so each target gets Debian's libsoxr0 of its own
# architecture, the host's version: `apt-get download` with an apt configuration of the job's
# own (the target's architecture, the archive's lists, an empty dpkg status, all in
# CROSS_DIR/apt/ARCH), unpacked by `dpkg -x` into CROSS_DIR/ARCH/soxr, which the binaries name
# in their RPATH. dpkg gets no foreign architecture and nothing is installed. (bookworm has no
# riscv64; its libsoxr0 comes from trixie, a rebuild of the same source version.)
#
# Ends with a table: build, builds with -Werror, tests passed/failed/skipped, the default path's
# identical runs, the --best runs identical and within the tolerance (tools/cross_corpus.py),
# seconds; and fails when any step failed, saying which.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${CROSS_DIR:-$root/build/cross}
jobs=${CROSS_JOBS:-$(nproc)}
mirror=${CROSS_MIRROR:-http://deb.debian.org/debian}
security=${CROSS_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
[ "$#" -gt 0 ] || set -- i386 i386:asan s390x arm64 libc++

failed=()
rows=()
note() { echo "==== cross: $*"; }
fail() {
  echo "==== cross: FAILED: $*"
  failed+=("$*")
}

# triplet ARCH: the GNU triplet of a Debian architecture's cross toolchain; loader ARCH: its
# dynamic loader, below the toolchain's /usr/TRIPLET; qemu_arch ARCH: qemu's name for it where
# it runs under emulation (i386 runs natively).
triplet() {
  case $1 in
    i386) echo i686-linux-gnu ;;
    s390x) echo s390x-linux-gnu ;;
    arm64) echo aarch64-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    ppc64el) echo powerpc64le-linux-gnu ;;
    riscv64) echo riscv64-linux-gnu ;;
    mips64el) echo mips64el-linux-gnuabi64 ;;
    *) return 1 ;;
  esac
}
loader() {
  case $1 in
    i386) echo lib/ld-linux.so.2 ;;
    s390x) echo lib/ld64.so.1 ;;
    arm64) echo lib/ld-linux-aarch64.so.1 ;;
    armhf) echo lib/ld-linux-armhf.so.3 ;;
    ppc64el) echo lib/ld64.so.2 ;;
    riscv64) echo lib/ld-linux-riscv64-lp64d.so.1 ;;
    mips64el) echo lib64/ld.so.1 ;;
  esac
}
qemu_arch() {
  case $1 in
    s390x) echo s390x ;;
    arm64) echo aarch64 ;;
    armhf) echo arm ;;
    ppc64el) echo ppc64le ;;
    riscv64) echo riscv64 ;;
    mips64el) echo mips64el ;;
  esac
}

# soxr ARCH: Debian's libsoxr0 of ARCH, the host's version, unpacked in $out/ARCH/soxr through an
# apt state of the job's own; prints the directory that holds libsoxr.so.0.
soxr() {
  local arch=$1 apt=$out/apt/$1 dir=$out/$1/soxr version suite lib
  lib=$(find "$dir" -name libsoxr.so.0 2>/dev/null | head -n 1)
  [ -n "$lib" ] && { dirname "$lib"; return; }
  version=$(dpkg-query -W -f '${Version}' libsoxr0) || return 1
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  if [ "$arch" = riscv64 ] && [ "$suite" = bookworm ]; then
    suite=trixie
  fi
  rm -rf "$apt" "$dir"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d" \
    "$apt/preferences.d" "$apt/debs" || return 1
  : >"$apt/status"
  # The suites the host's version may come from: the release, its updates and its security
  # updates.
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  {
    echo "deb [signed-by=$keyring] $mirror $suite main"
    echo "deb [signed-by=$keyring] $mirror $suite-updates main"
    echo "deb [signed-by=$keyring] $security $suite-security main"
  } >"$apt/sources.list"
  printf '%s\n' "APT::Architecture \"$arch\";" "APT::Architectures { \"$arch\"; };" \
    "APT::Sandbox::User \"$(id -un)\";" 'Acquire::Languages "none";' \
    "Dir::State \"$apt\";" "Dir::State::lists \"$apt/lists\";" \
    "Dir::State::status \"$apt/status\";" "Dir::Cache \"$apt/cache\";" \
    "Dir::Etc::sourcelist \"$apt/sources.list\";" "Dir::Etc::sourceparts \"$apt/sources.list.d\";" \
    "Dir::Etc::preferencesparts \"$apt/preferences.d\";" >"$apt/apt.conf"
  local get=(env "APT_CONFIG=$apt/apt.conf" apt-get -q)
  "${get[@]}" update >"$apt/update.log" 2>&1 || { cat "$apt/update.log" >&2; return 1; }
  # The host's version, or (trixie's riscv64) a rebuild of it, binNMU "+bN".
  if [ "$suite" != trixie ]; then
    (cd "$apt/debs" && "${get[@]}" download "libsoxr0=$version")
  else
    local rebuilt
    rebuilt=$(env "APT_CONFIG=$apt/apt.conf" apt-cache show libsoxr0 2>/dev/null |
      sed -n 's/^Version: //p' |
      grep -E "^${version//./\\.}(\+b[0-9]+)?\$" | head -n 1)
    [ -n "$rebuilt" ] || echo "$suite has no libsoxr0 $version, nor a rebuild of it, for $arch"
    [ -n "$rebuilt" ] && (cd "$apt/debs" && "${get[@]}" download "libsoxr0=$rebuilt")
  fi >"$apt/download.log" 2>&1 || { cat "$apt/download.log" >&2; return 1; }
  mkdir -p "$dir" && dpkg -x "$apt"/debs/libsoxr0_*.deb "$dir" || return 1
  lib=$(find "$dir" -name libsoxr.so.0 | head -n 1)
  [ -n "$lib" ] || return 1
  echo "==== cross: $arch: $(basename "$apt"/debs/libsoxr0_*.deb), the host's libsoxr0 $version" >&2
  dirname "$lib"
}

# toolchain ARCH FILE [SOXR_DIR]: a CMake toolchain file for Debian's cross compiler of ARCH;
# SOXR_DIR, where the target's libsoxr.so.0 is, joins the binaries' RPATH.
toolchain() {
  local t sysroot
  t=$(triplet "$1")
  sysroot=/usr/$t
  cat >"$2" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${t%%-*})
set(CMAKE_C_COMPILER $t-gcc)
set(CMAKE_CXX_COMPILER $t-g++)
set(CMAKE_FIND_ROOT_PATH $sysroot $out/$1/gtest)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The cross toolchain's own loader and libraries, and the target's libsoxr, wherever the binary
# runs: an RPATH (not a RUNPATH), which also serves the libraries' own dependencies (libstdc++'s
# libm, libsoxr's libgomp) and what the program loads itself (dlopen).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--dynamic-linker=$sysroot/$(loader "$1") -Wl,-rpath,$sysroot/lib${3:+:$3} -Wl,--disable-new-dtags")
EOF
}

# in_namespace ARCH COMMAND...: COMMAND in a user and mount namespace of its own, every user and
# group id mapped to itself (root stays root there, setpriv still reaches other users), with a
# binfmt_misc instance of its own where qemu-user runs ARCH's binaries: Debian's registration
# line without its O flag, with which the kernel would hand qemu the binary on the lowest free
# descriptor, so that a program started with standard input closed would read itself there.
# For i386, just COMMAND.
in_namespace() {
  local q
  q=$(qemu_arch "$1")
  shift
  [ -n "$q" ] || { "$@"; return; }
  local conf=/usr/lib/binfmt.d/qemu-$q.conf sync pid self
  [ -r "$conf" ] || { echo "cross: no $conf (qemu-user-static)"; return 1; }
  sync=$(mktemp -u) && mkfifo "$sync" || return 1
  unshare --user --mount --fork -- bash -c '
    read -r _ <"$1"
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
      sed "s/:\\([A-Z]*\\)O\\([A-Z]*\\)\$/:\\1\\2/" "$2" >/proc/sys/fs/binfmt_misc/register ||
      exit 125
    shift 2
    VOXMILL_TEST_EMULATOR=qemu-user exec "$@"' bash "$sync" "$conf" "$@" &
  pid=$!
  # The maps are written from outside, once unshare has made the namespace.
  self=$(readlink /proc/self/ns/user)
  while [ "$(readlink "/proc/$pid/ns/user" 2>/dev/null)" = "$self" ]; do sleep 0.01; done
  echo "0 0 4294967295" >"/proc/$pid/uid_map" && echo "0 0 4294967295" >"/proc/$pid/gid_map" ||
    { kill "$pid"; rm -f "$sync"; return 1; }
  echo go >"$sync"
  rm -f "$sync"
  wait "$pid"
}

# gtest DIR CMAKE_ARGS...: googletest built from Debian's sources and installed in DIR/gtest.
gtest() {
  local dir=$1
  shift
  [ -f "$dir/gtest/lib/cmake/GTest/GTestConfig.cmake" ] && return
  cmake -S /usr/src/googletest -B "$dir/googletest" -G Ninja "$@" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$dir/gtest" >/dev/null &&
    cmake --build "$dir/googletest" -j "$jobs" >/dev/null &&
    cmake --install "$dir/googletest" >/dev/null
}

# build ARCH PRESET [SOXR_DIR]: googletest, then voxmill and its tests, in $out/ARCH/PRESET.
build() {
  local arch=$1 preset=$2 dir=$out/$1
  mkdir -p "$dir"
  toolchain "$arch" "$dir/toolchain.cmake" "${3:-}"
  gtest "$dir" --toolchain "$dir/toolchain.cmake" \
    -DCMAKE_CXX_FLAGS="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64" || return 1
  # libsoxr's header, which declares the same on every architecture, where the target's headers
  # are looked for (the program loads the library itself, at run time).
  mkdir -p "$dir/include" && cp /usr/include/soxr.h "$dir/include/" || return 1
  cmake --preset "$preset" -B "$dir/$preset" --toolchain "$dir/toolchain.cmake" \
    -DVOXMILL_FAXREAPER=OFF -DSOXR_INCLUDE_DIR="$dir/include" >/dev/null &&
    in_namespace "$arch" cmake --build "$dir/$preset" -j "$jobs"
}

# build_libcxx: googletest with clang and libc++, then the libcxx preset's build in
# $out/libc++/libcxx (it loads the host's libsoxr).
build_libcxx() {
  local dir=$out/libc++
  mkdir -p "$dir"
  gtest "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
    -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DCMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++ || return 1
  cmake --preset libcxx -B "$dir/libcxx" -DGTest_DIR="$dir/gtest/lib/cmake/GTest" >/dev/null &&
    cmake --build "$dir/libcxx" -j "$jobs"
}

# native NAME FLAGS: voxmill and wavgen for amd64 with the release preset's flags and FLAGS.
native() {
  cmake --preset release -B "$out/$1" -DVOXMILL_TESTS=OFF -DVOXMILL_FAXREAPER=OFF \
    -DCMAKE_CXX_FLAGS="$2" >/dev/null &&
    cmake --build "$out/$1" -j "$jobs" --target voxmill wavgen >/dev/null
}

corpus=$out/corpus
run_corpus() { python3 tools/cross_corpus.py run "$corpus" "$@" --jobs "$jobs"; }
# compare NAME [OPTION...]: NAME's runs against amd64's (tools/cross_corpus.py compare, whose
# reference decoder measures a --best run whose bytes differ); sets `identical` to the default
# path's "N of M" and `best` to the --best runs' "N of M" and how many lie within the tolerance.
compare() {
  local report status
  report=$(python3 tools/cross_corpus.py compare "$corpus/amd64.jsonl" "$corpus/$1.jsonl" \
    --decoder "$out/amd64/bin/voxmill" "${@:2}")
  status=$?
  echo "$report" | grep -v '^  ' | tail -n 40
  identical=$(echo "$report" | sed -n 's/^default path: \(.*\) runs identical$/\1/p')
  best=$(echo "$report" | sed -n 's/^--best: \(.*\) runs identical, \([0-9]*\) within the tolerance$/\1, \2 within the tolerance/p')
  local reported
  reported=$(echo "$report" | sed -n 's/^--best: \([0-9]*\) runs differ (reported only.*/\1/p')
  [ -z "$reported" ] || best="$best, $reported differ (reported only)"
  return $status
}

# The reference: amd64's build, and the corpus it converts.
start=$SECONDS
note "amd64: build, corpus"
large=()
for spec in "$@"; do [ "${spec%%:*}" = i386 ] && large=(--large); done
if ! native amd64 "" || ! python3 tools/cross_corpus.py make "$corpus" "$out/amd64/bin/voxmill" \
  "$out/amd64/tools/wavgen" "${large[@]}" || ! run_corpus "$out/amd64/bin/voxmill" \
  "$corpus/amd64.jsonl" "${large[@]}"; then
  fail "amd64: the reference build or its corpus"
  printf 'cross: failed: %s\n' "${failed[@]}"
  exit 1
fi
all_runs=$(wc -l <"$corpus/amd64.jsonl")
best_runs=$(grep -c '"run": "[^"]*:best' "$corpus/amd64.jsonl")
rows+=("amd64, the reference | yes | in the suites' step | $((all_runs - best_runs)) runs | $best_runs runs | $((SECONDS - start))")
start=$SECONDS
identical=-
best=-
if native amd64-nosimd -U__SSE2__; then
  run_corpus "$out/amd64-nosimd/bin/voxmill" "$corpus/amd64-nosimd.jsonl" &&
    compare amd64-nosimd --small || fail "amd64 without SIMD: the corpus"
  rows+=("amd64, SIMD compiled out | yes | not run | $identical | $best | $((SECONDS - start))")
else
  fail "amd64 without SIMD: build"
  rows+=("amd64, SIMD compiled out | NO | - | - | - | $((SECONDS - start))")
fi

# tests NAME DIR ARCH CTEST_ARGS...: the build's tests, in its namespace; sets `tests` to
# "passed/failed/skipped" and prints why each skipped test skipped.
tests() {
  local name=$1 dir=$2 arch=$3
  shift 3
  note "$name: tests"
  in_namespace "$arch" env "${env[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure \
    "$@" >"$dir/ctest.log" 2>&1 || fail "$name: tests"
  # The count, and each test that failed (whatever the way: Failed, SEGFAULT, Timeout, ...) or
  # skipped.
  grep -E '^[0-9]+% tests passed|^[[:space:]]+[0-9]+ - [^ ]+ \(.*\)$' "$dir/ctest.log"
  local total failures skipped
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$dir/ctest.log")
  failures=$(sed -n 's/.* \([0-9]*\) tests failed out of .*/\1/p' "$dir/ctest.log")
  skipped=$(grep -c '(Skipped)' "$dir/ctest.log")
  tests="$((${total:-0} - ${failures:-0} - skipped))/${failures:-?}/$skipped"
  # Why each skipped test skipped: gtest's reason, the line after "Skipped".
  awk '/^\[ RUN      \]/ { t = $4 } /: Skipped$/ { getline r; print "  skipped: " t ": " r }' \
    "$dir/Testing/Temporary/LastTest.log" | sort -u
}

# The tests that run --best, left out where the target's libsoxr0 could not be had (the job
# fails then all the same, but the other results are still seen).
needs_soxr='^(BestEncode|BestDecode)\.|^DriverProgram\.(StatusesAndMessagesOfTheBuiltProgram|BestWithoutTheRateLibraryEndsBeforeAnything|NoClobberRefusesEveryExistingDestination)$|^Engine\.ShortSourceAndFullDiskEndAsTheSerialPathEnds$|^Progress\.TheBuiltProgramDrawsItOnAStandardErrorThatIsATerminal$|^DriverAlloc\.EveryAllocationOfARunFailingInTurnEndsInOutOfMemory$|^voxmill_examples$'

for spec in "$@"; do
  start=$SECONDS
  identical=-
  best=-
  env=()
  if [ "$spec" = libc++ ]; then
    name="amd64, clang and libc++"
    dir=$out/libc++/libcxx
    note "$name: build"
    if ! build_libcxx; then
      fail "$name: build"
      rows+=("$name | NO | - | - | - | $((SECONDS - start))")
      continue
    fi
    tests "$name" "$dir" amd64 -LE huge
    note "$name: corpus"
    # The same libsoxr as the reference's, so no float of it differs: byte for byte.
    libcxx_best=(--exact)
    [ "${CROSS_LIBCXX_BEST:-}" = report ] && libcxx_best+=(--best-report-only)
    run_corpus "$dir/bin/voxmill" "$corpus/libc++.jsonl" &&
      compare libc++ --small "${libcxx_best[@]}" || fail "$name: the corpus"
    rows+=("$name | yes | $tests | $identical | $best | $((SECONDS - start))")
    continue
  fi
  arch=${spec%%:*}
  preset=release
  name=$arch
  exclude=()
  if [ "$spec" = "$arch:asan" ]; then
    preset=asan
    name="$arch, asan preset"
    # As the asan test preset runs them.
    env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
    exclude=(-LE huge)
  elif [ "$spec" != "$arch" ]; then
    fail "$spec: unknown build"
    continue
  fi
  triplet "$arch" >/dev/null || { fail "$arch: unknown architecture"; continue; }
  if [ -n "$(qemu_arch "$arch")" ]; then
    [ "$preset" = release ] || { fail "$spec: the sanitizers run natively only"; continue; }
    exclude=(-LE huge)
  fi
  dir=$out/$arch/$preset
  note "$name: libsoxr0 of $arch"
  soxr_dir=$(soxr "$arch") || {
    fail "$name: libsoxr0 of $arch (apt-get download); its --best tests and runs left out"
    soxr_dir=
    exclude+=(-E "$needs_soxr")
  }
  note "$name: build"
  if ! build "$arch" "$preset" "$soxr_dir"; then
    fail "$name: build"
    rows+=("$name | NO | - | - | - | $((SECONDS - start))")
    continue
  fi
  tests "$name" "$dir" "$arch" "${exclude[@]}"
  note "$name: corpus"
  arch_large=()
  [ "$arch" = i386 ] && arch_large=("${large[@]}")
  small=(--small)
  [ "${#arch_large[@]}" -gt 0 ] && small=()
  in_namespace "$arch" env "${env[@]}" python3 tools/cross_corpus.py run "$corpus" \
    "$dir/bin/voxmill" "$corpus/$arch-$preset.jsonl" --jobs "$jobs" "${arch_large[@]}" &&
    compare "$arch-$preset" "${small[@]}" || fail "$name: the corpus"
  rows+=("$name | yes | $tests | $identical | $best | $((SECONDS - start))")
done

echo
echo "build | builds with -Werror | tests passed/failed/skipped | default path: identical runs | --best: identical runs, within the tolerance | seconds"
printf '%s\n' "${rows[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  printf 'cross: failed: %s\n' "${failed[@]}"
  exit 1
fi
echo "cross: all passed"
