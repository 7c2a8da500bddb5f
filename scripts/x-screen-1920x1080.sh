#!/usr/bin/env bash
# Makes the screen of the X server on $DISPLAY (an Xvfb started with a larger framebuffer)
# 1920x1080, so that it may grow again (a virtual display beside it), then runs the command
# given, if any. The suite's shared Xvfb (scripts/test-peers.sh) is set up so, and tests that
# start an Xvfb of their own run under it:
#   xvfb-run -a -s "-screen 0 5760x2160x24 -nolisten tcp -noreset" scripts/x-screen-1920x1080.sh TEST
set -u
if [ -z "${DISPLAY:-}" ]; then
  echo "x-screen-1920x1080: no DISPLAY" >&2
  exit 1
fi
xrandr --newmode "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync 2>/dev/null || true
xrandr --addmode screen 1920x1080 2>/dev/null || true
xrandr --output screen --mode 1920x1080 2>/dev/null || true
if ! xrandr --fb 1920x1080; then
  echo "x-screen-1920x1080: the X server on $DISPLAY refused the 1920x1080 screen" >&2
  exit 1
fi
[ $# -eq 0 ] && exit 0
exec "$@"
