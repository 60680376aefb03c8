#!/usr/bin/env bash
# End-to-end WireGuard throughput: iperf3 through our session (lumenvale-wg-driver on a TUN
# device) against wireguard-go, beside wireguard-go against wireguard-go, on the same pair of
# network namespaces joined by a veth pair. The two cases alternate (ours, theirs, ours,
# theirs, ...) so that the machine's drift does not land inside a ratio; each round measures
# both directions and prints their ratios, and the end prints the median ratio per direction
# and the load average seen. Needs root.
#   tools/wireguard_iperf.sh [rounds, default 3] [seconds per run, default 10]
#                            [driver, default the release build]
# Build the driver first: cmake --preset release && cmake --build --preset release -j3
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/netns_pair.sh

rounds=${1:-3}
seconds=${2:-10}
driver=${3:-build/release/tools/lumenvale-wg-driver}
[[ -x $driver ]] || { echo "no driver at $driver (build the release preset)" >&2; exit 1; }
driver=$(realpath "$driver")

id=$$
ours=lvperf-ours-$id
theirs=lvperf-theirs-$id
wg_ours=lvpa$id
wg_theirs=lvpb$id
dir=$(mktemp -d /tmp/lvperf-XXXXXX)
pids=()
ours_pid=

trap 'netns_pair_cleanup $ours_pid' EXIT
netns_pair_up lvva lvvb 192.168.77 net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1

wait_socket() { for _ in $(seq 100); do [[ -S /var/run/wireguard/$1.sock ]] && return; sleep 0.05; done; }

# wireguard-go on their side, for both cases.
ip netns exec "$theirs" wireguard-go -f "$wg_theirs" >"$dir/theirs.log" 2>&1 &
pids+=($!)
wait_socket "$wg_theirs"
ip netns exec "$theirs" wg set "$wg_theirs" private-key "$dir/theirs.key" listen-port 51820 \
  peer "$(cat "$dir/ours.pub")" endpoint 192.168.77.1:51821 allowed-ips 10.99.0.1/32
ip -n "$theirs" addr add 10.99.0.2/24 dev "$wg_theirs"
ip -n "$theirs" link set "$wg_theirs" up
ip netns exec "$theirs" iperf3 -s -B 10.99.0.2 >"$dir/iperf-server.log" 2>&1 &
pids+=($!)
sleep 0.5

# Our side of the tunnel, as one case or the other; 10.99.0.1 on a device named for the case.
start_ours() {
  if [[ $1 == ours ]]; then
    ip netns exec "$ours" ip tuntap add dev lvwt mode tun
    ip -n "$ours" addr add 10.99.0.1/24 dev lvwt
    ip -n "$ours" link set lvwt mtu 1420 up
    ip netns exec "$ours" "$driver" --tun lvwt --listen 192.168.77.1:51821 \
      --private-key "$dir/ours.key" --peer-key "$dir/theirs.pub" \
      --endpoint 192.168.77.2:51820 >>"$dir/driver.log" 2>&1 &
    ours_pid=$!
  else
    ip netns exec "$ours" wireguard-go -f "$wg_ours" >>"$dir/ours.log" 2>&1 &
    ours_pid=$!
    wait_socket "$wg_ours"
    ip netns exec "$ours" wg set "$wg_ours" private-key "$dir/ours.key" listen-port 51821 \
      peer "$(cat "$dir/theirs.pub")" endpoint 192.168.77.2:51820 allowed-ips 10.99.0.2/32
    ip -n "$ours" addr add 10.99.0.1/24 dev "$wg_ours"
    ip -n "$ours" link set "$wg_ours" up
  fi
  for _ in $(seq 50); do
    ip netns exec "$ours" ping -c 1 -W 1 10.99.0.2 >/dev/null 2>&1 && return
  done
  echo "no tunnel for case $1" >&2
  exit 1
}

stop_ours() {
  kill "$ours_pid"; wait "$ours_pid" 2>/dev/null || true
  ours_pid=
  ip -n "$ours" link del lvwt 2>/dev/null || true
  ip -n "$ours" link del "$wg_ours" 2>/dev/null || true
  rm -f "/var/run/wireguard/$wg_ours.sock"
}

gbits() {  # extra iperf3 flags; prints the received rate in Gbit/s
  local json bits
  json=$(ip netns exec "$ours" iperf3 -c 10.99.0.2 -t "$seconds" -J $1)
  bits=$(grep -A8 '"sum_received"' <<<"$json" | awk -F: '/"bits_per_second"/ { gsub(/[ \t,]/, "", $2); print $2; exit }')
  awk "BEGIN { printf \"%.3f\", $bits / 1e9 }"
}

# UDP datagrams a namespace's kernel dropped on receipt (full socket buffers): InErrors.
udp_drops() { ip netns exec "$1" awk '/^Udp: [0-9]/ { print $4; exit }' /proc/net/snmp; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-30s %10s %10s   %s\n' round case "send" "receive" \
  "UDP drops at the receiving side (send, receive)"
send_ratios=()
receive_ratios=()
for round in $(seq "$rounds"); do
  declare -A send receive
  for case in ours theirs; do
    start_ours "$case"
    before=$(udp_drops "$theirs")
    send[$case]=$(gbits "")
    send_drops=$(( $(udp_drops "$theirs") - before ))
    before=$(udp_drops "$ours")
    receive[$case]=$(gbits "-R")
    receive_drops=$(( $(udp_drops "$ours") - before ))
    stop_ours
    label="lumenvale driver <-> wireguard-go"
    [[ $case == theirs ]] && label="wireguard-go <-> wireguard-go"
    printf '%-6s %-30s %7s Gb %7s Gb   %s, %s\n' "$round" "$label" "${send[$case]}" \
      "${receive[$case]}" "$send_drops" "$receive_drops"
  done
  s=$(awk "BEGIN { printf \"%.3f\", ${send[ours]} / ${send[theirs]} }")
  r=$(awk "BEGIN { printf \"%.3f\", ${receive[ours]} / ${receive[theirs]} }")
  send_ratios+=("$s")
  receive_ratios+=("$r")
  printf '%-6s %-30s %10s %10s\n' "$round" "ratio ours/theirs" "$s" "$r"
done
echo "median ratio ours/theirs: send $(printf '%s\n' "${send_ratios[@]}" | median)," \
  "receive $(printf '%s\n' "${receive_ratios[@]}" | median)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
