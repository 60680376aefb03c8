#!/usr/bin/env bash
# A lumenvaled daemon and Debian's wireguard-go, each in a network namespace of its own on one
# link: the daemon knows wireguard-go's key and address as a paired device, wireguard-go knows the
# daemon's as its peer, and ping and iperf3 cross between the daemon's TUN device and
# wireguard-go's in both directions, so the daemon's datagrams are plain WireGuard. Needs root.
#   wireguard_go.sh <lumenvaled>
set -euo pipefail
daemon=$(realpath "$1")
source "$(dirname "${BASH_SOURCE[0]}")/netns_pair.sh"
fail() { echo "FAIL: $*" >&2; cat "$dir/a.err" "$dir/wg.log" >&2 || true; exit 1; }
# Key conversions between the daemon's hexadecimal and wg's base64, and the overlay address rule.
hex_of() { python3 -c 'import base64,sys; print(base64.b64decode(sys.argv[1]).hex())' "$1"; }
b64_of() { python3 -c 'import base64,sys; print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())' "$1"; }
overlay_of() { python3 -c 'import sys; k=bytes.fromhex(sys.argv[1]); print(f"10.77.{k[0]}.{k[1] % 254 + 1}")' "$1"; }

netns_pair w 192.168.96
wgif=lvwg$((id % 100000))

mkdir -m 700 "$dir/a"
keys=$("$daemon" --generate-key)
(umask 077; awk '/private/{printf "%s",$2}' <<<"$keys" > "$dir/a/key")
ours_hex=$(awk '/public/{print $2}' <<<"$keys")
(umask 077; wg genkey > "$dir/wg.key")
theirs_hex=$(hex_of "$(wg pubkey < "$dir/wg.key")")
ours_ip=$(overlay_of "$ours_hex"); theirs_ip=$(overlay_of "$theirs_hex")
printf '{"peers":[{"name":"wg","public_key":"%s","endpoint":"192.168.96.2:51820"}]}' "$theirs_hex" > "$dir/a/peers.json"

ip netns exec "$b" wireguard-go -f "$wgif" > "$dir/wg.log" 2>&1 &
pids+=($!)
wait_for "ip -n '$b' link show '$wgif' > /dev/null 2>&1 && ip netns exec '$b' wg show '$wgif' > /dev/null 2>&1"
ip netns exec "$b" wg set "$wgif" private-key "$dir/wg.key" listen-port 51820 \
  peer "$(b64_of "$ours_hex")" endpoint 192.168.96.1:47200 allowed-ips "$ours_ip/32"
ip -n "$b" addr add "$theirs_ip/16" dev "$wgif"; ip -n "$b" link set "$wgif" mtu 1280 up

ip netns exec "$a" "$daemon" --dir "$dir/a" --hosts "$dir/a/hosts" > "$dir/a.out" 2> "$dir/a.err" &
pids+=($!)
wait_for "grep -q 'interface Lumenvale up' '$dir/a.err'"
wait_for "ip netns exec '$a' ping -c 1 -W 1 '$theirs_ip' > /dev/null"
ip netns exec "$a" ping -c 3 -W 2 "$theirs_ip" > /dev/null || fail "daemon to wireguard-go"
ip netns exec "$b" ping -c 3 -W 2 "$ours_ip" > /dev/null || fail "wireguard-go to the daemon"
ip netns exec "$b" wg show "$wgif" latest-handshakes | awk '{exit !($2 > 0)}' || fail "no handshake"
ip netns exec "$b" iperf3 -s -1 -B "$theirs_ip" > /dev/null 2>&1 &
pids+=($!)
wait_for "ip netns exec '$b' ss -ltn | grep -q '$theirs_ip:5201'"
ip netns exec "$a" iperf3 -c "$theirs_ip" -t 2 > "$dir/iperf.out" 2>&1 || { cat "$dir/iperf.out" >&2; fail "iperf3"; }
grep receiver "$dir/iperf.out"
ip netns exec "$a" iperf3 -s -1 -B "$ours_ip" > /dev/null 2>&1 &
pids+=($!)
wait_for "ip netns exec '$a' ss -ltn | grep -q '$ours_ip:5201'"
ip netns exec "$b" iperf3 -c "$ours_ip" -t 2 > "$dir/iperf2.out" 2>&1 || { cat "$dir/iperf2.out" >&2; fail "iperf3 back"; }
grep receiver "$dir/iperf2.out"
echo "daemon and wireguard-go: ok"
