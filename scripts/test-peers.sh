# Starts and stops the real peers of the test run. Sourced by build.sh.
# Exports: DISPLAY (Xvfb with RandR, 1920x1080 on a framebuffer that may grow to 5760x2160),
# PULSE_SERVER (PulseAudio with null sinks "builtin_speakers" and "PivraAudio"),
# PIVRA_MDNS_NETNS (avahi-daemon inside a network namespace, reached over the system bus),
# XDG_CONFIG_HOME / XDG_STATE_HOME / XDG_RUNTIME_DIR in a scratch folder, so no test touches
# the user's files; all_proxy / no_proxy, so no HTTP request leaves the loopback.

PEER_PIDS=()
PEER_DIR=""
NETNS=""
DBUS_PID=""

peer_log() { echo "test-peers: $*" >&2; }

free_display() {
  local n
  for n in $(seq 91 199); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then echo "$n"; return; fi
  done
  return 1
}

start_xvfb() {
  local n; n=$(free_display)
  Xvfb ":$n" -screen 0 5760x2160x24 -noreset -nolisten tcp >"$PEER_DIR/xvfb.log" 2>&1 &
  PEER_PIDS+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  xrandr --newmode "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync 2>/dev/null || true
  xrandr --addmode screen 1920x1080 2>/dev/null || true
  xrandr --output screen --mode 1920x1080 2>/dev/null || true
  xrandr --fb 1920x1080
  peer_log "Xvfb on $DISPLAY"
}

start_pulse() {
  pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n \
    --load="module-native-protocol-unix socket=$XDG_RUNTIME_DIR/pulse/native" \
    --load="module-null-sink sink_name=builtin_speakers sink_properties='device.description=Built-in device.bus=pci device.form_factor=internal'" \
    --load="module-null-sink sink_name=PivraAudio sink_properties=device.description=PivraAudio" \
    --log-target=file:"$PEER_DIR/pulse.log" 2>>"$PEER_DIR/pulse.log"
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  for _ in $(seq 1 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl set-default-sink builtin_speakers
  pactl set-default-source PivraAudio.monitor
  peer_log "PulseAudio on $PULSE_SERVER"
}

system_bus_alive() {
  dbus-send --system --dest=org.freedesktop.DBus --print-reply / org.freedesktop.DBus.GetId >/dev/null 2>&1
}

start_mdns() {
  # avahi-daemon keeps its pid file in one place for every namespace, so only one run at a time
  # may own an mDNS daemon; a second concurrent run waits for it.
  exec 9>/tmp/pivra-mdns.lock
  flock -w 900 9 || { peer_log "mDNS peer busy; mdns tests will not find it"; return 0; }
  NETNS="pivra-mdns-$$"
  ip netns add "$NETNS"
  ip link add "pvA$$" type veth peer name "pvB$$"
  ip link set "pvA$$" netns "$NETNS"
  ip netns exec "$NETNS" ip addr add 10.77.0.1/24 dev "pvA$$"
  ip netns exec "$NETNS" ip link set "pvA$$" up
  ip netns exec "$NETNS" ip link set lo up
  if ! system_bus_alive; then
    # a stopped bus leaves its socket and pid file behind
    rm -f /run/dbus/system_bus_socket /run/dbus/pid
    mkdir -p /run/dbus
    DBUS_PID=$(dbus-daemon --system --fork --print-pid)
  fi
  rm -f /run/avahi-daemon/pid
  ip netns exec "$NETNS" avahi-daemon -D --no-drop-root --no-chroot
  for _ in $(seq 1 50); do avahi-browse -at >/dev/null 2>&1 && break; sleep 0.1; done
  export PIVRA_MDNS_NETNS="$NETNS"
  peer_log "avahi-daemon in network namespace $NETNS"
}

peers_start() {
  PEER_DIR=$(mktemp -d /tmp/pivra-test.XXXXXX)
  export XDG_CONFIG_HOME="$PEER_DIR/config" XDG_STATE_HOME="$PEER_DIR/state" XDG_RUNTIME_DIR="$PEER_DIR/run"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR/pulse"
  chmod 700 "$XDG_RUNTIME_DIR"
  # The application asks its update service at start: in a test run every HTTP(S) request that
  # is not for a loopback peer goes to a closed loopback port instead (no name is looked up)
  export all_proxy="http://127.0.0.1:9" ALL_PROXY="http://127.0.0.1:9"
  export no_proxy="127.0.0.0/8,localhost,::1" NO_PROXY="127.0.0.0/8,localhost,::1"
  # Qt tests draw offscreen unless they ask for the X server themselves
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
  export LSAN_OPTIONS="suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  start_xvfb
  start_pulse
  start_mdns
}

peers_stop() {
  set +e
  if [ -n "$NETNS" ]; then
    # by pid, not avahi-daemon -k: the pid file is shared with other namespaces
    for p in $(ip netns pids "$NETNS" 2>/dev/null); do kill "$p" 2>/dev/null; done
    sleep 0.2
    ip netns del "$NETNS" 2>/dev/null
    rm -f /run/avahi-daemon/pid
  fi
  if [ -n "$DBUS_PID" ]; then
    kill "$DBUS_PID" 2>/dev/null
    rm -f /run/dbus/system_bus_socket /run/dbus/pid
  fi
  # started with --disallow-exit, so pactl exit is refused: stop it by its pid
  if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -f "$XDG_RUNTIME_DIR/pulse/pid" ]; then
    kill "$(cat "$XDG_RUNTIME_DIR/pulse/pid")" 2>/dev/null
  fi
  for p in "${PEER_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "$PEER_DIR" ] && rm -rf "$PEER_DIR"
  exec 9>&- 2>/dev/null
  return 0
}
