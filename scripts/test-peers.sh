# Starts and stops the real peers of the test run. Sourced by build.sh.
# Exports: DISPLAY (Xvfb with RandR, 1920x1080 on a framebuffer that may grow to 5760x2160),
# PIVRA_XORG_DISPLAY (Xorg with the dummy video driver: one 1920x1080 output and 15 spare ones),
# PULSE_SERVER (PulseAudio with null sinks "builtin_speakers" and "PivraAudio"),
# PIVRA_MDNS_NETNS (avahi-daemon inside a network namespace, reached over the system bus),
# XDG_CONFIG_HOME / XDG_STATE_HOME / XDG_RUNTIME_DIR in a scratch folder, so no test touches
# the user's files; all_proxy / no_proxy, so no HTTP request leaves the loopback.
# PIVRA_WAYLAND_RUNTIME_DIR / PIVRA_WAYLAND_DISPLAY / PIVRA_WAYLAND_BUS (the `wayland` label): a
# headless GNOME compositor with pipewire, wireplumber and the desktop portals on a session bus
# of its own; only the tests that ask for it enter that session (see start_wayland).

PEER_PIDS=()
PEER_DIR=""
NETNS=""
DBUS_PID=""

peer_log() { echo "test-peers: $*" >&2; }

start_xvfb() {
  # The server picks a free display itself (-displayfd) and writes it once it accepts clients,
  # so two runs on one machine never share a display.
  Xvfb -displayfd 8 -screen 0 5760x2160x24 -noreset -nolisten tcp >"$PEER_DIR/xvfb.log" 2>&1 8>"$PEER_DIR/xvfb.display" &
  PEER_PIDS+=($!)
  for _ in $(seq 1 100); do [ -s "$PEER_DIR/xvfb.display" ] && break; sleep 0.1; done
  export DISPLAY=":$(tr -dc '0-9' <"$PEER_DIR/xvfb.display")"
  for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  xrandr --newmode "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync 2>/dev/null || true
  xrandr --addmode screen 1920x1080 2>/dev/null || true
  xrandr --output screen --mode 1920x1080 2>/dev/null || true
  xrandr --fb 1920x1080
  peer_log "Xvfb on $DISPLAY"
}

# Xorg with the dummy video driver, from a config of its own (nothing under /etc is read): its
# spare RandR outputs make a virtual display a real CRTC that the pointer and windows enter.
start_xorg() {
  if ! command -v Xorg >/dev/null || [ ! -e /usr/lib/xorg/modules/drivers/dummy_drv.so ]; then
    peer_log "no Xorg with the dummy driver; xorg tests will skip"
    return 0
  fi
  local n dir="$PEER_DIR/xorg"
  mkdir -p "$dir/conf.d"
  cat >"$dir/xorg.conf" <<'CONF'
Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoAddGPU" "false"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    # the default (4 MiB) cannot grow the screen for a second output
    VideoRam 256000
EndSection
Section "Monitor"
    Identifier "mon0"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
EndSection
Section "Screen"
    Identifier "screen0"
    Device "dummy"
    Monitor "mon0"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Modes "1920x1080"
    EndSubSection
EndSection
CONF
  # A bus of its own for the length of the run: the server talks to the system bus, and other
  # runs on this machine start and stop that one; a lost bus connection has been seen to leave
  # a client that connected at that moment without an answer.
  dbus-daemon --session --address="unix:path=$dir/bus" --nofork </dev/null >"$dir/bus.log" 2>&1 &
  PEER_PIDS+=($!)
  for _ in $(seq 1 50); do [ -S "$dir/bus" ] && break; sleep 0.1; done
  # The server picks a free display itself (-displayfd) and writes it once it accepts clients,
  # so no other run can take the same number meanwhile.
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus" \
    Xorg -displayfd 8 -config "$dir/xorg.conf" -configdir "$dir/conf.d" -noreset -nolisten tcp \
    -logfile "$dir/Xorg.log" -sharevts -novtswitch </dev/null >"$dir/stderr.log" 2>&1 8>"$dir/display" &
  PEER_PIDS+=($!)
  for _ in $(seq 1 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
  n=$(tr -dc '0-9' <"$dir/display")
  if [ -z "$n" ] || ! DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
    peer_log "Xorg with the dummy driver did not start (see $dir/Xorg.log); xorg tests will skip"
    return 0
  fi
  export PIVRA_XORG_DISPLAY=":$n"
  peer_log "Xorg (dummy driver) on $PIVRA_XORG_DISPLAY"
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

WAYLAND_DIR=""
WAYLAND_PIDS=()

# A Wayland session without a desktop: mutter headless with one 1920x1080 virtual monitor,
# pipewire and wireplumber, the portal frontend and its GNOME backend, all on a private session
# bus. Skipped (the wayland tests then skip) when mutter is not installed.
start_wayland() {
  command -v mutter >/dev/null 2>&1 || { peer_log "no mutter: wayland tests will skip"; return 0; }
  WAYLAND_DIR="$PEER_DIR/wayland"
  local d="$WAYLAND_DIR"
  mkdir -p "$d/run" "$d/config" "$d/data" "$d/cache"
  chmod 700 "$d/run"
  (
    # What every process of the session (and what the bus starts on demand) inherits.
    export XDG_RUNTIME_DIR="$d/run" XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" XDG_CACHE_HOME="$d/cache"
    export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-pivra GDK_BACKEND=wayland
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$d/run/bus"
    unset DISPLAY PULSE_SERVER
    dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile >"$d/dbus.log" 2>&1 &
    echo $! >"$d/pids"
    for _ in $(seq 1 100); do [ -S "$d/run/bus" ] && break; sleep 0.02; done
    pipewire >"$d/pipewire.log" 2>&1 & echo $! >>"$d/pids"
    wireplumber >"$d/wireplumber.log" 2>&1 & echo $! >>"$d/pids"
    # With Xwayland, as a GNOME session runs it: the program's windows go through it.
    mutter --headless --virtual-monitor 1920x1080 --wayland --wayland-display=wayland-pivra \
      >"$d/mutter.log" 2>&1 & echo $! >>"$d/pids"
    for _ in $(seq 1 200); do
      [ -S "$d/run/wayland-pivra" ] && busctl --user status org.gnome.Mutter.RemoteDesktop >/dev/null 2>&1 && break
      sleep 0.02
    done
    # The X display mutter gave its Xwayland (the first free number) and its authority file:
    # from Xwayland's own command line, the child of our mutter.
    local mutter_pid xw
    mutter_pid=$(tail -n 1 "$d/pids")
    for _ in $(seq 1 200); do
      xw=$(ps -o args= --ppid "$mutter_pid" 2>/dev/null | awk '$1 ~ /Xwayland$/ {
        for (i = 2; i < NF; ++i) if ($i == "-auth") auth = $(i + 1); print $2, auth; exit }')
      [ -n "$xw" ] && break
      sleep 0.02
    done
    echo "$xw" >"$d/x11-display"
    /usr/libexec/xdg-permission-store >"$d/permission-store.log" 2>&1 & echo $! >>"$d/pids"
    /usr/libexec/xdg-desktop-portal-gnome >"$d/portal-gnome.log" 2>&1 & echo $! >>"$d/pids"
    # The backend exports RemoteDesktop a little after ScreenCast; the frontend asked too early
    # answers "No such interface" for the whole session.
    for _ in $(seq 1 200); do
      gdbus introspect --session -d org.freedesktop.impl.portal.desktop.gnome -o /org/freedesktop/portal/desktop 2>/dev/null \
        | grep -q 'org.freedesktop.impl.portal.RemoteDesktop' && break
      sleep 0.02
    done
    /usr/libexec/xdg-desktop-portal >"$d/portal.log" 2>&1 & echo $! >>"$d/pids"
    for _ in $(seq 1 200); do
      busctl --user get-property org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
        org.freedesktop.portal.RemoteDesktop version >/dev/null 2>&1 && break
      sleep 0.02
    done
  )
  mapfile -t WAYLAND_PIDS <"$d/pids"
  if ! DBUS_SESSION_BUS_ADDRESS="unix:path=$d/run/bus" busctl --user get-property org.freedesktop.portal.Desktop \
      /org/freedesktop/portal/desktop org.freedesktop.portal.ScreenCast version >/dev/null 2>&1; then
    peer_log "the Wayland session did not come up (logs in $d); wayland tests will skip"
    return 0
  fi
  export PIVRA_WAYLAND_RUNTIME_DIR="$d/run" PIVRA_WAYLAND_DISPLAY=wayland-pivra PIVRA_WAYLAND_BUS="unix:path=$d/run/bus"
  # Xwayland's display and its authority file, where mutter runs one (empty: none)
  local xw_display xw_auth
  read -r xw_display xw_auth <"$d/x11-display" 2>/dev/null || true
  export PIVRA_WAYLAND_X11_DISPLAY="$xw_display" PIVRA_WAYLAND_XAUTHORITY="$xw_auth"
  peer_log "Wayland session (mutter headless, pipewire, portals) in $d"
}

stop_wayland() {
  [ -n "$WAYLAND_DIR" ] || return 0
  local bus="unix:path=$WAYLAND_DIR/run/bus" name pid started=()
  # Services the bus started on demand are ours too: ask the bus for their pids.
  for name in $(DBUS_SESSION_BUS_ADDRESS="$bus" busctl --user list --no-legend 2>/dev/null | awk '$1 ~ /^:/ {print $1}'); do
    pid=$(DBUS_SESSION_BUS_ADDRESS="$bus" busctl --user call org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus GetConnectionUnixProcessID s "$name" 2>/dev/null | awk '{print $2}')
    [ -n "$pid" ] && started+=("$pid")
  done
  for pid in "${started[@]}"; do
    [[ " ${WAYLAND_PIDS[*]} " == *" $pid "* ]] || [ "$pid" = "$$" ] || kill "$pid" 2>/dev/null
  done
  # the compositor and the portals first, the bus last
  local i
  for ((i = ${#WAYLAND_PIDS[@]} - 1; i >= 0; i--)); do kill "${WAYLAND_PIDS[i]}" 2>/dev/null; done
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
  start_xorg
  start_pulse
  start_mdns
  start_wayland
}

peers_stop() {
  set +e
  stop_wayland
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
