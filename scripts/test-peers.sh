# Starts and stops the real peers of the test run. Sourced by build.sh.
# Exports: DISPLAY (Xvfb with RandR, 1920x1080 on a framebuffer that may grow to 5760x2160),
# PULSE_SERVER (PulseAudio with null sinks "builtin_speakers" and "PivraAudio"),
# PIVRA_MDNS_NETNS (avahi-daemon inside a network namespace, reached over the system bus),
# XDG_CONFIG_HOME / XDG_STATE_HOME / XDG_RUNTIME_DIR in a scratch folder, so no test touches
# the user's files.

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

start_mdns() {
  NETNS="pivra-mdns-$$"
  ip netns add "$NETNS"
  ip link add "pvA$$" type veth peer name "pvB$$"
  ip link set "pvA$$" netns "$NETNS"
  ip netns exec "$NETNS" ip addr add 10.77.0.1/24 dev "pvA$$"
  ip netns exec "$NETNS" ip link set "pvA$$" up
  ip netns exec "$NETNS" ip link set lo up
  if [ ! -S /run/dbus/system_bus_socket ]; then
    mkdir -p /run/dbus
    DBUS_PID=$(dbus-daemon --system --fork --print-pid)
  fi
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
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-xcb}
  start_xvfb
  start_pulse
  start_mdns
}

peers_stop() {
  set +e
  if [ -n "$NETNS" ]; then
    ip netns exec "$NETNS" avahi-daemon -k 2>/dev/null
    ip netns del "$NETNS" 2>/dev/null
  fi
  [ -n "$DBUS_PID" ] && kill "$DBUS_PID" 2>/dev/null
  [ -n "${PULSE_SERVER:-}" ] && pactl exit 2>/dev/null
  for p in "${PEER_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "$PEER_DIR" ] && rm -rf "$PEER_DIR"
}
