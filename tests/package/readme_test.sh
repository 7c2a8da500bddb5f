#!/usr/bin/env bash
# The README's part for users (before "# For developers") says what a person needs, and what it
# says works:
#  - the first cast says where to pick "Receiver" for the sound;
#  - a short list for when something fails names no receiver listed, the connection error, no
#    sound on the receiver and no extended screen;
#  - the ways to keep the "PivraAudio" sink make it, each run as the README says: PulseAudio
#    with the README's ~/.config/pulse/default.pa, PipeWire with its pipewire.conf.d file (each
#    skipped where its sound server is not installed);
#  - the extended screen's Xvfb commands are those of the failure dialog (its English text,
#    filled in for a 1920x1080 Xvfb on :99);
#  - the removal list names Qt's own settings file;
#  - what only a developer needs stays under "For developers": the log's escaping rules, the
#    receiver's pointer queue, a share's 5 s pause rule, release signing, "updateModelName"'s
#    value.
# usage: readme_test.sh [README]     (the source's own by default)
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
readme="${1:-$root/README.md}"
work=$(mktemp -d "${TMPDIR:-/tmp}/pivra-readme.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

sed '/^# For developers/,$d' "$readme" >"$work/user"
sed -n '/^# For developers/,$p' "$readme" >"$work/dev"
[ -s "$work/user" ] && [ -s "$work/dev" ] || { echo "FAIL: no \"# For developers\" in the README" >&2; exit 1; }
section() { awk -v h="$1" '$0 == h { on = 1; next } on && /^#/ { exit } on' "$work/user"; }

# ---- the first cast ---------------------------------------------------------------------------
section "## A first cast" >"$work/first"
[ -s "$work/first" ] || fail "no \"## A first cast\""
grep -q 'sound chooser' "$work/first" && grep -q '"Receiver"' "$work/first" ||
  fail "the first cast does not say where to pick \"Receiver\" for the sound"

# ---- when something fails ---------------------------------------------------------------------
section "## When something fails" >"$work/fails"
[ -s "$work/fails" ] || fail "no \"## When something fails\" in the user's part"
for case in 'No receiver is listed' 'Could not connect to the receiver' 'No sound on the receiver' 'No extended screen'; do
  grep -q "$case" "$work/fails" || fail "\"When something fails\" says nothing of: $case"
done

# ---- keeping the PivraAudio sink --------------------------------------------------------------
# The fenced block that follows the first line naming $1, its two-space indent taken off.
block_after() {
  awk -v m="$1" 'index($0, m) { f = 1; next } f && /^ *```/ { if (b) exit; b = 1; next } f && b { sub(/^  /, ""); print }' "$work/user"
}
block_after '`~/.config/pulse/default.pa`' >"$work/default.pa"
block_after 'pipewire.conf.d/pivraaudio.conf' >"$work/pivraaudio.conf"
[ -s "$work/default.pa" ] || fail "no PulseAudio default.pa for the sink"
[ -s "$work/pivraaudio.conf" ] || fail "no PipeWire configuration for the sink"
# Waits until $2 (a command) prints a line matching $1, 10 s at most.
appears() {
  local i out
  for i in $(seq 100); do
    out=$("${@:2}" 2>/dev/null)
    grep -q "$1" <<<"$out" && return 0
    sleep 0.1
  done
  return 1
}
if command -v pulseaudio >/dev/null && command -v pactl >/dev/null && [ -s "$work/default.pa" ]; then
  h="$work/pulse-home"
  mkdir -p "$h/.config/pulse" "$h/run"
  chmod 700 "$h/run"
  cp "$work/default.pa" "$h/.config/pulse/default.pa"
  env -u XDG_CONFIG_HOME -u PULSE_SERVER HOME="$h" XDG_RUNTIME_DIR="$h/run" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
    pulseaudio --daemonize=no --exit-idle-time=-1 --log-target=file:"$work/pulseaudio.log" >/dev/null 2>&1 &
  pids+=($!)
  if appears '^[0-9]*[[:space:]]PivraAudio[[:space:]]' env HOME="$h" PULSE_SERVER="unix:$h/run/pulse/native" pactl list short sinks; then
    ok "PulseAudio with the README's default.pa has the sink PivraAudio"
  else
    tail -n 20 "$work/pulseaudio.log" >&2
    fail "PulseAudio with the README's default.pa has no sink PivraAudio"
  fi
else
  echo "note: no pulseaudio here: the README's default.pa is not run"
fi
if command -v pipewire >/dev/null && command -v pw-dump >/dev/null && [ -s "$work/pivraaudio.conf" ]; then
  h="$work/pipewire-home"
  mkdir -p "$h/.config/pipewire/pipewire.conf.d" "$h/run"
  chmod 700 "$h/run"
  cp "$work/pivraaudio.conf" "$h/.config/pipewire/pipewire.conf.d/pivraaudio.conf"
  env -u XDG_CONFIG_HOME HOME="$h" XDG_RUNTIME_DIR="$h/run" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
    pipewire >"$work/pipewire.log" 2>&1 &
  pids+=($!)
  if appears '"node.name": "PivraAudio"' env XDG_RUNTIME_DIR="$h/run" pw-dump &&
     grep -q '"media.class": "Audio/Sink"' <<<"$(env XDG_RUNTIME_DIR="$h/run" pw-dump 2>/dev/null)"; then
    ok "PipeWire with the README's configuration has the sink PivraAudio"
  else
    tail -n 20 "$work/pipewire.log" >&2
    fail "PipeWire with the README's configuration has no sink PivraAudio"
  fi
else
  echo "note: no pipewire here: the README's configuration is not run"
fi

# ---- the Xvfb advice: the failure dialog's commands ---------------------------------------------
strings="$root/resources/strings/en/Localizable.json"
grep -o '"extendedScreenTooSmall": "[^"]*"' "$strings" | sed 's/^"extendedScreenTooSmall": "//; s/"$//' |
  sed 's/\\n/\n/g' | grep -E '^(Xvfb|xrandr) ' |
  sed 's/{display}/:99/g; s/{needed}/3840x1080/g; s/{current}/1920x1080/g;
       s/{modeline}/139.15 1920 1968 2000 2080 1080 1083 1088 1115/g' >"$work/xvfb"
[ "$(wc -l <"$work/xvfb")" -ge 2 ] || fail "the failure dialog's text has no Xvfb commands"
while read -r line; do
  grep -qxF "  $line" "$work/user" || fail "the README does not give the dialog's command: $line"
done <"$work/xvfb"

# ---- removing it --------------------------------------------------------------------------------
grep -qF '~/.config/QtProject.conf' <<<"$(section "### Removing it")" || fail "the removal list does not name ~/.config/QtProject.conf"

# ---- for developers only ------------------------------------------------------------------------
for line in '`\x1b`' 'only the latest is made' 'paused for more than 5 s' 'openssl genpkey' 'pivracast_mac_dunmo'; do
  grep -qF -- "$line" "$work/user" && fail "the user's part has what only a developer needs: $line"
  grep -qF -- "$line" "$work/dev" || fail "\"For developers\" lacks: $line"
done

[ "$failures" -eq 0 ] || { echo "$failures README checks failed" >&2; exit 1; }
echo "README checks passed"
