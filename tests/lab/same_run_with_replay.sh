#!/usr/bin/env bash
# tests/lab/same_run_with_replay.sh MIRELSIM DIR - the default run, polled and
# interrupt-driven, with the host's idle replay off, on and checking
# (MIREL_IDLE_REPLAY): the three must print the same text (but for the
# output folder and the wall time) and write byte-identical captures and
# timelines.
set -euo pipefail
mirelsim=${1:?usage: same_run_with_replay.sh MIRELSIM DIR}
dir=${2:?usage: same_run_with_replay.sh MIRELSIM DIR}
rm -rf "$dir"
mkdir -p "$dir"
status=0
for mode in polled interrupt; do
  flag=()
  [ "$mode" = polled ] && flag=(--polled)
  for replay in off on check; do
    out="$dir/$mode-$replay"
    MIREL_IDLE_REPLAY=$replay "$mirelsim" --seed 1 "${flag[@]}" --out "$out" >"$out.txt"
    sed -i -e "s#$out#OUT#g" -e 's/in [0-9.]* s of wall time/in some wall time/' "$out.txt"
  done
  for replay in on check; do
    if ! diff -u "$dir/$mode-off.txt" "$dir/$mode-$replay.txt"; then
      echo "FAIL: $mode run with MIREL_IDLE_REPLAY=$replay prints otherwise"
      status=1
    fi
    if ! diff -r "$dir/$mode-off" "$dir/$mode-$replay"; then
      echo "FAIL: $mode run with MIREL_IDLE_REPLAY=$replay writes other files"
      status=1
    fi
  done
done
[ "$status" = 0 ] && echo "the default run, polled and interrupt-driven, is the same with the idle replay off, on and checking"
exit "$status"
