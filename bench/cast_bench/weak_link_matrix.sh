#!/usr/bin/env bash
# The weak-link figures of the README's benchmark table: each receiver model (bench, paced,
# netns) at 2,000 and 1,000 kbit/s, stepped from and back to an unlimited link, then the
# unlimited-link run beside ffmpeg. Prints one line per run and the machine's load before it.
#   bench/cast_bench/weak_link_matrix.sh [path/to/cast_bench] [step seconds] [rounds]
# The netns model needs root (it makes network namespaces and a vde wire of its own).
set -euo pipefail
BENCH=${1:-build-release/bench/cast_bench/cast_bench}
STEP=${2:-15}
ROUNDS=${3:-1}
OUT=$(mktemp -d /tmp/weak_link_matrix.XXXXXX)
echo "weak_link_matrix: results in $OUT"

summary() {  # file model kbps load
  /usr/bin/python3 - "$@" <<'EOF'
import json, sys
path, model, kbps, load = sys.argv[1:5]
last = [l for l in open(path) if l.startswith("{")]
if not last:
    print(f"{model:6} {kbps:>5}  no result (see {path})")
    sys.exit(0)
r = json.loads(last[-1])
limited = [s for s in r["steps"] if s["kbps"] > 0]
back = [s for s in r["steps"] if s["kbps"] == 0 and s["recovery_s"] >= 0]
for s in limited:
    rec = back[0]["recovery_s"] if back else -1
    print(f"{model:6} {kbps:>5}  pictures/1-s window min {s['pictures_min']:2d} mean {s['pictures_mean']:4.1f} "
          f"(at the socket min {s['arrived_min']:2d})  p95 {s['p95_ms']:6.1f} ms (socket {s['p95_arrived_ms']:6.1f})  "
          f"rate back {rec:4.1f} s  levels {s['levels_per_s_settled']:4.1f}/s (rate changes {s['rate_changes_per_s']:.1f}, "
          f"pauses {s['pauses_per_s']:.1f})  {s['kb_per_picture']:.1f} KB/picture, read {s['read_kbps']:.0f} kbit/s  "
          f"load {load}")
EOF
}

for round in $(seq 1 "$ROUNDS"); do
  for model in bench paced netns; do
    for kbps in 2000 1000; do
      load=$(cut -d' ' -f1 /proc/loadavg)
      f="$OUT/$model-$kbps-$round.txt"
      "$BENCH" --receiver "$model" --steps "u,$kbps,u" --step-seconds "$STEP" >"$f" 2>&1 || true
      summary "$f" "$model" "$kbps" "$load"
    done
  done
  load=$(cut -d' ' -f1 /proc/loadavg)
  f="$OUT/unlimited-$round.txt"
  "$BENCH" --seconds 10 >"$f" 2>&1 || true
  /usr/bin/python3 - "$f" "$load" <<'EOF'
import json, sys
last = [l for l in open(sys.argv[1]) if l.startswith("{")]
if not last:
    print(f"unlimited  no result (see {sys.argv[1]})")
    sys.exit(0)
r = json.loads(last[-1])
print(f"unlimited  {r['fps']:.2f} pictures/s, p95 {r['latency_ms_p95']:.1f} ms, CPU/picture {r['cpu_ms_per_frame']:.2f} ms "
      f"= {r['cpu_ratio_vs_ffmpeg']:.2f}x ffmpeg ({r['ffmpeg_cpu_ms_per_frame']:.2f} ms)  load {sys.argv[2]}")
EOF
done
