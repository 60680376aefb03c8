#!/usr/bin/env bash
# End-to-end throughput of the peer node: iperf3 between two lumenvale-node-driver processes
# (each a node between a TUN device and its UDP sockets), beside two wireguard-go peers with the
# same keys and overlay addresses, on the same pair of network namespaces joined by a veth pair,
# in one run. Needs root. Prints one line per case and the ratio.
#   tools/node_iperf.sh [seconds per run, default 10] [driver, default the release build]
# Build the driver first: cmake --preset release && cmake --build --preset release -j3
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/netns_pair.sh

seconds=${1:-10}
driver=${2:-build/release/tools/lumenvale-node-driver}
[[ -x $driver ]] || { echo "no driver at $driver (build the release preset)" >&2; exit 1; }
driver=$(realpath "$driver")

id=$$
ours=lvnperf-ours-$id
theirs=lvnperf-theirs-$id
wg_ours=lvna$id
wg_theirs=lvnb$id
dir=$(mktemp -d /tmp/lvnperf-XXXXXX)
pids=()

trap netns_pair_cleanup EXIT
netns_pair_up lvnv0 lvnv1 192.168.78 net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
ours_ip=$(overlay "$dir/ours.pub")
theirs_ip=$(overlay "$dir/theirs.pub")

measure() {  # label, extra iperf3 flags
  local json bits
  json=$(ip netns exec "$ours" iperf3 -c "$theirs_ip" -t "$seconds" -J $2)
  bits=$(grep -A8 '"sum_received"' <<<"$json" | awk -F: '/"bits_per_second"/ { gsub(/[ \t,]/, "", $2); print $2; exit }')
  printf '%-40s %8.3f Gbit/s\n' "$1" "$(awk "BEGIN { print $bits / 1e9 }")" >&2
  echo "$bits"
}

# Case 1: a node on each side.
nodes_up 192.168.78
node_forward=$(measure "node -> node" "")
node_reverse=$(measure "node <- node" "-R")
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
pids=()
for ns in "$ours" "$theirs"; do ip -n "$ns" link del lvn0; done

# Case 2: wireguard-go on each side, with the same keys and addresses.
wait_socket() { for _ in $(seq 100); do [[ -S /var/run/wireguard/$1.sock ]] && return; sleep 0.05; done; }
for side in ours theirs; do
  ns=${!side}
  wg_var=wg_$side
  ip netns exec "$ns" wireguard-go -f "${!wg_var}" >"$dir/$side-wg.log" 2>&1 &
  pids+=($!)
  wait_socket "${!wg_var}"
done
ip netns exec "$ours" wg set "$wg_ours" private-key "$dir/ours.key" listen-port 41641 \
  peer "$(cat "$dir/theirs.pub")" endpoint 192.168.78.2:41641 allowed-ips "$theirs_ip/32"
ip netns exec "$theirs" wg set "$wg_theirs" private-key "$dir/theirs.key" listen-port 41641 \
  peer "$(cat "$dir/ours.pub")" endpoint 192.168.78.1:41641 allowed-ips "$ours_ip/32"
ip -n "$ours" addr add "$ours_ip/16" dev "$wg_ours" && ip -n "$ours" link set "$wg_ours" mtu 1420 up
ip -n "$theirs" addr add "$theirs_ip/16" dev "$wg_theirs" && ip -n "$theirs" link set "$wg_theirs" mtu 1420 up
ip netns exec "$theirs" iperf3 -s -B "$theirs_ip" >"$dir/iperf-server2.log" 2>&1 &
pids+=($!)
for _ in $(seq 40); do ip netns exec "$ours" ping -c 1 -W 1 "$theirs_ip" >/dev/null && break; done
wg_forward=$(measure "wireguard-go -> wireguard-go" "")
wg_reverse=$(measure "wireguard-go <- wireguard-go" "-R")

awk "BEGIN { printf \"ratio node/wireguard-go: forward %.2f, reverse %.2f\n\", $node_forward / $wg_forward, $node_reverse / $wg_reverse }"
