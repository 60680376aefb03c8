# Sourced by the throughput scripts: a pair of network namespaces joined by a veth pair, a
# WireGuard key pair for the two sides, and the tear-down of it all. The caller sets
#   ours, theirs  the two namespace names
#   dir           a temporary folder for keys and logs
#   pids          the processes to stop at the end (an array)
# and, where it runs wireguard-go, wg_ours and wg_theirs (the interface names, whose control
# sockets are removed at the end).

# Stops the processes in pids and any given as arguments, deletes the namespaces, the
# wireguard-go sockets and the folder.
netns_pair_cleanup() {
  for pid in "${pids[@]}" "$@"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" "$@"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ours" 2>/dev/null || true
  ip netns del "$theirs" 2>/dev/null || true
  if [[ -n ${wg_ours-} ]]; then
    rm -f "/var/run/wireguard/$wg_ours.sock" "/var/run/wireguard/$wg_theirs.sock"
  fi
  rm -rf "$dir"
}

# netns_pair_up VETH_OURS VETH_THEIRS NET SYSCTL...: adds the two namespaces with their
# loopback up and each SYSCTL (name=value) set in both, joins them by a veth pair with
# NET.1/24 on our side and NET.2/24 on theirs, and writes $dir/{ours,theirs}.{key,pub}.
netns_pair_up() {
  local veth_ours=$1 veth_theirs=$2 net=$3 ns setting
  shift 3
  ip netns add "$ours"
  ip netns add "$theirs"
  for ns in "$ours" "$theirs"; do
    for setting in "$@"; do ip netns exec "$ns" sysctl -qw "$setting"; done
    ip -n "$ns" link set lo up
  done
  ip link add "$veth_ours" netns "$ours" type veth peer name "$veth_theirs" netns "$theirs"
  ip -n "$ours" addr add "$net.1/24" dev "$veth_ours" && ip -n "$ours" link set "$veth_ours" up
  ip -n "$theirs" addr add "$net.2/24" dev "$veth_theirs" && ip -n "$theirs" link set "$veth_theirs" up
  (umask 077; wg genkey > "$dir/ours.key"; wg genkey > "$dir/theirs.key")
  wg pubkey < "$dir/ours.key" > "$dir/ours.pub"
  wg pubkey < "$dir/theirs.key" > "$dir/theirs.pub"
}

# The overlay address of a key: 10.77.K0.L with L = K1 + 1, 254 giving 1 and 255 giving 2.
overlay() {
  base64 -d < "$1" | od -An -tu1 -N2 | awk '{ l = $2 + 1; if ($2 == 254) l = 1; if ($2 == 255) l = 2;
                                             printf "10.77.%d.%d\n", $1, l }'
}

# nodes_up NET: a node driver ($driver) on each side between a TUN device lvn0 (the side's overlay
# address, $ours_ip or $theirs_ip, /16) and 0.0.0.0:41641, each with the other as its peer at
# NET.2 or NET.1; an iperf3 server on their overlay address, logging to $dir/iperf-server.log;
# then waits for a ping through. Adds the processes to pids.
nodes_up() {
  local net=$1 side ns ip_var
  for side in ours theirs; do
    ns=${!side}
    ip netns exec "$ns" ip tuntap add dev lvn0 mode tun
    ip_var=${side}_ip
    ip -n "$ns" addr add "${!ip_var}/16" dev lvn0
    ip -n "$ns" link set lvn0 mtu 1420 up
  done
  echo "$(cat "$dir/theirs.pub") endpoint=$net.2:41641" > "$dir/ours.peers"
  echo "$(cat "$dir/ours.pub") endpoint=$net.1:41641" > "$dir/theirs.peers"
  for side in ours theirs; do
    ns=${!side}
    ip netns exec "$ns" "$driver" --tun lvn0 --listen 0.0.0.0:41641 --private-key "$dir/$side.key" \
      --peers "$dir/$side.peers" >"$dir/$side-driver.log" 2>&1 &
    pids+=($!)
  done
  ip netns exec "$theirs" iperf3 -s -B "$theirs_ip" >"$dir/iperf-server.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 40); do ip netns exec "$ours" ping -c 1 -W 1 "$theirs_ip" >/dev/null && break; done
}
