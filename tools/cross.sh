#!/usr/bin/env bash
# Builds voxmill and its tests for other Debian architectures with Debian's cross toolchains and
# the release preset's flags (-Werror included), runs the tests there, and converts a corpus with
# each build and with the amd64 build: status, messages and every output byte must be the same.
# amd64 with its vector code compiled out (-U__SSE2__) converts the corpus too.
#
# Usage: tools/cross.sh [ARCH[:asan]...]    (ARCH: i386 s390x arm64 armhf;
#                                            none: i386 i386:asan s390x, as CI runs it)
#   ARCH:asan    the asan preset's build (AddressSanitizer, UndefinedBehaviorSanitizer) instead
#                of the release preset's, its tests (without `huge`, as the asan suite) and the
#                corpus; natively only (i386), the sanitizers do not run under qemu-user
#   CROSS_JOBS   build, test and conversion jobs (default: the CPUs there are)
#   CROSS_DIR    where the builds and the corpus go (default: build/cross)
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
# same cross compiler. Needs `tools/install-deps.sh cross` (and `cross-arm` for arm64, armhf).
#
# Ends with a table: architecture, build, tests passed/failed/skipped, identical runs, seconds;
# and fails when any step failed, saying which.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${CROSS_DIR:-$root/build/cross}
jobs=${CROSS_JOBS:-$(nproc)}
[ "$#" -gt 0 ] || set -- i386 i386:asan s390x

failed=()
rows=()
note() { echo "==== cross: $*"; }
fail() {
  echo "==== cross: FAILED: $*"
  failed+=("$*")
}

# triplet ARCH: the GNU triplet of a Debian architecture; loader ARCH: its dynamic loader;
# qemu_arch ARCH: qemu's name for it where it runs under emulation (i386 runs natively).
triplet() {
  case $1 in
    i386) echo i686-linux-gnu ;;
    s390x) echo s390x-linux-gnu ;;
    arm64) echo aarch64-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    *) return 1 ;;
  esac
}
loader() {
  case $1 in
    i386) echo ld-linux.so.2 ;;
    s390x) echo ld64.so.1 ;;
    arm64) echo ld-linux-aarch64.so.1 ;;
    armhf) echo ld-linux-armhf.so.3 ;;
  esac
}
qemu_arch() {
  case $1 in
    s390x) echo s390x ;;
    arm64) echo aarch64 ;;
    armhf) echo arm ;;
  esac
}

# toolchain ARCH FILE: a CMake toolchain file for Debian's cross compiler of ARCH.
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
# The cross toolchain's own loader and libraries, wherever the binary runs: an RPATH (not a
# RUNPATH), which also serves the libraries' own dependencies (libstdc++'s libm).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--dynamic-linker=$sysroot/lib/$(loader "$1") -Wl,-rpath,$sysroot/lib -Wl,--disable-new-dtags")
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

# build ARCH PRESET: googletest, then voxmill and its tests, in $out/ARCH/PRESET.
build() {
  local arch=$1 preset=$2 dir=$out/$1
  mkdir -p "$dir"
  toolchain "$arch" "$dir/toolchain.cmake"
  if [ ! -f "$dir/gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$dir/googletest" -G Ninja --toolchain "$dir/toolchain.cmake" \
      -DCMAKE_CXX_FLAGS="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64" -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$dir/gtest" >/dev/null &&
      cmake --build "$dir/googletest" -j "$jobs" >/dev/null &&
      cmake --install "$dir/googletest" >/dev/null || return 1
  fi
  # libsoxr's header, which declares the same on every architecture, where the target's headers
  # are looked for (the program loads the library itself, at run time).
  mkdir -p "$dir/include" && cp /usr/include/soxr.h "$dir/include/" || return 1
  cmake --preset "$preset" -B "$dir/$preset" --toolchain "$dir/toolchain.cmake" \
    -DVOXMILL_FAXREAPER=OFF -DSOXR_INCLUDE_DIR="$dir/include" >/dev/null &&
    in_namespace "$arch" cmake --build "$dir/$preset" -j "$jobs"
}

# native NAME FLAGS: voxmill and wavgen for amd64 with the release preset's flags and FLAGS.
native() {
  cmake --preset release -B "$out/$1" -DVOXMILL_TESTS=OFF -DVOXMILL_FAXREAPER=OFF \
    -DCMAKE_CXX_FLAGS="$2" >/dev/null &&
    cmake --build "$out/$1" -j "$jobs" --target voxmill wavgen >/dev/null
}

# The tests that run --best, which loads libsoxr.so.0 at run time: no libsoxr of the target's
# architecture is installed (the cross toolchains carry none, and Debian's libsoxr0:ARCH would
# need ARCH's libc6 at exactly the host's version, which the archive does not always have), so
# they are left out and counted apart; the corpus has no --best run either.
needs_soxr='^(BestEncode|BestDecode)\.|^DriverProgram\.(StatusesAndMessagesOfTheBuiltProgram|BestWithoutTheRateLibraryEndsBeforeAnything|NoClobberRefusesEveryExistingDestination)$|^Engine\.ShortSourceAndFullDiskEndAsTheSerialPathEnds$|^Progress\.TheBuiltProgramDrawsItOnAStandardErrorThatIsATerminal$|^DriverAlloc\.EveryAllocationOfARunFailingInTurnEndsInOutOfMemory$|^voxmill_examples$'

corpus=$out/corpus
run_corpus() { python3 tools/cross_corpus.py run "$corpus" "$@" --jobs "$jobs"; }
# compare NAME [--small]: NAME's runs against amd64's; sets `identical` to "N of M".
compare() {
  local report
  report=$(python3 tools/cross_corpus.py compare "$corpus/amd64.jsonl" "$corpus/$1.jsonl" "${@:2}")
  local status=$?
  echo "$report" | tail -n 21
  identical=$(echo "$report" | tail -n 1 | sed 's/ runs identical//')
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
rows+=("amd64, the reference | yes | in the suites' step | $(wc -l <"$corpus/amd64.jsonl") runs | $((SECONDS - start))")
start=$SECONDS
identical=-
if native amd64-nosimd -U__SSE2__; then
  run_corpus "$out/amd64-nosimd/bin/voxmill" "$corpus/amd64-nosimd.jsonl" &&
    compare amd64-nosimd --small || fail "amd64 without SIMD: the corpus"
  rows+=("amd64, SIMD compiled out | yes | not run | $identical | $((SECONDS - start))")
else
  fail "amd64 without SIMD: build"
  rows+=("amd64, SIMD compiled out | NO | - | - | $((SECONDS - start))")
fi

for spec in "$@"; do
  arch=${spec%%:*}
  preset=release
  name=$arch
  env=()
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
  start=$SECONDS
  dir=$out/$arch/$preset
  note "$name: build"
  if ! build "$arch" "$preset"; then
    fail "$name: build"
    rows+=("$name | NO | - | - | $((SECONDS - start))")
    continue
  fi
  note "$name: tests"
  left_out=$(ctest --test-dir "$dir" -N -R "$needs_soxr" | sed -n 's/^Total Tests: //p')
  in_namespace "$arch" env "${env[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure \
    "${exclude[@]}" -E "$needs_soxr" >"$dir/ctest.log" 2>&1 || fail "$name: tests"
  grep -E '^[0-9]+% tests passed|\((Failed|Skipped|Timeout|Not Run)\)' "$dir/ctest.log"
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$dir/ctest.log")
  failures=$(sed -n 's/.* \([0-9]*\) tests failed out of .*/\1/p' "$dir/ctest.log")
  skipped=$(grep -c '(Skipped)' "$dir/ctest.log")
  tests="$((${total:-0} - ${failures:-0} - skipped))/${failures:-?}/$skipped, ${left_out:-?} --best"
  # Why each skipped test skipped: gtest's reason, the line after "Skipped".
  awk '/^\[ RUN      \]/ { t = $4 } /: Skipped$/ { getline r; print "  skipped: " t ": " r }' \
    "$dir/Testing/Temporary/LastTest.log" | sort -u
  note "$name: corpus"
  arch_large=()
  [ "$arch" = i386 ] && arch_large=("${large[@]}")
  small=(--small)
  [ "${#arch_large[@]}" -gt 0 ] && small=()
  identical=-
  in_namespace "$arch" env "${env[@]}" python3 tools/cross_corpus.py run "$corpus" \
    "$dir/bin/voxmill" "$corpus/$arch-$preset.jsonl" --jobs "$jobs" "${arch_large[@]}" &&
    compare "$arch-$preset" "${small[@]}" || fail "$name: the corpus"
  rows+=("$name | yes | $tests | $identical | $((SECONDS - start))")
done

echo
echo "architecture | builds with -Werror | tests passed/failed/skipped, left out (--best) | identical runs | seconds"
printf '%s\n' "${rows[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  printf 'cross: failed: %s\n' "${failed[@]}"
  exit 1
fi
echo "cross: all passed"
