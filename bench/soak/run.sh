#!/usr/bin/env bash
# bench/soak/run.sh <build dir> [soak args...]
# Starts an X server and a PulseAudio daemon of its own (scripts/test-peers.sh) and the
# animating client of cast_bench, runs the soak, and stops them again.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?build dir}; shift
# shellcheck source=../../scripts/test-peers.sh
source ./scripts/test-peers.sh
PEER_DIR=$(mktemp -d /tmp/pivra-soak.XXXXXX)
export XDG_CONFIG_HOME="$PEER_DIR/config" XDG_STATE_HOME="$PEER_DIR/state" XDG_RUNTIME_DIR="$PEER_DIR/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR/pulse"
chmod 700 "$XDG_RUNTIME_DIR"
trap peers_stop EXIT
start_xvfb
start_pulse
[ -n "${PULSE_SERVER:-}" ] || { echo "soak: the cast's sound needs PulseAudio's daemon (pulseaudio), which is not installed" >&2; exit 1; }
"$build/bench/cast_bench/cast_bench" --animate "$DISPLAY" &
PEER_PIDS+=($!)
"$build/bench/soak/soak" "$@"
