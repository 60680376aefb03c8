#!/usr/bin/env bash
# The daemon against wireguard-go on one pair of network namespaces joined by a veth pair:
# iperf3 through two lumenvaled daemons, through two wireguard-go peers with the same keys,
# overlay addresses and MTU, and over the bare veth pair (the ceiling), in both directions, with
# ping's median round trip through each. The cases alternate round by round (daemons, wireguard-go,
# veth, daemons, ...) so the machine's drift does not land inside a ratio; the end prints the
# median ratio daemons / wireguard-go per direction. Then an idle daemon with 100 paired devices
# beside an idle wireguard-go with 100 peers: CPU and wake-ups (context switches of all threads)
# per second over the same span. Needs root.
#   bench/daemon_iperf.sh [rounds, default 3] [seconds per run, default 5] [lumenvaled]
# Build it first: cmake --preset release && cmake --build build/release -j3 --target lumenvaled
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
seconds=${2:-5}
daemon=${3:-build/release/Core/lumenvale-net/bin/lumenvaled/lumenvaled}
[[ -x $daemon ]] || { echo "no lumenvaled at $daemon (build the release preset)" >&2; exit 1; }
daemon=$(realpath "$daemon")

id=$$
a=lvb-a-$id b=lvb-b-$id
dir=$(mktemp -d /tmp/lvb-XXXXXX)
pids=()
case_pids=()
cleanup() {
  for pid in "${case_pids[@]}" "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${case_pids[@]}" "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
b64_of() { python3 -c 'import base64,sys; print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())' "$1"; }
overlay_of() { python3 -c 'import sys; k=bytes.fromhex(sys.argv[1]); print(f"10.77.{k[0]}.{k[1] % 254 + 1}")' "$1"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ip netns add "$a"; ip netns add "$b"
for ns in "$a" "$b"; do
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  ip -n "$ns" link set lo up
done
ip link add lvba netns "$a" type veth peer name lvbb netns "$b"
ip -n "$a" addr add 192.168.79.1/24 dev lvba; ip -n "$a" link set lvba up
ip -n "$b" addr add 192.168.79.2/24 dev lvbb; ip -n "$b" link set lvbb up

declare -A pub ip
for s in a b; do
  mkdir -m 700 "$dir/$s"
  keys=$("$daemon" --generate-key)
  (umask 077; awk '/private/{printf "%s",$2}' <<<"$keys" > "$dir/$s/key"
   b64_of "$(awk '/private/{print $2}' <<<"$keys")" > "$dir/$s.wgkey")
  pub[$s]=$(awk '/public/{print $2}' <<<"$keys")
  ip[$s]=$(overlay_of "${pub[$s]}")
done
printf '{"peers":[{"name":"bee","public_key":"%s","endpoint":"192.168.79.2:47200"}]}' "${pub[b]}" > "$dir/a/peers.json"
printf '{"peers":[{"name":"ay","public_key":"%s","endpoint":"192.168.79.1:47200"}]}' "${pub[a]}" > "$dir/b/peers.json"
ip netns exec "$b" iperf3 -s > "$dir/iperf-server.log" 2>&1 &
pids+=($!)

ns_of() { [[ $1 == a ]] && echo "$a" || echo "$b"; }
other() { [[ $1 == a ]] && echo b || echo a; }
start_case() {
  case_pids=()
  case $1 in
    daemons)
      for s in a b; do
        ip netns exec "$(ns_of $s)" "$daemon" --dir "$dir/$s" --hosts "$dir/$s/hosts" \
          >> "$dir/$s.out" 2>> "$dir/$s.err" &
        case_pids+=($!)
      done ;;
    wireguard-go)
      for s in a b; do
        local o; o=$(other $s)
        ip netns exec "$(ns_of $s)" wireguard-go -f lvwg$s$id >> "$dir/wg-$s.log" 2>&1 &
        case_pids+=($!)
        for _ in $(seq 100); do [[ -S /var/run/wireguard/lvwg$s$id.sock ]] && break; sleep 0.05; done
        ip netns exec "$(ns_of $s)" wg set lvwg$s$id private-key "$dir/$s.wgkey" listen-port 47200 \
          peer "$(b64_of "${pub[$o]}")" endpoint "192.168.79.$([[ $o == a ]] && echo 1 || echo 2):47200" \
          allowed-ips "${ip[$o]}/32"
        ip -n "$(ns_of $s)" addr add "${ip[$s]}/16" dev lvwg$s$id
        ip -n "$(ns_of $s)" link set lvwg$s$id mtu 1280 up
      done ;;
    veth) ;;
  esac
  local target; target=$(target_of "$1")
  for _ in $(seq 300); do
    ip netns exec "$a" ping -c 1 -W 1 "$target" > /dev/null 2>&1 && return
    sleep 0.1
  done
  echo "no path for case $1" >&2; exit 1
}
stop_case() {
  for pid in "${case_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${case_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  case_pids=()
  for s in a b; do ip -n "$(ns_of $s)" link del lvwg$s$id 2>/dev/null || true; rm -f /var/run/wireguard/lvwg$s$id.sock; done
}
target_of() { [[ $1 == veth ]] && echo 192.168.79.2 || echo "${ip[b]}"; }
gbits() {  # case, extra iperf3 flags: the received rate in Gbit/s
  local json bits
  json=$(ip netns exec "$a" iperf3 -c "$(target_of "$1")" -t "$seconds" -J $2)
  bits=$(grep -A8 '"sum_received"' <<<"$json" | awk -F: '/"bits_per_second"/ { gsub(/[ \t,]/, "", $2); print $2; exit }')
  awk "BEGIN { printf \"%.3f\", $bits / 1e9 }"
}
ping_p50() {  # case: the median round trip of 41 pings in ms
  ip netns exec "$a" ping -c 41 -i 0.05 "$(target_of "$1")" | sed -n 's/.*time=\([0-9.]*\) ms/\1/p' | median
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-13s %12s %12s %12s\n' round case "send Gbit/s" "recv Gbit/s" "ping p50 ms"
send_ratios=(); recv_ratios=(); ping_ratios=()
for round in $(seq "$rounds"); do
  declare -A send recv png
  for c in daemons wireguard-go veth; do
    start_case $c
    send[$c]=$(gbits $c "")
    recv[$c]=$(gbits $c "-R")
    png[$c]=$(ping_p50 $c)
    stop_case
    printf '%-6s %-13s %12s %12s %12s\n' "$round" "$c" "${send[$c]}" "${recv[$c]}" "${png[$c]}"
  done
  send_ratios+=("$(awk "BEGIN { printf \"%.2f\", ${send[daemons]} / ${send[wireguard-go]} }")")
  recv_ratios+=("$(awk "BEGIN { printf \"%.2f\", ${recv[daemons]} / ${recv[wireguard-go]} }")")
  ping_ratios+=("$(awk "BEGIN { printf \"%.2f\", ${png[daemons]} / ${png[wireguard-go]} }")")
  echo "round $round: daemons / wireguard-go: send ${send_ratios[-1]}, receive ${recv_ratios[-1]}, ping p50 ${ping_ratios[-1]}"
done
echo "median daemons / wireguard-go: send $(printf '%s\n' "${send_ratios[@]}" | median)," \
  "receive $(printf '%s\n' "${recv_ratios[@]}" | median), ping p50 $(printf '%s\n' "${ping_ratios[@]}" | median)"

# Idle with 100 peers: the daemon, then wireguard-go, each measured over 10 s after 3 s to settle.
hundred=$(python3 -c '
import secrets
print(",".join("{\"name\":\"d%d\",\"public_key\":\"%s\"}" % (i, secrets.token_hex(32)) for i in range(100)))')
printf '{"peers":[%s]}' "$hundred" > "$dir/a/peers.json"
threads_switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/{n+=$2} END{print n+0}'; }
cpu_ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }
measure_idle() {  # pid, label
  sleep 3
  local s0 c0 s1 c1 hz
  hz=$(getconf CLK_TCK)
  s0=$(threads_switches "$1"); c0=$(cpu_ticks "$1")
  sleep 10
  s1=$(threads_switches "$1"); c1=$(cpu_ticks "$1")
  printf '%-28s CPU %6.2f %% of a core, %7.1f wake-ups/s\n' "$2" \
    "$(awk "BEGIN { print ($c1 - $c0) * 100 / $hz / 10 }")" "$(awk "BEGIN { print ($s1 - $s0) / 10 }")"
}
ip netns exec "$a" "$daemon" --dir "$dir/a" --hosts "$dir/a/hosts" >> "$dir/a.out" 2>> "$dir/a.err" &
case_pids=($!)
for _ in $(seq 100); do grep -q 'interface Lumenvale up' "$dir/a.err" && break; sleep 0.1; done
measure_idle "${case_pids[0]}" "idle daemon, 100 peers"
stop_case
ip netns exec "$a" wireguard-go -f lvwga$id >> "$dir/wg-a.log" 2>&1 &
case_pids=($!)
for _ in $(seq 100); do [[ -S /var/run/wireguard/lvwga$id.sock ]] && break; sleep 0.05; done
wgpeers=()
for key in $(grep -o '"public_key":"[0-9a-f]*"' "$dir/a/peers.json" | cut -d'"' -f4); do
  wgpeers+=(peer "$(b64_of "$key")" allowed-ips "$(overlay_of "$key")/32")
done
ip netns exec "$a" wg set lvwga$id private-key "$dir/a.wgkey" listen-port 47200 "${wgpeers[@]}"
ip -n "$a" addr add "${ip[a]}/16" dev lvwga$id; ip -n "$a" link set lvwga$id up
measure_idle "${case_pids[0]}" "idle wireguard-go, 100 peers"
stop_case
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
