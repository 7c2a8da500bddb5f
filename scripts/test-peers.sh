# Starts and stops the real peers of the test run. Sourced by build.sh.
# Exports: DISPLAY (Xvfb with RandR, 1920x1080 on a framebuffer that may grow to 5760x2160),
# PIVRA_XORG_DISPLAY (Xorg with the dummy video driver: one 1920x1080 output and 15 spare ones),
# PULSE_SERVER (PulseAudio with null sinks "builtin_speakers" and "PivraAudio"),
# PIVRA_MDNS_NETNS (avahi-daemon inside a network namespace, reached over the run's own system bus,
# DBUS_SYSTEM_BUS_ADDRESS),
# XDG_CONFIG_HOME / XDG_STATE_HOME / XDG_RUNTIME_DIR in a scratch folder, so no test touches
# the user's files; all_proxy / no_proxy, so no HTTP request leaves the loopback.
# PIVRA_WAYLAND_RUNTIME_DIR / PIVRA_WAYLAND_DISPLAY / PIVRA_WAYLAND_BUS (the `wayland` label): a
# headless GNOME compositor with pipewire, wireplumber and the desktop portals on a session bus
# of its own; only the tests that ask for it enter that session (see start_wayland).
# Each peer starts once what it needs answers, and is waited for until it answers itself. A
# peer that is not installed is left out (its tests skip); one that is installed and does not
# come up makes peers_start fail with its log.

PEER_SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PEER_PIDS=()
PEER_DIR=""
NETNS=""
DBUS_PID=""

peer_log() { echo "test-peers: $*" >&2; }

# How long one peer may take to come up. Seconds, not tenths: on a loaded 2-core machine with
# other builds beside it a server's start has been seen to take several seconds.
PEER_START_LIMIT=${PIVRA_PEER_START_LIMIT:-90}

# wait_for PID WHAT CMD...: runs CMD until it succeeds. Fails when PID (if not empty) exits
# first or the start limit passes, and says which.
wait_for() {
  local pid=$1 what=$2 deadline=$((SECONDS + PEER_START_LIMIT))
  shift 2
  while ! "$@" >/dev/null 2>&1; do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      peer_log "$what: the process exited before it was ready"
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      peer_log "$what: not ready after ${PEER_START_LIMIT} s"
      return 1
    fi
    sleep 0.1
  done
}

# A peer that is installed and did not come up: said loudly with the end of its log (peers_start
# then fails the run: its tests would otherwise skip and pass).
peer_failed() {
  local name=$1 log=${2:-}
  peer_log "ERROR: $name did not start"
  if [ -n "$log" ] && [ -f "$log" ]; then
    peer_log "---- the last lines of $log:"
    tail -n 30 "$log" >&2
  fi
  return 1
}

file_nonempty() { [ -s "$1" ]; }
socket_exists() { [ -S "$1" ]; }
x_answers() { DISPLAY=$1 xdpyinfo; }
# bus_answers ADDRESS|system
bus_answers() {
  local bus=--bus="$1"
  [ "$1" = system ] && bus=--system
  dbus-send "$bus" --dest=org.freedesktop.DBus --print-reply / org.freedesktop.DBus.GetId
}

start_xvfb() {
  # The server picks a free display itself (-displayfd) and writes it once it accepts clients,
  # so two runs on one machine never share a display.
  local pid n
  Xvfb -displayfd 8 -screen 0 5760x2160x24 -noreset -nolisten tcp >"$PEER_DIR/xvfb.log" 2>&1 8>"$PEER_DIR/xvfb.display" &
  pid=$!
  PEER_PIDS+=("$pid")
  wait_for "$pid" Xvfb file_nonempty "$PEER_DIR/xvfb.display" || { peer_failed Xvfb "$PEER_DIR/xvfb.log"; return 1; }
  n=$(tr -dc '0-9' <"$PEER_DIR/xvfb.display")
  wait_for "$pid" Xvfb x_answers ":$n" || { peer_failed Xvfb "$PEER_DIR/xvfb.log"; return 1; }
  export DISPLAY=":$n"
  if ! "$PEER_SCRIPTS/x-screen-1920x1080.sh" >>"$PEER_DIR/xvfb.log" 2>&1; then
    peer_log "Xvfb on $DISPLAY refused the 1920x1080 screen"
    peer_failed Xvfb "$PEER_DIR/xvfb.log"
    return 1
  fi
  peer_log "Xvfb on $DISPLAY"
}

# Xorg with the dummy video driver, from a config of its own (nothing under /etc is read): its
# spare RandR outputs make a virtual display a real CRTC that the pointer and windows enter.
start_xorg() {
  if ! command -v Xorg >/dev/null || [ ! -e /usr/lib/xorg/modules/drivers/dummy_drv.so ]; then
    peer_log "no Xorg with the dummy driver; xorg tests will skip"
    return 0
  fi
  local n pid dir="$PEER_DIR/xorg"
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
  pid=$!
  PEER_PIDS+=("$pid")
  wait_for "$pid" "Xorg's bus" bus_answers "unix:path=$dir/bus" || { peer_failed "Xorg's bus" "$dir/bus.log"; return 1; }
  # The server picks a free display itself (-displayfd) and writes it once it accepts clients,
  # so no other run can take the same number meanwhile.
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus" \
    Xorg -displayfd 8 -config "$dir/xorg.conf" -configdir "$dir/conf.d" -noreset -nolisten tcp \
    -logfile "$dir/Xorg.log" -sharevts -novtswitch </dev/null >"$dir/stderr.log" 2>&1 8>"$dir/display" &
  pid=$!
  PEER_PIDS+=("$pid")
  if ! wait_for "$pid" Xorg file_nonempty "$dir/display"; then
    cat "$dir/stderr.log" >&2
    peer_failed "Xorg (dummy driver)" "$dir/Xorg.log"
    return 1
  fi
  n=$(tr -dc '0-9' <"$dir/display")
  wait_for "$pid" Xorg x_answers ":$n" || { peer_failed "Xorg (dummy driver)" "$dir/Xorg.log"; return 1; }
  export PIVRA_XORG_DISPLAY=":$n"
  peer_log "Xorg (dummy driver) on $PIVRA_XORG_DISPLAY"
}

pulse_answers() { pactl info; }

start_pulse() {
  local log="$PEER_DIR/pulse.log"
  # Where PipeWire's pulse server is the machine's, PulseAudio is not installed beside it.
  command -v pulseaudio >/dev/null || { peer_log "no pulseaudio: audio tests will skip"; return 0; }
  # --daemonize returns once the daemon has loaded its modules (or failed to).
  if ! pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n \
    --load="module-native-protocol-unix socket=$XDG_RUNTIME_DIR/pulse/native" \
    --load="module-null-sink sink_name=builtin_speakers sink_properties='device.description=Built-in device.bus=pci device.form_factor=internal'" \
    --load="module-null-sink sink_name=PivraAudio sink_properties=device.description=PivraAudio" \
    --log-target=file:"$log" 2>>"$log"; then
    peer_failed PulseAudio "$log"
    return 1
  fi
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  local pid
  pid=$(cat "$XDG_RUNTIME_DIR/pulse/pid" 2>/dev/null)
  wait_for "$pid" PulseAudio pulse_answers || { peer_failed PulseAudio "$log"; return 1; }
  if ! pactl set-default-sink builtin_speakers || ! pactl set-default-source PivraAudio.monitor; then
    peer_log "PulseAudio on $PULSE_SERVER has not the null sinks the tests expect"
    peer_failed PulseAudio "$log"
    return 1
  fi
  peer_log "PulseAudio on $PULSE_SERVER"
}

system_bus_alive() { bus_answers system >/dev/null 2>&1; }

# Running (2), not still registering its host name: browses and publications then work.
avahi_running() {
  busctl --system call org.freedesktop.Avahi / org.freedesktop.Avahi.Server GetState | grep -qx 'i 2'
}

start_mdns() {
  if ! ip netns add "pivra-mdns-$$" 2>"$PEER_DIR/netns.log"; then
    # Where the machine forbids namespaces the mdns tests say so and skip.
    peer_log "cannot make a network namespace ($(cat "$PEER_DIR/netns.log")); mdns tests will skip"
    return 0
  fi
  NETNS="pivra-mdns-$$"
  ip link add "pvA$$" type veth peer name "pvB$$" &&
    ip link set "pvA$$" netns "$NETNS" &&
    ip netns exec "$NETNS" ip addr add 10.77.0.1/24 dev "pvA$$" &&
    ip netns exec "$NETNS" ip link set "pvA$$" up &&
    ip netns exec "$NETNS" ip link set lo up || { peer_failed "the mDNS namespace's link"; return 1; }
  # A system bus of the run's own: avahi owns its name there, so runs beside each other each have
  # their daemon, and no run stops the bus another run's daemon is on.
  local bus="$PEER_DIR/system_bus_socket"
  dbus-daemon --config-file=/usr/share/dbus-1/system.conf --address="unix:path=$bus" --nofork --nopidfile \
    </dev/null >"$PEER_DIR/system-bus.log" 2>&1 &
  DBUS_PID=$!
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$bus"
  wait_for "$DBUS_PID" "the system bus" system_bus_alive || { peer_failed "the system bus" "$PEER_DIR/system-bus.log"; return 1; }
  "$PEER_SCRIPTS/avahi-in-netns.sh" "$NETNS" </dev/null >"$PEER_DIR/avahi.log" 2>&1 &
  local avahi=$!
  wait_for "$avahi" avahi-daemon avahi_running || { peer_failed "avahi-daemon (mDNS)" "$PEER_DIR/avahi.log"; return 1; }
  export PIVRA_MDNS_NETNS="$NETNS"
  peer_log "avahi-daemon in network namespace $NETNS"
}

WAYLAND_DIR=""
WAYLAND_PIDS=()

# What each step of the Wayland session waits for (run inside its environment).
pipewire_answers() { [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && timeout 10 pw-cli info 0; }
# The session manager is ready once it has made its default metadata: it links streams then.
wireplumber_ready() {
  local objects
  objects=$(timeout 10 pw-cli ls) || return 1
  grep -q 'application.name = "WirePlumber"' <<<"$objects" && grep -q 'metadata.name = "default"' <<<"$objects"
}
mutter_ready() {
  [ -S "$XDG_RUNTIME_DIR/wayland-pivra" ] && busctl --user status org.gnome.Mutter.ScreenCast &&
    busctl --user status org.gnome.Mutter.RemoteDesktop
}
name_owned() { busctl --user status "$1"; }
# The X display mutter gave its Xwayland (the first free number) and its authority file, from
# Xwayland's own command line (the child of our mutter), into x11-display.
xwayland_found() {
  local mutter_pid xw
  mutter_pid=$(tail -n 1 "$WAYLAND_DIR/pids")
  xw=$(ps -o args= --ppid "$mutter_pid" 2>/dev/null | awk '$1 ~ /Xwayland$/ {
    for (i = 2; i < NF; ++i) if ($i == "-auth") auth = $(i + 1); print $2, auth; exit }')
  [ -n "$xw" ] && echo "$xw" >"$WAYLAND_DIR/x11-display"
}
# The backend exports RemoteDesktop a little after ScreenCast; the frontend asked too early
# answers "No such interface" for the whole session. Both portals are asked only once their
# name is owned: a call to a name nobody owns makes the bus start a second instance, and the
# one we started may lose the name to it and exit.
portal_backend_ready() {
  local xml
  name_owned org.freedesktop.impl.portal.desktop.gnome || return 1
  xml=$(gdbus introspect --session -d org.freedesktop.impl.portal.desktop.gnome -o /org/freedesktop/portal/desktop) || return 1
  grep -q 'org.freedesktop.impl.portal.ScreenCast' <<<"$xml" && grep -q 'org.freedesktop.impl.portal.RemoteDesktop' <<<"$xml"
}
portal_ready() {
  local i
  name_owned org.freedesktop.portal.Desktop || return 1
  for i in ScreenCast RemoteDesktop; do
    busctl --user get-property org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
      "org.freedesktop.portal.$i" version || return 1
  done
}

# Starts one process of the Wayland session and waits until CHECK holds; on failure says which
# step, with the end of its log. wayland_step NAME CHECK COMMAND...
wayland_step() {
  local name=$1 check=$2 log="$WAYLAND_DIR/$1.log" pid
  shift 2
  "$@" >"$log" 2>&1 &
  pid=$!
  echo "$pid" >>"$WAYLAND_DIR/pids"
  wait_for "$pid" "wayland: $name" $check || { peer_failed "the Wayland session's $name" "$log"; return 1; }
}

# A Wayland session without a desktop: mutter headless with one 1920x1080 virtual monitor,
# pipewire and wireplumber, the portal frontend and its GNOME backend, all on a private session
# bus, each started once what it needs answers. Skipped (the wayland tests then skip) when
# mutter is not installed; an installed session that does not come up fails the start.
start_wayland() {
  command -v mutter >/dev/null 2>&1 || { peer_log "no mutter: wayland tests will skip"; return 0; }
  # another session manager than wireplumber is kept where it is installed
  command -v wireplumber >/dev/null 2>&1 || { peer_log "no wireplumber: wayland tests will skip"; return 0; }
  WAYLAND_DIR="$PEER_DIR/wayland"
  local d="$WAYLAND_DIR" rc=0
  mkdir -p "$d/run" "$d/config" "$d/data" "$d/cache"
  chmod 700 "$d/run"
  : >"$d/pids"
  (
    # What every process of the session (and what the bus starts on demand) inherits.
    export XDG_RUNTIME_DIR="$d/run" XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" XDG_CACHE_HOME="$d/cache"
    export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-pivra GDK_BACKEND=wayland
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$d/run/bus"
    unset DISPLAY PULSE_SERVER
    wayland_step dbus "bus_answers $DBUS_SESSION_BUS_ADDRESS" \
      dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile &&
      # No key repeat: on a loaded machine the release of a key typed through the remote-desktop
      # input can come late enough for the compositor to repeat it, mangling a typed address.
      { gsettings set org.gnome.desktop.peripherals.keyboard repeat false >"$d/gsettings.log" 2>&1 ||
        peer_failed "the Wayland session's keyboard setting" "$d/gsettings.log"; } &&
      wayland_step pipewire pipewire_answers pipewire &&
      wayland_step wireplumber wireplumber_ready wireplumber &&
      # With Xwayland, as a GNOME session runs it: the program's windows go through it.
      wayland_step mutter mutter_ready \
        mutter --headless --virtual-monitor 1920x1080 --wayland --wayland-display=wayland-pivra &&
      wait_for "" "wayland: Xwayland" xwayland_found &&
      wayland_step permission-store "name_owned org.freedesktop.impl.portal.PermissionStore" \
        /usr/libexec/xdg-permission-store &&
      wayland_step portal-gnome portal_backend_ready /usr/libexec/xdg-desktop-portal-gnome &&
      wayland_step portal portal_ready /usr/libexec/xdg-desktop-portal
  ) || rc=1
  mapfile -t WAYLAND_PIDS <"$d/pids"
  [ $rc -eq 0 ] || return 1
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
  local failed=()
  start_xvfb || failed+=(Xvfb)
  start_xorg || failed+=(Xorg)
  start_pulse || failed+=(PulseAudio)
  start_mdns || failed+=(mDNS)
  start_wayland || failed+=(Wayland)
  if [ ${#failed[@]} -gt 0 ]; then
    peer_log "ERROR: these peers are installed but did not come up: ${failed[*]} (see above); no test runs without them"
    return 1
  fi
}

peers_stop() {
  set +e
  stop_wayland
  if [ -n "$NETNS" ]; then
    for p in $(ip netns pids "$NETNS" 2>/dev/null); do kill "$p" 2>/dev/null; done
    for _ in $(seq 1 100); do [ -z "$(ip netns pids "$NETNS" 2>/dev/null)" ] && break; sleep 0.1; done
    ip netns del "$NETNS" 2>/dev/null
  fi
  [ -n "$DBUS_PID" ] && kill "$DBUS_PID" 2>/dev/null
  # started with --disallow-exit, so pactl exit is refused: stop it by its pid
  if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -f "$XDG_RUNTIME_DIR/pulse/pid" ]; then
    kill "$(cat "$XDG_RUNTIME_DIR/pulse/pid")" 2>/dev/null
  fi
  for p in "${PEER_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "$PEER_DIR" ] && rm -rf "$PEER_DIR"
  return 0
}
