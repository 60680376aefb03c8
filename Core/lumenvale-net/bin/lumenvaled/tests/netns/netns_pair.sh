# Sourced by the daemon's namespace scripts: two network namespaces joined by a veth pair, a
# private folder, and the removal of both and of every process the script started (listed in
# `pids`) when the script ends, however it ends. The script defines `fail`, which `wait_for`
# calls when a command never succeeds.
#   netns_pair <tag> <network>
# makes the namespaces $a and $b ("lv<tag>-a-<pid>", "lv<tag>-b-<pid>") with the addresses
# <network>.1/24 and <network>.2/24 on their ends of the pair, their loopback up, and the folder
# $dir ("/tmp/lv<tag>-XXXXXX"); $id is this script's process id.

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
