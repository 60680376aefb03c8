#!/usr/bin/env bash
# Two lumenvaled daemons in two network namespaces joined by a veth pair carry bulk traffic
# through their TUN devices, which hand over and take large segments: a TCP transfer each way
# whose SHA-256 must match, and UDP sent with segmentation offload (segments of 1111 bytes and a
# last one of 3) whose every datagram must arrive intact. The kernels' TCP and UDP on both ends
# check every checksum they are given; their checksum-error counters must stay at 0. Needs root.
#   bulk_transfer.sh <lumenvaled>
set -euo pipefail
daemon=$(realpath "$1")
source "$(dirname "${BASH_SOURCE[0]}")/netns_pair.sh"
fail() { echo "FAIL: $*" >&2; for s in a b; do echo "--- $s log" >&2; cat "$dir/$s.err" >&2 || true; done; exit 1; }
python=/usr/bin/python3

netns_pair x 192.168.98
daemon_pair_folders "$daemon" 192.168.98
start_daemon_pair "$daemon" 192.168.98
ip_a=$(overlay_ip a); ip_b=$(overlay_ip b)
wait_for "ip netns exec '$a' ping -c 1 -W 1 '$ip_b' > /dev/null"

head -c $((48 * 1024 * 1024 + 777)) /dev/urandom > "$dir/payload"
want=$(sha256sum < "$dir/payload" | cut -d' ' -f1)

# A TCP receiver that prints the SHA-256 of everything one connection carried, and says when it
# listens.
cat > "$dir/receive.py" <<'EOF'
import hashlib, socket, sys
server = socket.create_server((sys.argv[1], int(sys.argv[2])))
open(sys.argv[3], "w").close()
connection, _ = server.accept()
digest = hashlib.sha256()
while chunk := connection.recv(1 << 20):
    digest.update(chunk)
print(digest.hexdigest())
EOF
cat > "$dir/send.py" <<'EOF'
import socket, sys
with socket.create_connection((sys.argv[1], int(sys.argv[2]))) as connection, open(sys.argv[3], "rb") as source:
    connection.sendfile(source)
EOF
transfer() {  # from, to, to's address, port
  local from_ns=${!1} to_ns=${!2} ready="$dir/ready-$4"
  timeout 120 ip netns exec "$to_ns" $python "$dir/receive.py" "$3" "$4" "$ready" > "$dir/got-$4" &
  local receiver=$!
  pids+=($receiver)
  wait_for "[ -e '$ready' ]"
  timeout 120 ip netns exec "$from_ns" $python "$dir/send.py" "$3" "$4" "$dir/payload" || fail "send $1 -> $2"
  wait "$receiver" || fail "receive $1 -> $2"
  [ "$(cat "$dir/got-$4")" = "$want" ] || fail "TCP $1 -> $2: SHA-256 $(cat "$dir/got-$4"), want $want"
  echo "TCP $1 -> $2: 48 MiB intact"
}
transfer a b "$ip_b" 5301
transfer b a "$ip_a" 5302

# UDP with segmentation offload: each send of 11111 bytes leaves as ten datagrams of 1111 bytes
# and one of 3; each datagram's bytes are a pattern of its send and place, so any change shows.
cat > "$dir/udp_receive.py" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind((sys.argv[1], int(sys.argv[2])))
open(sys.argv[3], "w").close()
good = bad = 0
sizes = set()
while True:
    data = s.recv(65535)
    if data == b"end":
        break
    send, place = data[0], data[-1]
    pattern = bytes((send * 31 + place * 7 + i) % 251 for i in range(len(data)))
    if len(data) in (1111, 3) and data[1:-1] == pattern[1:-1]:
        good += 1
        sizes.add(len(data))
    else:
        bad += 1
print(good, bad, len(sizes))
EOF
cat > "$dir/udp_send.py" <<'EOF'
import socket, sys
UDP_SEGMENT = 103
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_UDP, UDP_SEGMENT, 1111)
s.connect((sys.argv[1], int(sys.argv[2])))
def datagram(send, place, size):
    pattern = bytes((send * 31 + place * 7 + i) % 251 for i in range(size))
    return bytes([send]) + pattern[1:size - 1] + bytes([place])
for send in range(200):
    block = b"".join(datagram(send, place, 1111) for place in range(10)) + datagram(send, 10, 3)
    s.send(block)
s.setsockopt(socket.SOL_UDP, UDP_SEGMENT, 0)
for _ in range(20):
    s.send(b"end")
EOF
timeout 120 ip netns exec "$b" $python "$dir/udp_receive.py" "$ip_b" 5303 "$dir/ready-udp" > "$dir/udp-got" &
receiver=$!
pids+=($receiver)
wait_for "[ -e '$dir/ready-udp' ]"
timeout 120 ip netns exec "$a" $python "$dir/udp_send.py" "$ip_b" 5303 || fail "UDP send"
wait "$receiver" || fail "UDP receive"
read -r good bad sizes < "$dir/udp-got"
echo "UDP: $good of 2200 datagrams intact, $bad damaged"
[ "$bad" -eq 0 ] || fail "$bad UDP datagrams arrived damaged"
[ "$good" -ge 1100 ] && [ "$sizes" -eq 2 ] || fail "too few UDP datagrams arrived ($good, $sizes sizes)"

for s in a b; do
  errors=$(ip netns exec "${!s}" nstat -asz TcpInCsumErrors UdpInCsumErrors Udp6InCsumErrors |
           awk '/CsumErrors/{n+=$2} END{print n+0}')
  [ "$errors" -eq 0 ] || fail "$s's kernel counted $errors checksum errors"
done
echo "bulk transfer: ok"
