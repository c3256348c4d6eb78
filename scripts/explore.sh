#!/usr/bin/env bash
# scripts/explore.sh [SCHEDULES] [FREE_RUNS] [POLLED] - the longer search over
# the scenarios on several processors: every scenario under SCHEDULES random,
# SCHEDULES PCT and SCHEDULES systematic schedules (preemption bound 2;
# default 2000 each); then the systematic search of the scenarios whose
# bound-2 space is larger than that - the two polled ones (which preempt only
# outside spin-lock sections, docs/decisions.md "Several processors") and
# sends during a restart - again with a budget of POLLED schedules each
# (default 60000);
# then FREE_RUNS free-running runs of each under ThreadSanitizer (default
# 40). Prints one figures line per scenario and strategy, with how many
# schedules within the bound were run and how many are left; a fault prints
# its schedule, which
#   MIREL_REPLAY='<schedule>' build/normal/tests/concurrency_tests --gtest_filter='<test>'
# replays (MIREL_TRACE=1 adds every context switch).
set -euo pipefail
cd "$(dirname "$0")/.."

schedules=${1:-2000}
free_runs=${2:-40}
polled=${3:-60000}

scripts/build.sh normal concurrency_tests
start=$(date +%s)
MIREL_SCHEDULES=$schedules build/normal/tests/concurrency_tests \
  --gtest_filter='ConcurrentScenario.*:ConcurrencyFault.*' | grep -E '^\[ (figures|  FAILED|  PASSED)|^    |replay'
echo "deterministic: $(( $(date +%s) - start )) s"

start=$(date +%s)
MIREL_STRATEGIES=systematic MIREL_SCHEDULES=$polled build/normal/tests/concurrency_tests \
  --gtest_filter='ConcurrentScenario.PolledOperationWithAllFiftyTimers:ConcurrentScenario.HaltDuringTraffic:ConcurrentScenario.SendsDuringARestart' |
  grep -E '^\[ (figures|  FAILED|  PASSED)|^    |replay'
echo "larger spaces, systematic: $(( $(date +%s) - start )) s"

scripts/build.sh tsan
start=$(date +%s)
TSAN_OPTIONS="halt_on_error=1 exitcode=66" MIREL_FREE_RUNS=$free_runs build/tsan/tests/concurrency_tests \
  --gtest_filter='ConcurrentScenarioFree.*' | grep -E '^\[ (figures|  FAILED|  PASSED)|^    '
echo "free-running under ThreadSanitizer: $(( $(date +%s) - start )) s"
