#!/usr/bin/env bash
# The Linux kernel's own IP stack through the driver: TAP mode in a network
# namespace of the test's own.
#
# usage: tap_ping.sh MIRELSIM WORKDIR NETWORK AP_IP AP_MAC STATION_IP WEP_KEY|- [MIRELSIM OPTIONS...]
#
# Creates a namespace, starts `mirelsim tap --network NETWORK` inside it,
# gives the TAP interface STATION_IP/24 and brings it up, and pings the
# access point at AP_IP through the driver with 56, 1400 and 3000 bytes (the
# last is sent and answered as IP fragments). Every echo must be answered
# with the size sent; `ip neigh` must show AP_MAC for AP_IP; the air capture
# must hold IP fragments both ways (tshark reads it, with WEP_KEY when the
# network has WEP); on SIGINT mirelsim must halt the adapter and stop clean
# (exit status 0, no rule of the verifier broken, no memory left). The
# namespace goes whatever happens.
#
# Needs root and /dev/net/tun; without them it says so and is skipped (exit
# status 77).
set -uo pipefail

if [ $# -lt 7 ]; then
  echo "usage: $0 MIRELSIM WORKDIR NETWORK AP_IP AP_MAC STATION_IP WEP_KEY|- [MIRELSIM OPTIONS...]" >&2
  exit 2
fi
mirelsim=$1 work=$2 network=$3 ap_ip=$4 ap_mac=${5,,} station_ip=$6 key=$7
shift 7
extra=("$@")

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the TAP test needs root (it creates a network namespace and a TAP interface)"
  exit 77
fi
if [ ! -c /dev/net/tun ]; then
  echo "SKIPPED: /dev/net/tun is missing (modprobe tun)"
  exit 77
fi
for tool in ip ping tshark; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done

mkdir -p "$work"
log=$work/mirelsim.log
pcap=$work/air.pcap
ns="mirel-tap-$$-$RANDOM"
tap=mirel0
pid=

cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  ip netns del "$ns" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

ip netns add "$ns" || { echo "FAILED: cannot create the network namespace $ns"; exit 1; }
ip -n "$ns" link set lo up

ip netns exec "$ns" "$mirelsim" tap --name "$tap" --network "$network" --pcap "$pcap" "${extra[@]}" >"$log" 2>&1 &
pid=$!

# Ready when it says it bridges.
for _ in $(seq 1 300); do
  grep -q '^  t=.*bridging;' "$log" && break
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    echo "FAILED: mirelsim tap stopped before bridging (exit status $?):"
    cat "$log"
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^  t=.*bridging;' "$log"; then
  echo "FAILED: mirelsim tap did not start bridging within 30 s:"
  cat "$log"
  exit 1
fi

mac=$(ip -n "$ns" -o link show "$tap" | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
echo "$tap in $ns has the address $mac"
grep -qi "has the station's address $mac" "$log" || fail "$tap's address $mac is not the station's"

ip -n "$ns" addr add "$station_ip/24" dev "$tap"
ip -n "$ns" link set "$tap" up

echo "ping $ap_ip through the driver ($network${extra[*]:+, ${extra[*]}}): size, replies, round trip min/avg/max (wall time)"
for size in 56 1400 3000; do
  out=$(ip netns exec "$ns" ping -n -c 3 -i 0.2 -W 2 -s "$size" "$ap_ip" 2>&1)
  replies=$(grep -c "^$((size + 8)) bytes from $ap_ip: icmp_seq=" <<<"$out")
  rtt=$(grep -o 'min/avg/max/mdev = [0-9./]*' <<<"$out" | cut -d' ' -f3 | cut -d/ -f1-3)
  printf '  %5d bytes  %d of 3 answered  %s ms\n' "$size" "$replies" "${rtt:--}"
  [ "$replies" -eq 3 ] || { fail "ping -s $size: $replies of 3 echoes answered"; echo "$out"; }
done

neigh=$(ip -n "$ns" neigh show "$ap_ip" dev "$tap")
echo "ip neigh: $neigh"
grep -q "lladdr $ap_mac" <<<"$neigh" || fail "ip neigh does not show $ap_mac for $ap_ip"

kill -INT "$pid"
wait "$pid"
status=$?
pid=
sed -n '/^Summary/,$p' "$log"
[ "$status" -eq 0 ] || fail "mirelsim tap exited with status $status"
grep -q '^  verifier .*no rule broken; 0 bytes of memory left;' "$log" || fail "the verifier was not clean"
grep -q 'stopped by SIGINT' "$log" || fail "mirelsim tap did not say it stopped on SIGINT"
grep -q '^mirelsim tap stopped clean' "$log" || fail "mirelsim tap did not stop clean"

# The fragments on the air, as tshark decodes them: the station's request
# and the access point's reply, each in three IP fragments. A fragment the
# MAC sent more than once counts once, whichever of its attempts the capture
# holds: an attempt that collided is heard by nobody and is not captured, so
# a fragment may be there only with its Retry bit set. A fragment is known
# by its sender, its datagram's IP identification and its offset.
opts=()
[ "$key" != "-" ] && opts=(-o wlan.enable_decryption:TRUE -o "uat:80211_keys:\"wep\",\"$key\"")
fragments=$(tshark -r "$pcap" "${opts[@]}" -Y 'ip.flags.mf == 1 || ip.frag_offset > 0' -T fields -e wlan.ta -e ip.id -e ip.frag_offset 2>&1 | sort -u)
from_station=$(grep -c "^$mac	" <<<"$fragments")
from_ap=$(grep -c "^$ap_mac	" <<<"$fragments")
echo "IP fragments on the air: $from_station from the station, $from_ap from the access point"
[ "$from_station" -eq 9 ] || fail "expected 9 IP fragments from the station (3 echoes of 3000 bytes), tshark found $from_station"
[ "$from_ap" -eq 9 ] || fail "expected 9 IP fragments from the access point, tshark found $from_ap"
if [ "$from_station" -ne 9 ] || [ "$from_ap" -ne 9 ]; then
  echo "the data frames on the air (sender, sequence number, Retry bit, IP identification, fragment offset):"
  tshark -r "$pcap" "${opts[@]}" -Y 'wlan.fc.type == 2' -T fields -e wlan.ta -e wlan.seq -e wlan.fc.retry -e ip.id -e ip.frag_offset 2>&1
fi

if [ "$failures" -ne 0 ]; then
  echo "mirelsim's output:"
  cat "$log"
  exit 1
fi
echo "the TAP test passed"
