#!/usr/bin/env bash
# Sets up a Debian 12 machine and passes every test:
#   1. installs the missing Debian packages (tools/install-deps.sh);
#   2. checks that the C++ sources are formatted (tools/check-format.sh);
#   3. builds the program with g++, with the tests that cannot run under
#      the sanitizers, and runs those (each test runs in one build only);
#   4. builds Meshload with clang-14 under AddressSanitizer and
#      UndefinedBehaviorSanitizer, runs its tests there and the bounded fuzzers;
#      builds the App, the host and their tests with clang-16 under the same
#      two sanitizers and runs the App's, the host's and the end-to-end tests
#      there;
#   5. builds the engine-lifecycle and interface tests (label tsan) with
#      clang-14 under ThreadSanitizer and runs them;
#   the sanitizer builds run in the background beside the tests of the
#   builds before them;
#   6. prints the slowest tests and the time of each stage.
# The test stages run in a network namespace with loopback only whose name
# server records every question (testing/netns/isolated.sh): a lookup of a
# name that is not a test's own fails the run, naming the test
# (tools/check-lookups.py).
# Ninja and ccache (cache outside the clone, so that reruns and CI reuse it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# Stage times, printed at the end (also when a stage fails): the time on the
# clock and the processor time of everything the stage ran (the finished
# children of this shell, from /proc), which tells what the stage costs on
# a machine with fewer cores.
stages=$(mktemp)
ticks=$(getconf CLK_TCK)
cpu_of() { awk -v t="$ticks" '{printf "%d", ($16 + $17) / t}' "/proc/$1/stat"; }
# The background builds' processor time is counted in their own lines, not
# in the stage during which they are waited for.
bg_cpu=0
cpu_now() { echo $(($(cpu_of $$) - bg_cpu)); }
stage_name="" stage_start=0 run_start=$SECONDS stage_cpu=$(cpu_now) run_cpu=$(cpu_now)
stage() {
  local cpu
  cpu=$(cpu_now)
  if [ -n "$stage_name" ]; then
    printf '%s\t%d\t%d\n' "$stage_name" $((SECONDS - stage_start)) $((cpu - stage_cpu)) >>"$stages"
  fi
  stage_name=$1 stage_start=$SECONDS stage_cpu=$cpu
  if [ -n "$1" ]; then echo "== $1"; fi
}
report() {
  stage ""
  printf '%s\t%d\t%d\n' "all" $((SECONDS - run_start)) $(($(cpu_now) + bg_cpu - run_cpu)) >>"$stages"
  python3 tools/test-times.py --stages "$stages" \
    "$build/Testing/junit.xml" "$build/Testing/gtest-xml" \
    "$asan/Testing/junit.xml" "$asan/Testing/gtest-xml" \
    "$appasan/Testing/junit.xml" "$appasan/Testing/gtest-xml" \
    "$tsan/Testing/junit.xml" "$tsan/Testing/gtest-xml" || true
  rm -f "$stages"
  if [ -n "${bg_pid:-}" ] && kill -0 "$bg_pid" 2>/dev/null; then
    kill -- "-$bg_pid" 2>/dev/null || true
  fi
  rm -rf "${bg:-}"
}

build=${LIRRA_BUILD_DIR:-$root/build}
asan=${LIRRA_ASAN_BUILD_DIR:-$root/build-asan}
appasan=${LIRRA_APP_ASAN_BUILD_DIR:-$root/build-app-asan}
tsan=${LIRRA_TSAN_BUILD_DIR:-$root/build-tsan}
rm -rf "$build/Testing/junit.xml" "$build/Testing/gtest-xml" \
  "$asan/Testing/junit.xml" "$asan/Testing/gtest-xml" \
  "$appasan/Testing/junit.xml" "$appasan/Testing/gtest-xml" \
  "$tsan/Testing/junit.xml" "$tsan/Testing/gtest-xml"
trap report EXIT

stage "install packages"
bash tools/install-deps.sh

stage "format"
bash tools/check-format.sh

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/lirra-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
jobs=$(nproc)

# run_build ARGS...: cmake --build ARGS. A build that fails prints the room left
# on the disk and in memory (a linker that dies of SIGBUS wrote into a file
# on a full disk), then runs once more: what a signal killed on a loaded
# machine is made then, and a real error fails again, with its message.
run_build() {
  cmake --build "$@" && return 0
  echo "tools/test.sh: the build in $1 failed; room left:" >&2
  df -h "$root" "${TMPDIR:-/tmp}" >&2 || true
  free -m >&2 || true
  echo "tools/test.sh: building $1 once more" >&2
  cmake --build "$@"
}

# Each test runs in one build. The sanitizer builds below run Meshload's,
# the App's, the host's and the end-to-end tests; the plain build makes the
# program and runs only what cannot run under the sanitizers, with the
# folders those tests need: the C API's install check and the package
# (a sanitized library or program cannot be installed as ours is), the two
# tests that drive tools/run.sh, the crash kit's deliberate crash (the
# sanitizer's signal handler would take it), the web-page window (Chromium
# inside Qt WebEngine frees with sizes the instrumented operator delete
# refuses) and, for now, the X11 player tests (at the sanitizers' speed on
# two cores their first play click after the start-up was lost in 3 of 5
# runs); and the crash kit's and the toolkit's tests, which no sanitizer
# build has. `cmake -B build -DLIRRA_TEST_ROOTS=` makes every test again.
plain_only='^(meshload_capi_install|e2e_package|e2e_home|e2e_search|e2e_kit_crash|e2e_web_window|e2e_player_x11|crashkit_|toolkit_)'
stage "build (g++: the program and the tests the sanitizers cannot run)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DLIRRA_TEST_ROOTS=meshload/capi;app/service;app/rights;crashkit;toolkit;e2e" \
  "-DLIRRA_TESTS_BUILT=$plain_only" >/dev/null
run_build "$build" -j "$jobs"

# The sanitizer builds run one after the other in the background, at the
# lowest priority, beside the tests of the builds before them: the tests
# spend much of their time waiting (on the network, the X server, their own
# timers), and a build at nice 19 takes only what they leave, so on a
# machine with two cores the builds take the idle time of the tests instead
# of waiting for them to end. Each build's output is printed when its tests
# start; a failed build fails the run there.
bg=$(mktemp -d)
build_asan() {
  # Both sanitizer builds make the cores shared libraries
  # (LIRRA_SHARED_CORES): a test program that held its own instrumented copy
  # of a core took 100 to 220 MB, 20 GB for the two builds, and filled the
  # disk of a machine with little room left.
  # Line tables are all the sanitizers' reports need (function, file, line).
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
    -DLIRRA_MESHLOAD_ONLY=ON -DLIRRA_SANITIZE=ON -DLIRRA_FUZZ=ON -DLIRRA_SHARED_CORES=ON >/dev/null &&
    run_build "$asan" -j "$jobs"
}
build_appasan() {
  # clang-16: clang-14 lacks the builtin behind std::source_location, which
  # the App's headers use; under the two sanitizers at -O0 clang-16 compiles
  # an App source in half the time g++ 12 takes, a test source in two
  # thirds. Only the App's, the host's and the end-to-end test folders;
  # Meshload and the test equipment are compiled there without the
  # sanitizers: the clang-14 build above checks them.
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$appasan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLIRRA_SANITIZE=ON -DLIRRA_SANITIZE_MESHLOAD=OFF -DLIRRA_SHARED_CORES=ON \
    "-DLIRRA_TEST_ROOTS=app;host;e2e" >/dev/null &&
    run_build "$appasan" -j "$jobs"
}
build_tsan() {
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLIRRA_MESHLOAD_ONLY=ON -DLIRRA_TSAN=ON >/dev/null &&
    run_build "$tsan" -j "$jobs" --target meshload_tsan_tests
}
sanitizer_builds() {
  local name title start cpu rc me=$BASHPID
  renice -n 19 -p "$me" >/dev/null
  for name in asan appasan tsan; do
    case $name in
      asan) title="build (clang-14, ASan+UBSan, Meshload only, fuzzers)" ;;
      appasan) title="build (clang-16, ASan+UBSan, the App, the host and their tests)" ;;
      tsan) title="build (clang-14, TSan, engine lifecycle and interface tests)" ;;
    esac
    start=$SECONDS cpu=$(cpu_of "$me")
    rc=0
    "build_$name" >"$bg/$name.log" 2>&1 || rc=$?
    printf '%s, in the background\t%d\t%d\n' "$title" $((SECONDS - start)) \
      $(($(cpu_of "$me") - cpu)) >>"$stages"
    echo "$rc" >"$bg/$name.rc"
    [ "$rc" -eq 0 ] || return "$rc"
  done
}
# built NAME: waits (as long as the background builds run) until build NAME
# has ended, prints its output and fails the run if it failed.
built() {
  while [ ! -e "$bg/$1.rc" ] && kill -0 "$bg_pid" 2>/dev/null; do sleep 1; done
  echo "== the background build $1 (started after the plain build)"
  cat "$bg/$1.log" 2>/dev/null || true
  if [ ! -e "$bg/$1.rc" ] || [ "$(cat "$bg/$1.rc")" != 0 ]; then
    echo "tools/test.sh: the build $1 failed" >&2
    exit 1
  fi
}
# In a process group of its own (job control on for the start), so that a
# run that ends early stops the whole build.
set -m
sanitizer_builds &
bg_pid=$!
set +m

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
# isolated DIR COMMAND...: COMMAND in the loopback-only namespace, then the
# check of what it looked up (recorded in DIR/Testing/isolated).
isolated() {
  local dir=$1
  shift
  bash testing/netns/isolated.sh "$dir/Testing/isolated" "$@" || status=1
  python3 tools/check-lookups.py "$dir/Testing/isolated/who.jsonl" "$dir" || status=1
}
stage "tests (g++), beside the sanitizer builds"
isolated "$build" ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 \
  -R "$plain_only" --output-junit "$build/Testing/junit.xml"
built asan
stage "tests (sanitizers), beside the App's sanitizer build"
isolated "$asan" ctest --test-dir "$asan" -j "$jobs" --output-on-failure --timeout 600 \
  --output-junit "$asan/Testing/junit.xml"
built appasan
stage "tests (App under sanitizers), beside the thread sanitizer build"
# Findings inside libraries that are not ours are suppressed by name, each
# with its reason, in testing/sanitizers/. The X11 tests keep Mesa's
# software GL driver loaded to the exit (testing/with-xvfb.sh), so that the
# leak check can name what it holds; that preload needs the runtime's link
# order check off. The plain build runs what cannot run here ($plain_only).
# No session bus there (a closed address): without one, libdbus starts
# dbus-launch from a fork of the threaded test program, and the child of a
# fork under g++ 12's AddressSanitizer can spin forever on a lock of the
# runtime that another thread held at the fork. The tests that need a bus
# make their own.
dri=/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so
DBUS_SESSION_BUS_ADDRESS="unix:path=$appasan/no-session-bus" \
  LIRRA_X11_PRELOAD=$([ -e "$dri" ] && echo "$dri" || true) \
  ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0:suppressions=$root/testing/sanitizers/asan-app.supp" \
  LSAN_OPTIONS="suppressions=$root/testing/sanitizers/lsan-app.supp" \
  UBSAN_OPTIONS="$UBSAN_OPTIONS:suppressions=$root/testing/sanitizers/ubsan-app.supp" \
  isolated "$appasan" ctest --test-dir "$appasan" -j "$jobs" --output-on-failure --timeout 600 \
  -E "$plain_only" \
  --output-junit "$appasan/Testing/junit.xml"
built tsan
wait "$bg_pid"
bg_cpu=$(awk -F'\t' '/in the background/ {s += $3} END {print s + 0}' "$stages")
stage "tests (thread sanitizer)"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  isolated "$tsan" ctest --test-dir "$tsan" -L tsan -j "$jobs" --output-on-failure --timeout 600 \
  --output-junit "$tsan/Testing/junit.xml"
exit $status
