#!/usr/bin/env bash
# Throughput of an overlay TCP stream between two nodes (each embedded through
# liblumenvale-node.so by lumenvale-node-stream) beside the kernel's TCP carried by the same two
# nodes' TUN path (lumenvale-node-driver on each side, iperf3 through the TUN devices), on the
# same pair of network namespaces joined by a veth pair, same keys, in one run. Needs root.
# Prints one line per case and the ratio.
#   tools/node_stream_bench.sh [megabytes per run, default 512] [build folder, default build/release]
# Build first: cmake --preset release && cmake --build --preset release -j3 \
#                --target lumenvale-node-stream lumenvale-node-driver
set -euo pipefail
cd "$(dirname "$0")/.."

megabytes=${1:-512}
build=${2:-build/release}
stream_tool=$(realpath "$build/tools/lumenvale-node-stream")
driver=$(realpath "$build/tools/lumenvale-node-driver")
[[ -x $stream_tool && -x $driver ]] || { echo "build the tools in $build first" >&2; exit 1; }
bytes=$((megabytes * 1024 * 1024))

id=$$
ours=lvsb-ours-$id
theirs=lvsb-theirs-$id
dir=$(mktemp -d /tmp/lvsb-XXXXXX)
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ours" 2>/dev/null || true
  ip netns del "$theirs" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

ip netns add "$ours"
ip netns add "$theirs"
for ns in "$ours" "$theirs"; do
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  ip -n "$ns" link set lo up
done
ip link add lvsb0 netns "$ours" type veth peer name lvsb1 netns "$theirs"
ip -n "$ours" addr add 192.168.79.1/24 dev lvsb0 && ip -n "$ours" link set lvsb0 up
ip -n "$theirs" addr add 192.168.79.2/24 dev lvsb1 && ip -n "$theirs" link set lvsb1 up
(umask 077; wg genkey > "$dir/ours.key"; wg genkey > "$dir/theirs.key")
wg pubkey < "$dir/ours.key" > "$dir/ours.pub"
wg pubkey < "$dir/theirs.key" > "$dir/theirs.pub"
overlay() {
  base64 -d < "$1" | od -An -tu1 -N2 | awk '{ l = $2 + 1; if ($2 == 254) l = 1; if ($2 == 255) l = 2;
                                             printf "10.77.%d.%d\n", $1, l }'
}
theirs_ip=$(overlay "$dir/theirs.pub")
ours_ip=$(overlay "$dir/ours.pub")

# Case 1: an overlay stream, node to node, each embedded through the library.
ip netns exec "$theirs" "$stream_tool" --key "$dir/theirs.key" --listen 192.168.79.2:41641 \
  --peer "$(cat "$dir/ours.pub")" --endpoint 192.168.79.1:41641 --accept 5201 \
  --receive "$bytes" > "$dir/receiver.out" 2>&1 &
receiver=$!
pids+=($receiver)
ip netns exec "$ours" "$stream_tool" --key "$dir/ours.key" --listen 192.168.79.1:41641 \
  --peer "$(cat "$dir/theirs.pub")" --endpoint 192.168.79.2:41641 --connect 5201 \
  --send "$bytes" > "$dir/sender.out" 2>&1
wait "$receiver"
seconds=$(awk '/^seconds/ { print $2 }' "$dir/sender.out")
sent=$(awk '/^sent/ { print $3 }' "$dir/sender.out")
received=$(awk '/^received/ { print $3 }' "$dir/receiver.out")
[[ $sent == "$received" ]] || { echo "the stream's digests differ" >&2; exit 1; }
stream_bits=$(awk "BEGIN { print $bytes * 8 / $seconds }")
printf '%-48s %8.3f Gbit/s (%s MB in %s s)\n' "overlay stream, node -> node" \
  "$(awk "BEGIN { print $stream_bits / 1e9 }")" "$megabytes" "$seconds"
pids=()

# Case 2: the kernel's TCP through the same nodes' TUN path (node drivers, same keys and ports).
for side in ours theirs; do
  ns=${!side}
  ip_var=${side}_ip
  ip netns exec "$ns" ip tuntap add dev lvn0 mode tun
  ip -n "$ns" addr add "${!ip_var}/16" dev lvn0
  ip -n "$ns" link set lvn0 mtu 1420 up
done
echo "$(cat "$dir/theirs.pub") endpoint=192.168.79.2:41641" > "$dir/ours.peers"
echo "$(cat "$dir/ours.pub") endpoint=192.168.79.1:41641" > "$dir/theirs.peers"
for side in ours theirs; do
  ns=${!side}
  ip netns exec "$ns" "$driver" --tun lvn0 --listen 0.0.0.0:41641 --private-key "$dir/$side.key" \
    --peers "$dir/$side.peers" > "$dir/$side-driver.log" 2>&1 &
  pids+=($!)
done
ip netns exec "$theirs" iperf3 -s -B "$theirs_ip" > "$dir/iperf-server.log" 2>&1 &
pids+=($!)
for _ in $(seq 40); do ip netns exec "$ours" ping -c 1 -W 1 "$theirs_ip" > /dev/null && break; done
json=$(ip netns exec "$ours" iperf3 -c "$theirs_ip" -n "$bytes" -J)
kernel_bits=$(grep -A8 '"sum_received"' <<< "$json" |
  awk -F: '/"bits_per_second"/ { gsub(/[ \t,]/, "", $2); print $2; exit }')
printf '%-48s %8.3f Gbit/s\n' "kernel TCP over the nodes' TUN path" \
  "$(awk "BEGIN { print $kernel_bits / 1e9 }")"
awk "BEGIN { printf \"ratio overlay stream / kernel TCP: %.2f\n\", $stream_bits / $kernel_bits }"
