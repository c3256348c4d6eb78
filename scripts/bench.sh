#!/usr/bin/env bash
# scripts/bench.sh - builds the benchmarks in the normal (optimized) build and
# runs each one: every figure is printed beside what it is measured against,
# with their ratio. Extra arguments go to every benchmark program (for
# example --benchmark_filter=Air).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh normal benchmarks
for bench in build/normal/bench/*_bench; do
  echo "== $(basename "$bench")"
  "$bench" --benchmark_counters_tabular=true "$@"
done
