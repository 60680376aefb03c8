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
source tools/netns_pair.sh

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

trap netns_pair_cleanup EXIT
netns_pair_up lvsb0 lvsb1 192.168.79 net.ipv6.conf.all.disable_ipv6=1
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
nodes_up 192.168.79
json=$(ip netns exec "$ours" iperf3 -c "$theirs_ip" -n "$bytes" -J)
kernel_bits=$(grep -A8 '"sum_received"' <<< "$json" |
  awk -F: '/"bits_per_second"/ { gsub(/[ \t,]/, "", $2); print $2; exit }')
printf '%-48s %8.3f Gbit/s\n' "kernel TCP over the nodes' TUN path" \
  "$(awk "BEGIN { print $kernel_bits / 1e9 }")"
awk "BEGIN { printf \"ratio overlay stream / kernel TCP: %.2f\n\", $stream_bits / $kernel_bits }"
