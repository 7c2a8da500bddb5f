#!/usr/bin/env bash
# run_fuzzer.sh <target> <seed corpus> <run folder>
# Runs one libFuzzer target for FUZZ_SECONDS (default 30) on a scratch copy of its seeds; the
# seeds themselves (regression inputs among them) all run first. Any crash, leak, input slower
# than 2 s or sanitizer report fails it; the input is kept in <run folder>/artifacts.
set -uo pipefail
target=$1 seeds=$2 run=$3
seconds=${FUZZ_SECONDS:-30}
rm -rf "$run"
mkdir -p "$run/corpus" "$run/artifacts"
log="$run/fuzz.log"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1:${ASAN_OPTIONS:-}"
sym=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[ -n "$sym" ] && export ASAN_SYMBOLIZER_PATH="$sym"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
flags=(-timeout=2 -rss_limit_mb=2048)
# Stateful targets: leaks are looked for at exit (see CMakeLists.txt).
[ "${FUZZ_LEAKS_AT_EXIT:-0}" = 1 ] && flags+=(-detect_leaks=0)
# libFuzzer can hang when its time-out alarm lands inside the sanitizer's allocator (the alarm
# handler allocates): a hard limit of our own keeps such a run from stalling CI.
guard=(timeout -k 10 $((seconds + 120)))
rc=0
# Every seed whole first (the fuzzing pass below cuts inputs at -max_len).
shopt -s nullglob
files=("$seeds"/*)
if [ ${#files[@]} -gt 0 ]; then
  "${guard[@]}" "$target" "${flags[@]}" -artifact_prefix="$run/artifacts/" "${files[@]}" >"$run/seeds.log" 2>&1 || rc=$?
  if [ $rc -ne 0 ]; then
    echo "---- $target failed on a seed ($rc); the last lines of $run/seeds.log:"
    tail -n 80 "$run/seeds.log"
    exit $rc
  fi
  echo "${#files[@]} seeds ran"
fi
"${guard[@]}" "$target" -max_total_time="$seconds" "${flags[@]}" -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$run/artifacts/" "$run/corpus" "$seeds" >"$log" 2>&1 || rc=$?
# The target's own chatter stays in the log; the end of it says what happened.
grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb|INFO: seed corpus)' "$log" || true
# A time-out is run again alone: an input that is slow by itself fails the run; one that only
# missed the limit while the machine was loaded (CI shares 2 cores between two fuzzers and their
# decoder threads) is kept and named, and the run passes.
if [ $rc -ne 0 ] && grep -q 'ERROR: libFuzzer: timeout' "$log"; then
  slow=$(ls -t "$run"/artifacts/timeout-* 2>/dev/null | head -n 1)
  if [ -n "$slow" ] && "${guard[@]}" "$target" "${flags[@]}" "$slow" >"$run/recheck.log" 2>&1; then
    echo "---- $target: $slow took over 2 s on the loaded machine but runs in time alone (kept)"
    rc=0
  fi
fi
if [ $rc -ne 0 ]; then
  [ $rc -eq 124 ] || [ $rc -eq 137 ] && echo "---- $target did not end within $((seconds + 120)) s (a hang in its time-out handler?)"
  echo "---- $target failed ($rc); the last lines of $log:"
  tail -n 80 "$log"
  ls -l "$run/artifacts"
fi
exit $rc
