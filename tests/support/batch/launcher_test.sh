#!/bin/sh
# The batch launcher must never let a test pass that did not pass: a failure, a skip or a batch
# run that ended badly (a crash, a sanitizer report, a bad status at exit) all make the test run
# alone; a verdict of an earlier run never counts. A run whose only fault is a failed test keeps
# the verdicts of the tests that passed.
#   launcher_test.sh <launcher> <probe program>
launcher=$1 probe=$2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cp "$probe" "$work/probe"
probe=$work/probe
problems=0
# The probe's failures are this test's cases, not a report for the run that started it.
unset EQIR_BATCH_REPORT
# expect <status> <text the output must hold> <PROBE while the test itself runs> <test>
expect() {
  output=$(PROBE=$3 "$launcher" "$probe" "--gtest_filter=$4" 2>&1)
  status=$?
  if [ "$status" -ne "$1" ] || ! printf '%s' "$output" | grep -qF -- "$2"; then
    echo "FAIL: $4 (PROBE=$3): status $status, expected $1 and \"$2\"; output:"
    printf '%s\n' "$output"
    problems=$((problems + 1))
  fi
}
batch() {
  PROBE=$1 "$launcher" --run "$probe" >"$work/batch.log" 2>&1 ||
    { echo "FAIL: the batch entry itself failed (PROBE=$1)"; problems=$((problems + 1)); }
}

# A skipped test has no verdict: it runs alone and reports its skip.
batch skip
expect 0 "passed in its program's batch run" skip Probe.Passes
expect 0 "passed in its program's batch run" "" Table/ProbeCases.Pass/1
expect 0 "[  SKIPPED ]" skip Probe.SkipsWhenAsked

# One failure and nothing else: the tests that passed keep their verdict, and the failing test
# fails from its own run.
batch fail
grep -qF "its failed tests run alone" "$work/batch.log" ||
  { echo "FAIL: the batch did not say its failed tests run alone"; problems=$((problems + 1)); }
expect 0 "passed in its program's batch run" fail Probe.Passes
expect 0 "passed in its program's batch run" fail Table/ProbeCases.Pass/0
expect 1 "[  FAILED  ] Probe.FailsWhenAsked" fail Probe.FailsWhenAsked

# A failure and a sanitizer's report, or a run that stopped inside a test with a failure's
# status: no verdict of that run counts.
for mode in "fail report" quit; do
  batch "$mode"
  grep -qF "each of its tests runs alone" "$work/batch.log" ||
    { echo "FAIL: the batch let its verdicts count (PROBE=$mode)"; problems=$((problems + 1)); }
  expect 0 "[  PASSED  ] 1 test" "" Probe.Passes
done

# Every test passed but the process ended badly (as a leak report at exit does): nothing counts.
batch exit
expect 0 "[  PASSED  ] 1 test" "" Probe.Passes

# The report names each batch that ended badly, with its failed tests, and no batch that did not.
export EQIR_BATCH_REPORT="$work/report"
batch ""
batch fail
batch exit
unset EQIR_BATCH_REPORT
printf '%s\n' "probe: status 1; its failed tests run alone" "  failed: Probe.FailsWhenAsked" \
  "probe: status 3; each of its tests runs alone" >"$work/expected"
cmp -s "$work/expected" "$work/report" ||
  { echo "FAIL: the report of failed batches:"; cat "$work/report"; problems=$((problems + 1)); }

# A good run, then a bad one: the good run's verdicts are gone.
batch ""
expect 0 "passed in its program's batch run" "" Probe.FailsWhenAsked
batch fail
expect 1 "[  FAILED  ] Probe.FailsWhenAsked" fail Probe.FailsWhenAsked

# Listing the tests goes to the program unchanged.
"$launcher" "$probe" --gtest_list_tests | grep -q "ProbeCases" ||
  { echo "FAIL: the listing did not reach the program"; problems=$((problems + 1)); }
[ "$problems" -eq 0 ] && echo "launcher: every case as expected"
[ "$problems" -eq 0 ]
