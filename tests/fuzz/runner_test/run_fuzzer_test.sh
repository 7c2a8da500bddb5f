#!/usr/bin/env bash
# What run_fuzzer.sh makes of time-outs, over a stand-in target (fake_fuzzer.sh): a seed or a
# fuzzing input that runs in time alone is kept and the run goes on (the seeds after it run,
# fuzzing restarts for the time left); one slow by itself fails the run. A time-out whose
# handler hangs is ended: a seed's is run alone as any other; a fuzzing input's is lost and
# fuzzing goes on, but not past the third in a pass.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runner="$here/../run_fuzzer.sh"
fake="$here/fake_fuzzer.sh"
scratch=$(mktemp -d /tmp/pivra-fuzz-runner.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0 passed=0

# case NAME EXPECTED-EXIT SEEDS FUZZ-TIMEOUTS CHECK...: SEEDS are "name=body" words.
case_() {
  local name=$1 expected=$2 seeds=$3 plan=$4
  shift 4
  local dir="$scratch/$name" rc=0 s
  mkdir -p "$dir/seeds"
  for s in $seeds; do printf '%s' "${s#*=}" >"$dir/seeds/${s%%=*}"; done
  FAKE_FUZZ_LOG="$dir/runs.log" FAKE_FUZZ_TIMEOUTS="$plan" FUZZ_SECONDS=60 FUZZ_ALARM_HANG_SECONDS=1 \
    "$runner" "$fake" "$dir/seeds" "$dir/run" >"$dir/out.log" 2>&1 || rc=$?
  local ok=1
  if { [ "$expected" = 0 ] && [ $rc -ne 0 ]; } || { [ "$expected" != 0 ] && [ $rc -eq 0 ]; }; then
    echo "$name: exit $rc, expected $( [ "$expected" = 0 ] && echo 0 || echo 'not 0')"
    ok=0
  fi
  for check in "$@"; do
    if ! (cd "$dir" && eval "$check"); then
      echo "$name: does not hold: $check"
      ok=0
    fi
  done
  if [ $ok = 1 ]; then
    passed=$((passed + 1))
  else
    failures=$((failures + 1))
    echo "---- $name: the runner said:"
    cat "$dir/out.log"
    echo "---- runs:"
    cat "$dir/runs.log" 2>/dev/null
  fi
}

case_ seeds-in-time 0 "a=x b=y" "" \
  'grep -qx "run b" runs.log' 'grep -q "2 seeds ran" out.log'
case_ seed-slow-on-load 0 "a=x b=slow-on-load c=z" "" \
  'grep -qx "run c" runs.log' \
  'ls run/artifacts | grep -q "^slow-on-load-1-timeout-b$"' \
  'grep -q "runs in time alone" out.log' 'grep -q "3 seeds ran" out.log' \
  '[ "$(grep -c "^fuzz" runs.log)" = 1 ]'
case_ seed-slow-by-itself 1 "a=x b=slow-always c=z" "" \
  'grep -q "failed.*on a seed" out.log' '! grep -q "^fuzz" runs.log'
case_ fuzzing-slow-on-load 0 "a=x" "load load" \
  '[ "$(grep -c "^fuzz" runs.log)" = 3 ]' 'grep -q "fuzzed in 3 processes" out.log' \
  '[ "$(ls run/artifacts | grep -c "^slow-on-load-")" = 2 ]'
case_ fuzzing-slow-by-itself 1 "a=x" "load always" \
  '[ "$(grep -c "^fuzz" runs.log)" = 2 ]' 'ls run/artifacts | grep -q "^timeout-fuzz1$"'
case_ seed-hang-on-load 0 "a=x b=hang-on-load c=z" "" \
  'grep -qx "run c" runs.log' 'grep -q "handler hung on b" out.log' \
  'ls run/artifacts | grep -q "^slow-on-load-1-timeout-b$"' '[ "$(cat seeds/b)" = hang-on-load ]' \
  'grep -q "3 seeds ran" out.log'
case_ fuzzing-hang 0 "a=x" "hang" \
  '[ "$(grep -c "^fuzz" runs.log)" = 2 ]' 'grep -q "handler hung (the input was not written)" out.log' \
  '! ls run/artifacts | grep -q "^timeout-"'
case_ fuzzing-hang-again-and-again 1 "a=x" "hang load hang hang" \
  '[ "$(grep -c "^fuzz" runs.log)" = 4 ]' 'grep -q "hung 3 times" out.log'

echo "$passed passed, $failures failed"
[ $failures -eq 0 ]
