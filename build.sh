#!/usr/bin/env bash
# Each command first installs the Debian packages it needs that are missing, and only those
# (scripts/install-deps.sh <command>: the lists of every command are there).
# ./build.sh run   builds Release and starts pivracast; args after `run` go to the program
# ./build.sh test  builds with ASan/UBSan and runs every test, starting the real peers the
#                  tests need (Xvfb, PulseAudio, avahi in a netns); args after `test` go to ctest
# ./build.sh package  builds Release and writes build-release/pivracast_<version>_<arch>.deb
# ./build.sh build [dir] [cmake args...]   configure and build only (the tests too, unless
#                  -DPIVRA_BUILD_TESTS=OFF)
# ./build.sh tsan  builds with ThreadSanitizer in build-tsan/ only what the unit and net tests
#                  need (not the tests that link Qt, which is not built with TSan) and runs them
#                  with the suppressions of scripts/tsan.supp; args after `tsan` go to ctest
# ./build.sh fuzz [seconds] [ctest args...]  builds the libFuzzer targets of tests/fuzz with
#                  clang 16 in build-fuzz/ (only what they link) and runs each for `seconds`
#                  (default 30)
# ./build.sh soak [soak args...]  builds Release in build-soak/ and runs the 10-minute soak of a
#                  whole cast (bench/soak) on an X server and PulseAudio of its own
# PIVRA_WERROR=ON makes a compiler warning in src/ fail any of these builds (CI sets it).
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

configure() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DPIVRA_WERROR="${PIVRA_WERROR:-OFF}" "$@" >/dev/null
}

configure_and_build() {
  local dir=$1; shift
  configure "$dir" "$@"
  cmake --build "$dir" -j "$JOBS"
}

cmd=${1:-}
case "$cmd" in
  run)
    ./scripts/install-deps.sh run
    configure_and_build build-release -DCMAKE_BUILD_TYPE=Release -DPIVRA_BUILD_TESTS=OFF
    shift
    exec ./build-release/bin/pivracast "$@"
    ;;
  package)
    ./scripts/install-deps.sh package
    configure_and_build build-release -DCMAKE_BUILD_TYPE=Release -DPIVRA_BUILD_TESTS=OFF
    (cd build-release && cpack -G DEB)
    ;;
  build)
    ./scripts/install-deps.sh build
    dir=${2:-build}; shift 2 || shift $#
    configure_and_build "$dir" "$@"
    ;;
  test)
    ./scripts/install-deps.sh test
    # Line tables (-g1) are all the sanitizers' reports need; full debug information made the
    # test programs several times larger and slower to compile and link.
    configure_and_build build-test -DCMAKE_BUILD_TYPE=Debug -DPIVRA_SANITIZE=ON \
      -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
    shift
    # shellcheck source=scripts/test-peers.sh
    source ./scripts/test-peers.sh
    # stopped whatever happens, also after a start that failed halfway
    trap peers_stop EXIT
    if ! peers_start; then
      echo "build.sh: the test peers did not come up; no test ran" >&2
      exit 1
    fi
    rc=0
    (cd build-test && ctest --output-on-failure -j "$JOBS" --timeout 600 "$@") || rc=$?
    exit $rc
    ;;
  tsan)
    ./scripts/install-deps.sh tsan
    shift
    # -O1 keeps TSan's runs quick; -g1 (line tables) is all its reports need and builds faster.
    configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DPIVRA_TSAN=ON \
      -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
    labels=(-L '^(unit|net)$' -LE '^qt$')
    # Each test's target is named after the test: build those and what they link, nothing else.
    mapfile -t targets < <(cd build-tsan && ctest -N "${labels[@]}" | sed -n 's/^ *Test *#[0-9]*: *//p')
    cmake --build build-tsan -j "$JOBS" --target "${targets[@]}"
    # Settings and logs of the run go to a scratch folder, as in `test`.
    scratch=$(mktemp -d /tmp/pivra-tsan.XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
    export XDG_CONFIG_HOME="$scratch/config" XDG_STATE_HOME="$scratch/state" XDG_RUNTIME_DIR="$scratch/run"
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    # A report fails its test (exit code 66).
    export TSAN_OPTIONS="suppressions=$ROOT/scripts/tsan.supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
    rc=0
    (cd build-tsan && ctest --output-on-failure -j "$JOBS" --timeout 600 "${labels[@]}" "$@") || rc=$?
    exit $rc
    ;;
  fuzz)
    ./scripts/install-deps.sh fuzz
    shift
    seconds=30
    if [[ ${1:-} =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi
    # -O1 with line tables: quick to build, quick to run, enough for the reports.
    configure build-fuzz -DCMAKE_BUILD_TYPE=Debug -DPIVRA_FUZZ=ON \
      -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
      -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only"
    mapfile -t targets < <(cd build-fuzz && ctest -N -L '^fuzz$' | sed -n 's/^ *Test *#[0-9]*: *//p')
    cmake --build build-fuzz -j "$JOBS" --target "${targets[@]}"
    scratch=$(mktemp -d /tmp/pivra-fuzz.XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
    export XDG_CONFIG_HOME="$scratch/config" XDG_STATE_HOME="$scratch/state" XDG_RUNTIME_DIR="$scratch/run"
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    export FUZZ_SECONDS=$seconds
    rc=0
    (cd build-fuzz && ctest --output-on-failure -j "$JOBS" -L '^fuzz$' "$@") || rc=$?
    exit $rc
    ;;
  soak)
    ./scripts/install-deps.sh soak
    shift
    configure build-soak -DCMAKE_BUILD_TYPE=Release
    cmake --build build-soak -j "$JOBS" --target soak soak_receiver cast_bench
    exec ./bench/soak/run.sh build-soak "$@"
    ;;
  *)
    echo "usage: $0 run|test|build|package|tsan|fuzz|soak" >&2
    exit 2
    ;;
esac
