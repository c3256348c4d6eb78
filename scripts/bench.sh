#!/usr/bin/env bash
# scripts/bench.sh - builds the benchmarks in the normal (optimized) build and
# runs each one: every figure is printed beside what it is measured against,
# with their ratio. Then the wall time of the README's default run, the
# instruction counts of the callgrind guard against their baseline, and, with
# MIREL_BENCH_TESTS=1, the wall time of each test binary. Extra arguments go
# to every benchmark program (for example --benchmark_filter=Air).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh normal benchmarks callgrind_paths mirelsim
for bench in build/normal/bench/*_bench; do
  echo "== $(basename "$bench")"
  "$bench" --benchmark_counters_tabular=true "$@"
done

wall() {  # prints the wall seconds of a command, its output discarded
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || echo "($* failed)" >&2
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}

echo "== the README's default run (build/normal/lab/mirelsim)"
echo "wall seconds: $(wall build/normal/lab/mirelsim)"

if command -v valgrind >/dev/null 2>&1; then
  echo "== instruction counts (callgrind) against bench/callgrind_baseline.txt"
  scripts/callgrind_guard.sh build/normal/bench/callgrind_paths || true
fi

if [ "${MIREL_BENCH_TESTS:-0}" = 1 ]; then
  echo "== wall seconds of each test binary (normal build)"
  scripts/build.sh normal
  for t in build/normal/tests/*_tests build/normal/tests/tools/*_test*; do
    [ -x "$t" ] || continue
    printf '%-50s %s\n' "$(basename "$t")" "$(wall "$t")"
  done
fi
