#!/usr/bin/env bash
# Stands in for a libFuzzer target in run_fuzzer_test.sh, printing what libFuzzer prints.
# Files given: runs each ("Running: F" ... "Executed F in 1 ms") in order; a file holding
# "slow-always" times out, one holding "slow-on-load" times out unless it is the only input,
# one holding "hang-on-load" likewise but hangs in the time-out handler, as libFuzzer's can.
# -max_total_time given: a fuzzing process; the words of $FAKE_FUZZ_TIMEOUTS ("load", "always"
# or "hang"), one per process, say how each one times out; past them a process runs its time.
# Each run is appended to $FAKE_FUZZ_LOG.
prefix=./ fuzzing=0 inputs=()
for a in "$@"; do
  case "$a" in
    -artifact_prefix=*) prefix=${a#-artifact_prefix=} ;;
    -max_total_time=*) fuzzing=1 ;;
    -*) ;;
    *) inputs+=("$a") ;;
  esac
done
time_out() {
  echo "ALARM: working on the last Unit for 2 seconds"
  echo "==1==ERROR: libFuzzer: timeout after 2 seconds"
  printf '%s' "$1" >"${prefix}timeout-$2"
  echo "artifact_prefix='$prefix'; Test unit written to ${prefix}timeout-$2"
  exit 70
}
# The alarm's first line, a file made and never written, then nothing until a signal ends it
# (libFuzzer's interrupt handler still runs).
hang() {
  trap 'echo "==1== libFuzzer: run interrupted; exiting"; exit 72' TERM
  echo "ALARM: working on the last Unit for 2 seconds"
  : >"${prefix}timeout-$1"
  while :; do sleep 0.1; done
}
if [ $fuzzing = 1 ]; then
  n=$(grep -c '^fuzz' "$FAKE_FUZZ_LOG" 2>/dev/null)
  echo "fuzz $n" >>"$FAKE_FUZZ_LOG"
  read -ra plan <<<"${FAKE_FUZZ_TIMEOUTS:-}"
  if [ "$n" -lt ${#plan[@]} ]; then
    sleep 0.2
    [ "${plan[n]}" = hang ] && hang "fuzz$n"
    time_out "slow-${plan[n]/load/on-load}" "fuzz$n"
  fi
  echo "#100 DONE   cov: 1 ft: 1 corp: 1/1b"
  exit 0
fi
echo "Running ${#inputs[@]} inputs 1 time(s) each."
for f in "${inputs[@]}"; do
  echo "Running: $f"
  echo "run $(basename "$f")" >>"$FAKE_FUZZ_LOG"
  body=$(cat "$f")
  if [ "$body" = slow-always ] || { [ "$body" = slow-on-load ] && [ ${#inputs[@]} -gt 1 ]; }; then
    time_out "$body" "$(basename "$f")"
  fi
  [ "$body" = hang-on-load ] && [ ${#inputs[@]} -gt 1 ] && hang "$(basename "$f")"
  echo "Executed $f in 1 ms"
done
exit 0
