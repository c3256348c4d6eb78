#!/usr/bin/env bash
# Checks the layering of the tree and the driver's lock annotations in a clang
# build, then builds and runs all tests twice: a normal build, then an
# AddressSanitizer + UndefinedBehaviorSanitizer build (both replay the fuzz
# targets' corpora and regressions and run the soak short); then runs the
# free-running scenarios on several processors under ThreadSanitizer; then
# fuzzes each target briefly. Any failure or sanitizer report fails.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== layers"
python3 scripts/check_layers.py

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# First the static check: the driver's one lock, as clang's thread-safety
# analysis sees it. A violation fails the build, and so the run.
echo "== tsa build (clang thread-safety analysis)"
scripts/build.sh tsa
# ... and the analysis really refuses what it must.
scripts/lock_violations.sh

for variant in normal asan; do
  echo "== $variant build"
  scripts/build.sh "$variant"
  echo "== $variant tests"
  ctest --test-dir "build/$variant" --output-on-failure -j"$(nproc)" --timeout 900
done
# The scenarios on several processors, free-running under ThreadSanitizer:
# only the concurrency test binary, and only its free-running runs (the
# deterministic ones run one context at a time). Any report fails the run;
# there are no suppressions.
echo "== tsan build and the free-running scenarios under ThreadSanitizer"
scripts/build.sh tsan
tsan_start=$(date +%s)
TSAN_OPTIONS="halt_on_error=1 exitcode=66" build/tsan/tests/concurrency_tests \
  --gtest_filter='ConcurrentScenarioFree.*'
echo "free-running under ThreadSanitizer: $(( $(date +%s) - tsan_start )) s"
# Each fuzz target briefly, from its committed seed corpus, with
# AddressSanitizer and UndefinedBehaviorSanitizer: a finding fails the run.
# A longer campaign is scripts/fuzz.sh --minutes 30 [TARGET...].
echo "== fuzz (libFuzzer, a fixed number of inputs per target)"
# A fixed number of inputs per target (some 30 s each on the 2-core
# machine) from the committed seeds, with a fixed seed (which fixes where
# libFuzzer starts, not every input it derives: see README, "Fuzzing and the soak").
for target_runs in air_rx:3000 info_frames:6000 oids:2000 registry:5000 controller:600; do
  scripts/fuzz.sh --runs "${target_runs#*:}" --seed 1 --fresh "${target_runs%%:*}"
done
# The Windows side: drvupdate.exe cross-built and run under Wine, and the
# driver compiled for 32-bit Windows.
if [ -x scripts/windows/test.sh ]; then
  echo "== windows"
  scripts/windows/test.sh
fi
echo "== all tests passed"
