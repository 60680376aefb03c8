# Sourced by the daemon's namespace scripts: two network namespaces joined by a veth pair, a
# private folder, and the removal of both and of every process the script started (listed in
# `pids`) when the script ends, however it ends. The script defines `fail`, which `wait_for`
# calls when a command never succeeds.
#   netns_pair <tag> <network>
# makes the namespaces $a and $b ("lv<tag>-a-<pid>", "lv<tag>-b-<pid>") with the addresses
# <network>.1/24 and <network>.2/24 on their ends of the pair, their loopback up, and the folder
# $dir ("/tmp/lv<tag>-XXXXXX"); $id is this script's process id.
#   daemon_pair_folders <lumenvaled> <network>
# makes the folders of two daemons, $dir/a and $dir/b, each with a key of its own and the other
# as its one paired device: "bee" at <network>.2:47200 for a, "ay" at <network>.1:47200 for b.
#   start_daemon_pair <lumenvaled> <network>
# starts those daemons in $a and $b (hosts file $dir/<s>/hosts, output $dir/<s>.out and .err,
# added to `pids` in that order) and waits until a has its direct path to bee.
#   overlay_ip a|b
# that daemon's overlay address, from its log.

netns_pair_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$dir"
}

# Waits (up to about 30 s of polling, as a bound against a hang, not as the event) for a command.
wait_for() { for _ in $(seq 300); do if eval "$1"; then return 0; fi; sleep 0.1; done; fail "never: $1"; }

netns_pair() {
  local tag=$1 network=$2
  id=$$
  a=lv$tag-a-$id b=lv$tag-b-$id
  dir=$(mktemp -d "/tmp/lv$tag-XXXXXX")
  pids=()
  trap netns_pair_cleanup EXIT
  ip netns add "$a"; ip netns add "$b"
  ip link add "lv${tag}a" netns "$a" type veth peer name "lv${tag}b" netns "$b"
  ip -n "$a" addr add "$network.1/24" dev "lv${tag}a"; ip -n "$a" link set "lv${tag}a" up; ip -n "$a" link set lo up
  ip -n "$b" addr add "$network.2/24" dev "lv${tag}b"; ip -n "$b" link set "lv${tag}b" up; ip -n "$b" link set lo up
}

daemon_pair_folders() {
  local daemon=$1 network=$2 keys_a keys_b
  mkdir -m 700 "$dir/a" "$dir/b"
  keys_a=$("$daemon" --generate-key); keys_b=$("$daemon" --generate-key)
  (umask 077; awk '/private/{printf "%s",$2}' <<<"$keys_a" > "$dir/a/key"; awk '/private/{printf "%s",$2}' <<<"$keys_b" > "$dir/b/key")
  printf '{"peers":[{"name":"bee","public_key":"%s","endpoint":"%s.2:47200"}]}' "$(awk '/public/{print $2}' <<<"$keys_b")" "$network" > "$dir/a/peers.json"
  printf '{"peers":[{"name":"ay","public_key":"%s","endpoint":"%s.1:47200"}]}' "$(awk '/public/{print $2}' <<<"$keys_a")" "$network" > "$dir/b/peers.json"
}

start_daemon_pair() {
  local daemon=$1 network=$2 s ns
  for s in a b; do
    ns=${!s}
    ip netns exec "$ns" "$daemon" --dir "$dir/$s" --hosts "$dir/$s/hosts" > "$dir/$s.out" 2> "$dir/$s.err" &
    pids+=($!)
  done
  wait_for "grep -q 'bee (.*): direct to $network.2:47200' '$dir/a.err'"
}

overlay_ip() { grep -o '10\.77\.[0-9]*\.[0-9]*' <<<"$(grep 'overlay' "$dir/$1.err")" | head -1; }
