#!/usr/bin/env bash
# Runs a test command under openbox on the test's own X server ($DISPLAY, e.g. from xvfb-run):
# a window manager that reparents, focuses and iconifies as a user's desktop does, and keeps
# WM_STATE, _NET_WM_STATE and _NET_ACTIVE_WINDOW up to date.
set -u
if [ -z "${DISPLAY:-}" ]; then echo "with_openbox: no DISPLAY" >&2; exit 1; fi
if ! command -v openbox >/dev/null 2>&1; then echo "with_openbox: openbox is not installed" >&2; exit 1; fi
dir=$(mktemp -d /tmp/pivra-openbox.XXXXXX)
# A config of our own (none of the machine's autostart), no session manager; the test keeps
# the environment it was given.
mkdir -p "$dir/config/openbox" "$dir/cache"
cp /etc/xdg/openbox/rc.xml "$dir/config/openbox/rc.xml"
# Ready once it runs its start-up command: its check window on the root comes earlier, while it
# still adopts the windows already there and focuses none that map meanwhile.
XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" \
  openbox --sm-disable --config-file "$dir/config/openbox/rc.xml" --startup "touch $dir/started" \
  >"$dir/openbox.log" 2>&1 &
wm=$!
ready=""
for _ in $(seq 1 600); do
  if [ -e "$dir/started" ] && xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
    ready=1
    break
  fi
  if ! kill -0 "$wm" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ -z "$ready" ]; then
  echo "with_openbox: openbox did not start on $DISPLAY:" >&2
  cat "$dir/openbox.log" >&2
  kill "$wm" 2>/dev/null
  rm -rf "$dir"
  exit 1
fi
"$@"
rc=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
rm -rf "$dir"
exit $rc
