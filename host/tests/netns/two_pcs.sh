# Two "computers" for desktop-sharing tests, sourced by the scripts beside it: network
# namespaces $ns_a and $ns_b joined by a veth pair (192.168.$net.1 and .2, and their IPv6 link
# addresses), each with its own D-Bus system bus and avahi-daemon named PC-A and PC-B. Every
# process and namespace is taken away on exit, also when the test fails. Needs root.
#   in_pc a|b command...   runs a command on that computer, with its system bus
#   start_pc a|b command... the same in the background, as the process $! names
set -euo pipefail
id=$$
ns_a=lvpc-a-$id ns_b=lvpc-b-$id
net=$(( 100 + id % 100 ))
dir=$(mktemp -d /tmp/lvpc-XXXXXX)
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # Processes a test noted in $dir/pids, each the leader of its own group (or alone).
  if [[ -f $dir/pids ]]; then
    while read -r pid; do
      kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    done < "$dir/pids"
  fi
  for s in a b; do
    [[ -f $dir/bus-$s.pid ]] && kill "$(cat "$dir/bus-$s.pid")" 2>/dev/null || true
  done
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$dir"
  exit $status
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in "$dir"/*.log; do echo "--- $log" >&2; tail -20 "$log" >&2 || true; done
  exit 1
}
# Polls a command (about 30 s at most, a bound against a hang, not the event waited for).
wait_for() { for _ in $(seq 300); do if eval "$1"; then return 0; fi; sleep 0.1; done; fail "never: $1"; }
in_pc() {
  local s=$1; shift
  local ns=ns_$s
  ip netns exec "${!ns}" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus-$s" "$@"
}
# Call as `start_pc ... &`: the background shell becomes the command itself, so that $! is the
# command's own process and a signal sent to it reaches the command.
start_pc() {
  local s=$1; shift
  local ns=ns_$s
  exec ip netns exec "${!ns}" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus-$s" "$@"
}

ip netns add "$ns_a"; ip netns add "$ns_b"
ip link add "lvpa$id" netns "$ns_a" type veth peer name "lvpb$id" netns "$ns_b"
for s in a b; do
  ns=ns_$s; n=1; [[ $s == b ]] && n=2
  ip -n "${!ns}" link set lo up
  ip -n "${!ns}" addr add "192.168.$net.$n/24" dev "lvp$s$id"
  ip -n "${!ns}" link set "lvp$s$id" up
  cat > "$dir/bus-$s.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus-$s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  name=PC-${s^^}
  cat > "$dir/avahi-$s.conf" <<CONF
[server]
host-name=$name
domain-name=local
use-ipv4=yes
use-ipv6=yes
allow-interfaces=lvp$s$id
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
  ip netns exec "${!ns}" dbus-daemon --config-file="$dir/bus-$s.conf" --fork --print-pid \
    > "$dir/bus-$s.pid"
  # The daemon's pid file lives in a folder of this computer's own (a mount of its own).
  in_pc "$s" unshare -m sh -c "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f '$dir/avahi-$s.conf' --no-chroot --no-drop-root --no-rlimits" \
    > "$dir/avahi-$s.log" 2>&1 &
  pids+=($!)
done
for s in a b; do
  wait_for "grep -q 'Server startup complete' '$dir/avahi-$s.log'"
done
