#!/usr/bin/env bash
# run_fuzzer.sh <target> <seed corpus> <run folder>
# Runs one libFuzzer target for FUZZ_SECONDS (default 30) on a scratch copy of its seeds; the
# seeds themselves (regression inputs among them) all run first. Any crash, leak, input slower
# than 2 s by itself or sanitizer report fails it; the input is kept in <run folder>/artifacts.
set -uo pipefail
target=$1 seeds=$2 run=$3
seconds=${FUZZ_SECONDS:-30}
rm -rf "$run"
mkdir -p "$run/corpus" "$run/artifacts"
log="$run/fuzz.log"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1:${ASAN_OPTIONS:-}"
# The suppressions name functions, which only a symbolized report has.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp"
sym=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
if [ -n "$sym" ]; then
  export ASAN_SYMBOLIZER_PATH="$sym"
else
  echo "note: no llvm-symbolizer (package llvm-16): reports are not symbolized and tests/fuzz/lsan.supp cannot match"
fi
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
limit=2
flags=(-timeout=$limit -rss_limit_mb=2048)
# Stateful targets: leaks are looked for at exit (see CMakeLists.txt).
[ "${FUZZ_LEAKS_AT_EXIT:-0}" = 1 ] && flags+=(-detect_leaks=0)
# libFuzzer can hang when its time-out alarm lands inside the sanitizer's allocator (the alarm
# handler allocates): after its "ALARM:" line the input is then never (or half) written and the
# process stalls. Such a process is ended once it has stalled there for $alarm_hang s (and
# `hung` says so); a hard limit of our own ends any other that runs too long.
alarm_line='ALARM: working on the last Unit'
alarm_hang=${FUZZ_ALARM_HANG_SECONDS:-30}
hung=0
# guard ALLOWED LOG CMD...: CMD with its output in LOG; its exit status, or 124 when it was ended.
guard() {
  local allowed=$1 log=$2 pid alarm_at=-1 start=$SECONDS rc=0
  shift 2
  hung=0
  "$@" >"$log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    [ $alarm_at -lt 0 ] && grep -q "$alarm_line" "$log" && alarm_at=$SECONDS
    if [ $alarm_at -ge 0 ] && [ $((SECONDS - alarm_at)) -ge "$alarm_hang" ]; then
      hung=1
    elif [ $((SECONDS - start)) -lt "$allowed" ]; then
      sleep 0.5
      continue
    fi
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid"
    return 124
  done
  wait "$pid" || rc=$?
  return $rc
}

# libFuzzer stops at its first time-out. On a loaded machine (CI shares 2 cores between two
# fuzzers and their decoder threads) an input that runs in a fraction of the limit alone can
# miss it, so a time-out is run again alone: only an input slow by itself (in each of three
# runs) fails; one that is not is kept, named, and the pass goes on.
timed_out() { grep -qE "ERROR: libFuzzer: timeout|$alarm_line" "$1"; }
newest_timeout() { ls -t "$run"/artifacts/timeout-* 2>/dev/null | head -n 1; }
slow_alone() {
  local input=$1 try
  for try in 1 2 3; do
    guard $((limit * 10 + 60)) "$run/recheck.log" "$target" "${flags[@]}" -artifact_prefix="$run/recheck-" "$input" \
      && return 1
    timed_out "$run/recheck.log" || return 0  # failed some other way: a fault, not the load
  done
  return 0
}
kept_slow=0
keep() {
  local input=$1
  kept_slow=$((kept_slow + 1))
  mv "$input" "$run/artifacts/slow-on-load-$kept_slow-$(basename "$input")"
  echo "---- $target: $(basename "$input") took over $limit s on the loaded machine but runs in time alone (kept)"
}
failed() {
  local rc=$1 what=$2 file=$3
  [ $rc -eq 124 ] || [ $rc -eq 137 ] && echo "---- $target did not end within its hard limit (a hang in its time-out handler?)"
  echo "---- $target failed ($rc) $what; the last lines of $file:"
  tail -n 80 "$file"
  ls -l "$run/artifacts"
  exit $rc
}

# Every seed whole first (the fuzzing pass below cuts inputs at -max_len); after a time-out
# that is not the seed's own, the seeds not yet run go on in a new process.
shopt -s nullglob
pending=("$seeds"/*)
total=${#pending[@]}
while [ ${#pending[@]} -gt 0 ]; do
  rc=0
  guard $((seconds + 120)) "$run/seeds.log" "$target" "${flags[@]}" -artifact_prefix="$run/artifacts/" "${pending[@]}" \
    || rc=$?
  [ $rc -eq 0 ] && break
  if [ $hung = 1 ]; then
    # The seed that timed out is the last one named; a copy stands in for what was not written.
    rm -f "$(newest_timeout)"
    last=$(sed -n 's/^Running: //p' "$run/seeds.log" | tail -n 1)
    [ -n "$last" ] && cp "$last" "$run/artifacts/timeout-$(basename "$last")"
    echo "---- $target: libFuzzer's time-out handler hung on $(basename "${last:-?}")"
  fi
  slow=$(newest_timeout)
  if ! timed_out "$run/seeds.log" || [ -z "$slow" ] || slow_alone "$slow"; then
    failed $rc "on a seed" "$run/seeds.log"
  fi
  keep "$slow"
  # libFuzzer names each file as it starts it: the last one named is the one that timed out.
  mapfile -t started < <(sed -n 's/^Running: //p' "$run/seeds.log")
  rest=()
  for ((i = ${#started[@]}; i < ${#pending[@]}; i++)); do rest+=("${pending[i]}"); done
  if [ ${#started[@]} -eq 0 ]; then
    failed $rc "before it ran a seed" "$run/seeds.log"
  fi
  pending=("${rest[@]}")
done
[ "$total" -gt 0 ] && echo "$total seeds ran"

# Fuzzing for the whole time: a time-out that does not reproduce alone ends only that process,
# and fuzzing goes on from the corpus found so far for the time that is left.
deadline=$((SECONDS + seconds))
runs=0 lost=0
: >"$log"
while :; do
  left=$((deadline - SECONDS))
  [ $runs -gt 0 ] && [ $left -lt 1 ] && break
  [ $left -lt 1 ] && left=1
  runs=$((runs + 1))
  rc=0
  guard $((left + 120)) "$run/fuzz-$runs.log" "$target" -max_total_time="$left" "${flags[@]}" -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$run/artifacts/" "$run/corpus" "$seeds" || rc=$?
  cat "$run/fuzz-$runs.log" >>"$log"
  [ $rc -eq 0 ] && break
  if [ $hung = 1 ]; then
    # The input is lost, so it cannot be run alone: fuzzing goes on, as after a time-out that
    # runs in time alone. Again and again in one pass is not chance: that fails.
    rm -f "$(newest_timeout)"
    lost=$((lost + 1))
    echo "---- $target: libFuzzer's time-out handler hung (the input was not written); fuzzing goes on"
    [ $lost -ge 3 ] && failed $rc "(its time-out handler hung $lost times)" "$run/fuzz-$runs.log"
    continue
  fi
  slow=$(newest_timeout)
  if ! timed_out "$run/fuzz-$runs.log" || [ -z "$slow" ] || slow_alone "$slow"; then
    failed $rc "" "$run/fuzz-$runs.log"
  fi
  keep "$slow"
done
# The target's own chatter stays in the log; the end of it says what happened.
grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb|INFO: seed corpus)' "$log" || true
[ $runs -gt 1 ] && echo "---- $target: fuzzed in $runs processes for ${seconds} s (time-outs that ran in time alone did not end it)"
exit 0
