#!/usr/bin/env bash
# `mirelsim tap` when it cannot or must not run, and how it stops: each case
# in a network namespace of the test's own, removed whatever happens.
#
# usage: tap_errors.sh MIRELSIM WORKDIR
#
#   - without privileges: refused, with the hint to run as root, with
#     CAP_NET_ADMIN or in a namespace;
#   - a name taken by an interface that is not a TAP, or by a TAP another
#     mirelsim holds: refused, naming the interface;
#   - a network the air does not have, or one it cannot join: refused before
#     any interface is made;
#   - a network that refuses the station: the run fails (status 1) and
#     still halts the adapter;
#   - a persistent TAP interface made beforehand (`ip tuntap add`) is used
#     as it is and keeps existing after the run;
#   - SIGTERM stops the run as cleanly as SIGINT.
# Refusals exit with status 2 and make no interface; a clean stop exits 0.
#
# Needs root and /dev/net/tun; without them it says so and is skipped (exit
# status 77).
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 MIRELSIM WORKDIR" >&2
  exit 2
fi
mirelsim=$1 work=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the TAP error test needs root (it creates network namespaces)"
  exit 77
fi
if [ ! -c /dev/net/tun ]; then
  echo "SKIPPED: /dev/net/tun is missing (modprobe tun)"
  exit 77
fi

mkdir -p "$work"
ns="mirel-tap-err-$$-$RANDOM"
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill -0 "$p" 2>/dev/null && { kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; }
  done
  ip netns del "$ns" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM
ip netns add "$ns" || { echo "FAILED: cannot create the network namespace $ns"; exit 1; }

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# expect_refusal NAME TEXT COMMAND...: exit status 2 and TEXT on stderr.
expect_refusal() {
  local name=$1 text=$2
  shift 2
  local err status
  err=$("$@" 2>&1 >/dev/null)
  status=$?
  if [ "$status" -ne 2 ]; then
    fail "$name: exit status $status, not 2 ($err)"
  elif ! grep -qF -- "$text" <<<"$err"; then
    fail "$name: the error does not say '$text': $err"
  else
    echo "ok: $name: $err"
  fi
}

in_ns() { ip netns exec "$ns" "$@"; }

# Waits until the mirelsim whose output is in $1 bridges; 1 when it stopped.
wait_bridging() {
  for _ in $(seq 1 300); do
    grep -q '^  t=.*bridging;' "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

expect_refusal "without privileges" "run mirelsim as root or with CAP_NET_ADMIN, or inside a network namespace" \
  in_ns setpriv --reuid=nobody --regid=nogroup --clear-groups "$mirelsim" tap --name mirel7
expect_refusal "a name taken by the loopback" "the interface name lo is taken by an interface that is not a TAP" \
  in_ns "$mirelsim" tap --name lo
expect_refusal "a network the air lacks" "no network named 'open-lap' (did you mean 'open-lab'?)" \
  in_ns "$mirelsim" tap --name mirel9 --network open-lap
printf '[network solo]\nssid = "solo"\nbssid = 02:00:5E:44:00:01\nchannel = 3\nmode = beaconless\nip = 10.9.9.1\n' >"$work/beaconless.air"
expect_refusal "a beaconless network" "is beaconless: tap joins infrastructure and ad-hoc networks" \
  in_ns "$mirelsim" tap --name mirel9 --air "$work/beaconless.air" --network solo
expect_refusal "a name too long" "is too long" in_ns "$mirelsim" tap --name mirel-interface-0
if ip -n "$ns" link show mirel9 >/dev/null 2>&1; then fail "a refused run left the interface mirel9"; fi

# A network that refuses the station: the run fails (status 1), saying so,
# and still halts the adapter it brought up.
printf '[network closed]\nssid = "closed"\nbssid = 02:00:5E:44:00:02\nchannel = 3\nassociations = refuse\nip = 10.9.8.1\n' >"$work/closed.air"
out=$(in_ns "$mirelsim" tap --name mirel8 --air "$work/closed.air" 2>&1)
status=$?
if [ "$status" -ne 1 ]; then
  fail "a network that refuses the station: exit status $status, not 1"
elif ! grep -q 'FAILED: no connection to "closed"' <<<"$out" || ! grep -q 'memory left 0 bytes, timers armed 0, interrupt deregistered' <<<"$out"; then
  fail "a network that refuses the station: no failure named, or the adapter not halted:"
  echo "$out"
else
  echo "ok: a network that refuses the station fails the run, which halts the adapter"
fi

# A TAP interface another mirelsim holds. (`ip netns exec` becomes the
# program it runs, so that $! is mirelsim itself.)
ip netns exec "$ns" "$mirelsim" tap --name mirel0 >"$work/first.log" 2>&1 &
first=$!
pids+=("$first")
if wait_bridging "$work/first.log" "$first"; then
  expect_refusal "a TAP another mirelsim holds" "the interface name mirel0 is taken: another program has that TAP interface open" \
    in_ns "$mirelsim" tap --name mirel0
  # SIGTERM stops it clean; the interface it made goes with it.
  kill -TERM "$first"
  wait "$first"
  status=$?
  [ "$status" -eq 0 ] || fail "SIGTERM: exit status $status"
  grep -q 'stopped by SIGTERM' "$work/first.log" || fail "SIGTERM: it does not say it stopped on SIGTERM"
  grep -q '^mirelsim tap stopped clean' "$work/first.log" || fail "SIGTERM: it did not stop clean"
  if ip -n "$ns" link show mirel0 >/dev/null 2>&1; then fail "the interface mirel0 outlived the run that made it"; fi
  [ "$failures" -eq 0 ] && echo "ok: SIGTERM stops clean"
else
  fail "the first mirelsim did not start bridging:"
  cat "$work/first.log"
fi

# A persistent TAP interface made beforehand is used, given the station's
# address, and stays.
ip -n "$ns" tuntap add mirel5 mode tap || fail "cannot make a persistent TAP interface"
ip netns exec "$ns" "$mirelsim" tap --name mirel5 >"$work/persistent.log" 2>&1 &
second=$!
pids+=("$second")
if wait_bridging "$work/persistent.log" "$second"; then
  ip -n "$ns" -o link show mirel5 | grep -q 'link/ether 02:4d:52:1a:2b:3c' ||
    fail "the persistent interface did not get the station's address: $(ip -n "$ns" -o link show mirel5)"
  kill -INT "$second"
  wait "$second" || fail "the run on the persistent interface did not stop clean"
  ip -n "$ns" link show mirel5 >/dev/null 2>&1 || fail "the persistent interface went away with the run"
  echo "ok: a persistent TAP interface is used and stays"
else
  fail "mirelsim did not start bridging on the persistent interface:"
  cat "$work/persistent.log"
fi

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "the TAP error test passed"
