#!/usr/bin/env bash
# scripts/callgrind_guard.sh PROGRAM [--update] - counts the instructions of
# the transmit path and the receive path (interrupt-driven and polled) and
# one idle virtual second (interrupt-driven and polled) under valgrind's
# callgrind, with the fixed
# work of PROGRAM (build/normal/bench/callgrind_paths), and compares each
# with bench/callgrind_baseline.txt. A count more than 10% above its baseline
# fails. Counts are repeatable on a busy machine: they do not depend on time.
#
# After a change that makes a path cost more on purpose, refresh the
# baseline and commit it with the change:
#   scripts/callgrind_guard.sh build/normal/bench/callgrind_paths --update
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program=${1:?usage: callgrind_guard.sh PROGRAM [--update]}
update=${2:-}
baseline="$root/bench/callgrind_baseline.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {
  local out="$work/$1.out"
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*MeasuredWork*' \
    "$program" "$1" >"$work/$1.log" 2>&1 || { cat "$work/$1.log" >&2; echo "callgrind run of $1 failed" >&2; exit 1; }
  awk '/^(summary|totals):/ {print $2; exit}' "$out"
}

kinds="transmit receive idle-interrupt idle-polled transmit-polled receive-polled"
status=0
declare -A now
for what in $kinds; do
  now[$what]=$(count "$what")
done

if [ "$update" = "--update" ]; then
  {
    echo "# Instructions counted by scripts/callgrind_guard.sh (callgrind, Ir), one line per"
    echo "# piece of work of bench/callgrind_paths. Refresh with --update, on purpose only."
    for what in $kinds; do echo "$what ${now[$what]}"; done
  } >"$baseline"
  echo "baseline written to $baseline"
  exit 0
fi

for what in $kinds; do
  base=$(awk -v w="$what" '$1 == w {print $2}' "$baseline")
  if [ -z "$base" ]; then
    echo "FAIL $what: no baseline in $baseline"
    status=1
    continue
  fi
  verdict=$(awk -v n="${now[$what]}" -v b="$base" 'BEGIN { r = n / b; printf "%.3f %s", r, (r > 1.10 ? "FAIL" : "ok") }')
  ratio=${verdict% *}
  word=${verdict#* }
  printf '%-4s %-15s %14s instructions, baseline %14s, ratio %s\n' "$word" "$what" "${now[$what]}" "$base" "$ratio"
  [ "$word" = ok ] || status=1
done
if [ $status -ne 0 ]; then
  echo "A count grew by more than 10%. If that is intended, refresh the baseline:"
  echo "  scripts/callgrind_guard.sh build/normal/bench/callgrind_paths --update"
fi
exit $status
