#!/usr/bin/env bash
# Three lumenvaled daemons: a lighthouse on a public network and two devices, each behind a NAT
# router of its own, that know only the lighthouse's address. The devices find each other through
# the lighthouse and carry ping and iperf3 between their overlay addresses. Behind NATs that keep
# a mapping per source they meet directly; behind NATs that draw a random port for every
# destination no direct path answers and they go through the lighthouse's relay.
#   lighthouse_nat.sh <lumenvaled> keeping|random
set -euo pipefail
daemon=$(realpath "$1")
nat=$2
id=$$
pub=lvl-pub-$id nata=lvl-na-$id natb=lvl-nb-$id lh=lvl-lh-$id ha=lvl-ha-$id hb=lvl-hb-$id
all=("$pub" "$nata" "$natb" "$lh" "$ha" "$hb")
dir=$(mktemp -d /tmp/lvl-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${all[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for s in lh a b; do echo "--- $s log" >&2; cat "$dir/$s.err" >&2 || true; done; exit 1; }
# Waits for a command to succeed, polling; the bound (150 s) is only against a hang.
wait_for() { for _ in $(seq 1500); do if eval "$1"; then return 0; fi; sleep 0.1; done; fail "never: $1"; }

for ns in "${all[@]}"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
ip -n "$nata" link add wan type veth peer name pa netns "$pub"
ip -n "$natb" link add wan type veth peer name pb netns "$pub"
ip -n "$lh" link add eth0 type veth peer name pl netns "$pub"
ip -n "$ha" link add eth0 type veth peer name lan netns "$nata"
ip -n "$hb" link add eth0 type veth peer name lan netns "$natb"
while read -r ns dev ip; do
  ip -n "$ns" addr add "$ip" dev "$dev"; ip -n "$ns" link set "$dev" up
done <<END
$pub pa 198.51.100.1/24
$pub pb 203.0.113.1/24
$pub pl 192.0.2.1/24
$nata wan 198.51.100.2/24
$nata lan 192.168.1.1/24
$natb wan 203.0.113.2/24
$natb lan 192.168.2.1/24
$lh eth0 192.0.2.2/24
$ha eth0 192.168.1.2/24
$hb eth0 192.168.2.2/24
END
ip -n "$nata" route add default via 198.51.100.1
ip -n "$natb" route add default via 203.0.113.1
ip -n "$lh" route add default via 192.0.2.1
ip -n "$ha" route add default via 192.168.1.1
ip -n "$hb" route add default via 192.168.2.1
for ns in "$pub" "$nata" "$natb"; do ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1; done
masquerade=masquerade
[ "$nat" = random ] && masquerade="masquerade fully-random"
for ns in "$nata" "$natb"; do
  ip netns exec "$ns" nft -f - <<END
table ip nat {
  chain post { type nat hook postrouting priority 100; oifname "wan" $masquerade; }
}
table ip filter {
  chain in { type filter hook input priority 0; iifname "wan" meta l4proto udp drop; }
}
END
done

declare -A pub_of
for s in lh a b; do
  mkdir -m 700 "$dir/$s"
  keys=$("$daemon" --generate-key)
  (umask 077; awk '/private/{printf "%s",$2}' <<<"$keys" > "$dir/$s/key")
  pub_of[$s]=$(awk '/public/{print $2}' <<<"$keys")
  printf '127.0.0.1\tlocalhost\n' > "$dir/$s/hosts"
done
printf '{"lighthouse":true,"peers":[{"name":"ay","public_key":"%s"},{"name":"bee","public_key":"%s"}]}' \
  "${pub_of[a]}" "${pub_of[b]}" > "$dir/lh/peers.json"
printf '{"peers":[{"name":"lh","public_key":"%s","lighthouse":true,"endpoint":"192.0.2.2:47200"},{"name":"bee","public_key":"%s"}]}' \
  "${pub_of[lh]}" "${pub_of[b]}" > "$dir/a/peers.json"
printf '{"peers":[{"name":"lh","public_key":"%s","lighthouse":true,"endpoint":"192.0.2.2:47200"},{"name":"ay","public_key":"%s"}]}' \
  "${pub_of[lh]}" "${pub_of[a]}" > "$dir/b/peers.json"
declare -A ns_of=([lh]=$lh [a]=$ha [b]=$hb)
for s in lh a b; do
  ip netns exec "${ns_of[$s]}" "$daemon" --dir "$dir/$s" --hosts "$dir/$s/hosts" > "$dir/$s.out" 2> "$dir/$s.err" &
  pids+=($!)
done
wait_for "grep -q 'interface Lumenvale up' '$dir/b.err'"
ip_b=$(grep -o 'overlay 10\.77\.[0-9]*\.[0-9]*' "$dir/b.err" | head -1 | cut -d' ' -f2)
# Traffic makes the node look for a path; the first pings may be lost while it does.
wait_for "ip netns exec '$ha' ping -c 1 -W 1 '$ip_b' > /dev/null"
if [ "$nat" = random ]; then
  # Each side gives up on the direct path on its own schedule: the first to do so shows it.
  wait_for "grep -q 'bee (.*): no direct path answered in time; through the relay' '$dir/a.err' ||
            grep -q 'ay (.*): no direct path answered in time; through the relay' '$dir/b.err'"
  ip_a=$(grep -o 'overlay 10\.77\.[0-9]*\.[0-9]*' "$dir/a.err" | head -1 | cut -d' ' -f2)
  wait_for "'$daemon' status --dir '$dir/a' | grep -q 'bee.lumenvale .* $ip_b *connected through a relay' ||
            '$daemon' status --dir '$dir/b' | grep -q 'ay.lumenvale .* $ip_a *connected through a relay'"
  grep -q 'direct to' <(grep -E 'bee \(|ay \(' "$dir/a.err" "$dir/b.err") && fail "a direct path through port-randomising NATs"
else
  wait_for "grep -q 'bee (.*): direct to 203.0.113.2:' '$dir/a.err'"
  wait_for "'$daemon' status --dir '$dir/a' | grep -q 'bee.lumenvale .* $ip_b *connected\$'"
fi
ip netns exec "$ha" ping -c 3 -W 2 "$ip_b" > /dev/null || fail "no ping through the tunnel"
ip netns exec "$hb" iperf3 -s -1 -B "$ip_b" > "$dir/iperf-server.out" 2>&1 &
pids+=($!)
wait_for "ip netns exec '$hb' ss -ltn | grep -q '$ip_b:5201'"
ip netns exec "$ha" iperf3 -c "$ip_b" -t 2 > "$dir/iperf.out" 2>&1 || { cat "$dir/iperf.out" >&2; fail "iperf3"; }
grep receiver "$dir/iperf.out"
echo "lighthouse and $nat NATs: ok"
