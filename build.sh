#!/usr/bin/env bash
# ./build.sh run   installs what is missing, builds Release and starts pivracast
# ./build.sh test  installs what is missing, builds with ASan/UBSan and runs every test,
#                  starting the real peers the tests need (Xvfb, PulseAudio, avahi in a netns)
# ./build.sh package  builds Release and writes build-release/pivracast_<version>_<arch>.deb
# ./build.sh build [dir] [cmake args...]   configure and build only
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

configure_and_build() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

cmd=${1:-}
case "$cmd" in
  run)
    ./scripts/install-deps.sh
    configure_and_build build-release -DCMAKE_BUILD_TYPE=Release -DPIVRA_BUILD_TESTS=OFF
    shift
    exec ./build-release/bin/pivracast "$@"
    ;;
  package)
    ./scripts/install-deps.sh
    configure_and_build build-release -DCMAKE_BUILD_TYPE=Release -DPIVRA_BUILD_TESTS=OFF
    (cd build-release && cpack -G DEB)
    ;;
  build)
    ./scripts/install-deps.sh
    dir=${2:-build}; shift 2 || shift $#
    configure_and_build "$dir" "$@"
    ;;
  test)
    ./scripts/install-deps.sh
    configure_and_build build-test -DCMAKE_BUILD_TYPE=Debug -DPIVRA_SANITIZE=ON
    shift
    # shellcheck source=scripts/test-peers.sh
    source ./scripts/test-peers.sh
    peers_start
    trap peers_stop EXIT
    rc=0
    (cd build-test && ctest --output-on-failure -j "$JOBS" --timeout 600 "$@") || rc=$?
    exit $rc
    ;;
  *)
    echo "usage: $0 run|test|build|package" >&2
    exit 2
    ;;
esac
