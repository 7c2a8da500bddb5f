#!/usr/bin/env bash
# The one list of Debian packages the build, the application and the test peers need.
# Idempotent: apt-get update and install run only when something is missing.
set -euo pipefail

PKGS=(
  # toolchain
  build-essential cmake ninja-build pkg-config git mold
  libgtest-dev libgmock-dev libbenchmark-dev
  # the fuzz build (./build.sh fuzz): clang 14 miscompiles the logging calls under C++20
  clang-16 libclang-rt-16-dev
  # Qt 6 Widgets
  qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
  # platform layers
  libasio-dev nlohmann-json3-dev libspdlog-dev libfmt-dev uuid-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-composite0-dev
  libxcb-xtest0-dev libxcb-image0-dev
  libavcodec-dev libavutil-dev libswresample-dev libavformat-dev libswscale-dev libx264-dev
  libyuv-dev
  libpulse-dev
  libavahi-client-dev libavahi-common-dev
  libcurl4-openssl-dev libssl-dev
  libsystemd-dev libdbus-1-dev
  # opening files and folders with the desktop's opener (xdg-open)
  xdg-utils
  # fonts so Qt draws text under Xvfb/offscreen
  fonts-dejavu-core fonts-noto-cjk fontconfig
  # the Debian package (dpkg-shlibdeps) and its check
  dpkg-dev desktop-file-utils xdotool x11-utils hicolor-icon-theme lintian man-db
  # a window manager for the tests of what our windows do under one, and ordinary X clients to
  # run under it (xmessage is in x11-utils)
  openbox xterm x11-apps
  # real peers for the tests
  xvfb xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils xauth pulseaudio pulseaudio-utils python3-pyftpdlib
  dbus avahi-daemon avahi-utils iproute2 procps
  # Wayland: the portal and PipeWire backends, and a headless GNOME session with the portals
  libpipewire-0.3-dev libwayland-dev wayland-protocols libwayland-bin
  mutter xwayland pipewire pipewire-bin wireplumber xdg-desktop-portal xdg-desktop-portal-gnome
  libglib2.0-bin dconf-gsettings-backend dconf-service
  # benchmarks (bench/ftp_push compares the FTP client with curl -T)
  ffmpeg curl
  # benchmarks: bench/cast_bench --receiver netns, a slow link through vde_switch and
  # wirefilter between network namespaces of its own (iproute2 above)
  vde-switch vde-wirefilter
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
