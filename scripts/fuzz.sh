#!/usr/bin/env bash
# scripts/fuzz.sh [--seconds N | --minutes N | --runs N] [--jobs N] [--seed N] [--fresh] [TARGET...]
# Builds the fuzz targets (scripts/build.sh fuzz) and fuzzes each named
# target (all five when none is named: air_rx info_frames oids registry
# controller) for the given time, one after another, starting from its
# committed seed corpus. New inputs go to build/fuzz/corpus/<target>/ (the
# committed corpus is not touched); a finding is written to
# build/fuzz/findings/<target>/ and fails the run. Prints executions, the
# rate and the coverage libFuzzer reports for each target.
#   make test runs:        scripts/fuzz.sh --runs N --seed 1 --fresh TARGET
#                          for each target (a fixed number of inputs, some
#                          30 s each, from the committed seeds alone and a
#                          fixed seed: the same start on every machine, though
#                          libFuzzer's feedback lets later inputs differ)
#   a longer campaign:     scripts/fuzz.sh --minutes 30 [TARGET...]
# A finding becomes a regression: copy the input to
# fuzz/regressions/<target>/ (the fuzz_replay_<target> test replays it in
# every build), then fix the driver.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
jobs=1
seed=0  # 0: libFuzzer draws one
runs=-1  # -1: as many as the time allows
fresh=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --minutes) seconds=$(( $2 * 60 )); shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --runs) runs=$2; seconds=0; shift 2 ;;
    --fresh) fresh=1; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(air_rx info_frames oids registry controller)

scripts/build.sh fuzz >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=0
summary=()
for target in "${targets[@]}"; do
  binary=build/fuzz/fuzz/fuzz_$target
  [ -x "$binary" ] || { echo "no fuzz target $target" >&2; exit 2; }
  work=build/fuzz/corpus/$target
  if [ "$fresh" = 1 ]; then
    # from the committed seeds alone, not what earlier runs added
    work=build/fuzz/fresh/$target
    rm -rf "$work"
  fi
  findings=build/fuzz/findings/$target
  log=build/fuzz/$target.log
  mkdir -p "$work" "$findings"
  if [ "$runs" -ge 0 ]; then echo "== fuzz $target for $runs inputs"; else echo "== fuzz $target for ${seconds}s"; fi
  status=0
  "$binary" -seed="$seed" -runs="$runs" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo 0)
  corpus=$(find "$work" -type f | wc -l)
  line="$target: ${execs:-0} executions, ${rate:-0}/s, ${cov:-0} coverage points, $corpus inputs in its corpus"
  if [ "$status" -ne 0 ]; then
    line="$line - FINDING (exit $status), see $log and $findings/"
    grep -m3 'FINDING\|ERROR: \|runtime error' "$log" || true
    failed=1
  fi
  echo "$line"
  summary+=("$line")
done
echo "== fuzz summary"
printf '%s\n' "${summary[@]}"
exit $failed
