#!/usr/bin/env bash
# The Debian packages each command of build.sh needs: the one home of these lists.
#
#   scripts/install-deps.sh NEED            installs what NEED lacks (apt-get; root or sudo)
#   scripts/install-deps.sh --list NEED     prints NEED's packages, one a line ("a|b": either)
#   scripts/install-deps.sh --missing NEED  prints what an install would ask apt for
#   scripts/install-deps.sh --dry-run NEED  prints what apt would install for it, with everything
#                                           that comes along, one package a line; installs nothing
# NEED is a command of build.sh: run, package, build, test, tsan, fuzz, soak (see NEEDS below).
# An install runs apt-get update and install only when something is missing.
#
# Adding a package: put it in the group of what needs it, and only there: a package the program
# needs to build goes to BUILD, one it needs at run time to RUN (`run`, `package` and `test`
# install both), one only the tests need to TEST (or TEST_BUILD when they compile against it), one
# only the benchmarks need to BENCH, one only the fuzz build needs to FUZZ. A new command gets a
# line in NEEDS. tests/package/install_deps_test.sh checks that `run` brings nothing of the
# others' groups along on a fresh machine.
#
# "a|b" names alternatives: when one of them is installed nothing is, else the first. That is how a
# sound server or session manager already on the machine is kept (a second one would fight it for
# its socket or remove it).
set -euo pipefail

# What compiling needs, whatever is built.
BUILD=(
  build-essential cmake ninja-build pkg-config
  # Qt 6 Widgets
  qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
  # the platform layers
  nlohmann-json3-dev libspdlog-dev uuid-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-composite0-dev libxcb-xtest0-dev
  # which parts of a cast window its application has drawn since it was redirected
  libxcb-damage0-dev
  libavcodec-dev libavutil-dev libyuv-dev
  libpulse-dev libavahi-client-dev libavahi-common-dev libcurl4-openssl-dev libssl-dev libsystemd-dev
  libpipewire-0.3-dev
)

# What the program needs beside its libraries when it runs.
RUN=(
  # (Qt's X11 platform plugin, loaded at run time, is in libqt6gui6, which the program links.)
  # opening files and folders (xdg-open)
  xdg-utils
  # the family that stands in for the Japanese font
  fonts-noto-cjk
  # Qt's own texts (the open panel's, the standard buttons') in Japanese and Chinese
  qt6-translations-l10n
  # finding receivers (mDNS), over the system bus
  avahi-daemon dbus
  # a sound server, and pactl to make the "PivraAudio" sink
  'pulseaudio|pipewire-pulse' pulseaudio-utils
)

# The Debian package: dpkg-shlibdeps computes its Depends.
PACKAGE=(dpkg-dev)

# What the tests and benchmarks compile against: every configure with the tests on (the default).
TEST_BUILD=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # the test client of the Wayland session (wayland-scanner and the xdg-shell protocol)
  libwayland-dev wayland-protocols libwayland-bin
  # links the test programs several times faster than ld
  mold
)

# The network-namespace tests (the suite's and the ThreadSanitizer pass's).
NETNS=(iproute2 procps)

# An X server and a PulseAudio daemon of the run's own (the suite's and the soak's). PulseAudio
# is left out where PipeWire's pulse server is installed: its tests then skip.
X_SOUND_PEERS=(
  xvfb xauth x11-utils x11-xserver-utils
  'pulseaudio|pipewire-pulse' pulseaudio-utils
)

# What the tests run against beside those: the real peers and the package's checks.
TEST=(
  # text drawn under Xvfb and offscreen
  fonts-dejavu-core fontconfig
  # the package's checks
  desktop-file-utils lintian man-db file hicolor-icon-theme
  # driving windows, and a window manager with ordinary X clients to run under it (xmessage is
  # in x11-utils)
  xdotool openbox xterm x11-apps
  # an X server with spare outputs for virtual displays
  xserver-xorg-core xserver-xorg-video-dummy
  # the FTP server, mDNS publishing
  python3-pyftpdlib avahi-utils
  # a headless GNOME session with the portals, for the Wayland tests (added beside a desktop's
  # own portal, which stays in use there); another session manager than wireplumber is kept and
  # the Wayland tests then skip
  mutter xwayland pipewire pipewire-bin 'wireplumber|pipewire-media-session'
  xdg-desktop-portal xdg-desktop-portal-gnome libglib2.0-bin dconf-gsettings-backend dconf-service
)

# The benchmarks (their short runs are in the suite): cast_bench compares with ffmpeg's
# x11grab, ftp_push with curl -T; cast_bench --receiver netns sends through a slow link of
# vde_switch and wirefilter between network namespaces of its own (iproute2 is in NETNS).
BENCH=(ffmpeg curl vde-switch vde-wirefilter)

# The fuzz build: clang 14 miscompiles the logging calls under C++20; llvm-symbolizer names the
# functions in the sanitizers' reports (and so lets tests/fuzz/lsan.supp match).
FUZZ=(clang-16 libclang-rt-16-dev llvm-16)

# ThreadSanitizer comes with gcc (build-essential); its pass runs the unit and net tests, the
# whole cast's on an Xvfb of its own (xvfb-run, xrandr).
TSAN=(xvfb xauth x11-xserver-utils)

# The groups each need installs.
declare -A NEEDS=(
  [run]="BUILD RUN"
  [package]="BUILD RUN PACKAGE"
  [build]="BUILD TEST_BUILD"
  [test]="BUILD RUN PACKAGE TEST_BUILD NETNS X_SOUND_PEERS TEST BENCH"
  [tsan]="BUILD TEST_BUILD NETNS TSAN"
  [fuzz]="BUILD TEST_BUILD FUZZ"
  [soak]="BUILD TEST_BUILD X_SOUND_PEERS BENCH"
)

usage() {
  echo "usage: $0 [--list|--missing|--dry-run] ${!NEEDS[*]}" >&2
  exit 2
}

mode=install
case "${1:-}" in
  --list | --missing | --dry-run) mode=${1#--}; shift ;;
esac
[ $# -eq 1 ] && [ -n "${NEEDS[$1]:-}" ] || usage
need=$1

# NEED's entries in the order of its groups, each once.
entries=()
declare -A seen=()
for group in ${NEEDS[$need]}; do
  declare -n list=$group
  for e in "${list[@]}"; do
    [ -n "${seen[$e]:-}" ] && continue
    seen[$e]=1
    entries+=("$e")
  done
  unset -n list
done

if [ "$mode" = list ]; then
  printf '%s\n' "${entries[@]}"
  exit 0
fi

# --missing and --dry-run may look at another dpkg database than this machine's
# (PIVRA_DEPS_DPKG_DIR: an empty one stands for a fresh machine); an install asks this machine's.
admindir=()
apt_status=()
if [ "$mode" != install ] && [ -n "${PIVRA_DEPS_DPKG_DIR:-}" ]; then
  admindir=(--admindir="$PIVRA_DEPS_DPKG_DIR")
  apt_status=(-o Dir::State::status="$PIVRA_DEPS_DPKG_DIR/status")
fi

installed() {
  dpkg-query "${admindir[@]}" -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed
}

missing=()
for e in "${entries[@]}"; do
  IFS='|' read -r -a alternatives <<<"$e"
  have=""
  for p in "${alternatives[@]}"; do
    if installed "$p"; then have=$p; break; fi
  done
  [ -z "$have" ] && missing+=("${alternatives[0]}")
done

case "$mode" in
  missing)
    [ ${#missing[@]} -eq 0 ] || printf '%s\n' "${missing[@]}"
    exit 0
    ;;
  dry-run)
    [ ${#missing[@]} -eq 0 ] && exit 0
    # apt's own answer, with every dependency it would bring; no lock, nothing changed
    apt-get --simulate -qq -o Debug::NoLocking=1 "${apt_status[@]}" install --no-install-recommends "${missing[@]}" |
      sed -n 's/^Inst \([^ ]*\) .*/\1/p'
    exit "${PIPESTATUS[0]}"
    ;;
esac

[ ${#missing[@]} -eq 0 ] && exit 0
echo "install-deps ($need): installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
