#!/usr/bin/env bash
# What LeakSanitizer makes of the fuzz runs, over leak_canary_fuzz in the stateful targets' mode
# (leaks looked for at exit):
#  - a run of run_fuzzer.sh without a leak passes, and one whose inputs leak fails, its report
#    naming the leaking function: the runner's suppressions leave a real leak to fail the run;
#  - where the kernel's thread ids can wrap within the test (pid_max up to 131072), a process that
#    has started and ended more threads than pid_max and keeps a few to its end: without the
#    suppressions LeakSanitizer reports glibc's thread_local records of those live threads (what
#    made long fuzz runs red), and run_fuzzer.sh, with them, passes.
# usage: leak_canary_test.sh <leak_canary_fuzz> <run_fuzzer.sh> <scratch folder>
set -uo pipefail
target=$1 runner=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch/seeds"
printf 'canary' >"$scratch/seeds/one"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# run NAME ENV...: run_fuzzer.sh for 2 s with the target's state kept across inputs
run() {
  local name=$1 rc=0
  shift
  env FUZZ_SECONDS=2 FUZZ_LEAKS_AT_EXIT=1 "$@" "$runner" "$target" "$scratch/seeds" "$scratch/$name" \
    >"$scratch/$name.log" 2>&1 || rc=$?
  return $rc
}
show() { echo "---- $1:"; tail -n 40 "$scratch/$1.log"; }

if run clean; then echo "ok: a run without a leak passes"; else show clean; fail "a run without a leak failed"; fi
if run leak FUZZ_CANARY_LEAK=1; then
  show leak
  fail "a run whose inputs leak passed"
elif ! grep -q 'ERROR: LeakSanitizer: detected memory leaks' "$scratch/leak.log" || ! grep -q 'plantedLeak' "$scratch/leak.log"; then
  show leak
  fail "the leaking run failed, but not on a leak report that names plantedLeak"
else
  echo "ok: a run whose inputs leak fails on LeakSanitizer's report of plantedLeak"
fi

pid_max=$(cat /proc/sys/kernel/pid_max)
if [ "$pid_max" -gt 131072 ]; then
  echo "note: pid_max is $pid_max; the thread ids cannot wrap within this test"
else
  churn=$((pid_max + 1000))
  # The target alone, with no suppression: its live threads' records are reported.
  rc=0
  env ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS= FUZZ_CANARY_THREADS=$churn \
    ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)" \
    "$target" -runs=1 "$scratch/seeds/one" >"$scratch/wrapped-alone.log" 2>&1 || rc=$?
  if [ $rc -eq 0 ] || ! grep -q '__cxa_thread_atexit_impl' "$scratch/wrapped-alone.log"; then
    show wrapped-alone
    fail "after $churn threads LeakSanitizer reported no thread_local record of a live thread:" \
      "if it no longer loses threads, the suppression in tests/fuzz/lsan.supp can go"
  elif grep -A2 '^\(Direct\|Indirect\) leak' "$scratch/wrapped-alone.log" | grep -q 'plantedLeak'; then
    show wrapped-alone
    fail "the run without a planted leak reported one"
  else
    echo "ok: after $churn threads, with no suppression, LeakSanitizer reports the records of live threads"
  fi
  if run wrapped FUZZ_CANARY_THREADS=$churn; then
    echo "ok: after $churn threads run_fuzzer.sh passes"
  else
    show wrapped
    fail "after $churn threads run_fuzzer.sh failed"
  fi
fi
[ $failures -eq 0 ] || exit 1
echo "leak canary checks passed"
