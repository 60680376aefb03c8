#!/usr/bin/env bash
# Two lumenvaled daemons in two network namespaces joined by a veth pair, each with its own
# folder and hosts file: they reach each other, carry ping between their overlay addresses
# through their TUN devices, show the path in `status`, take an `allow` change within their
# upkeep, sleep while idle, forget a removed device, and stop on SIGTERM with "stopped" and the
# hosts block gone. Needs root.
#   two_daemons.sh <lumenvaled>
set -euo pipefail
daemon=$(realpath "$1")
source "$(dirname "${BASH_SOURCE[0]}")/netns_pair.sh"
fail() { echo "FAIL: $*" >&2; for s in a b; do echo "--- $s log" >&2; cat "$dir/$s.err" >&2 || true; done; exit 1; }

netns_pair d 192.168.97
daemon_pair_folders "$daemon" 192.168.97
printf '127.0.0.1\tlocalhost\n' | tee "$dir/a/hosts" > "$dir/b/hosts"
start_daemon_pair "$daemon" 192.168.97
wait_for "grep -q 'bee.lumenvale' '$dir/a/hosts'"
ip_b=$(overlay_ip b)
ip netns exec "$a" ping -c 3 -W 2 "$ip_b" > /dev/null || fail "no ping through the tunnel"
wait_for "'$daemon' status --dir '$dir/a' | grep -q 'bee.lumenvale .* $ip_b *connected'"
# Only tcp:22 from "ay" on b: ping from a no longer arrives once b reloaded.
"$daemon" allow --dir "$dir/b" ay tcp:22 | grep -q 'may reach only tcp:22' || fail "allow"
wait_for "grep -q 'reloaded 1 paired devices' '$dir/b.err'"
wait_for "! ip netns exec '$a' ping -c 1 -W 1 '$ip_b' > /dev/null"
"$daemon" allow --dir "$dir/b" ay all > /dev/null
wait_for "ip netns exec '$a' ping -c 1 -W 1 '$ip_b' > /dev/null"
# An idle daemon sleeps until its next timer or packet: count the wake-ups (context switches of
# all its threads) over 4 s. A loop that polled every 1 to 5 ms would make 800 or more.
switches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/{n+=$2} END{print n}'; }
before=$(switches "${pids[1]}"); sleep 4; after=$(switches "${pids[1]}")
echo "idle wake-ups in 4 s: $((after - before))"
[ $((after - before)) -lt 200 ] || fail "the idle daemon woke $((after - before)) times in 4 s"
# remove: b forgets a within its upkeep, and a's packets no longer arrive.
"$daemon" remove --dir "$dir/b" ay > /dev/null || fail "remove"
wait_for "grep -q 'reloaded 0 paired devices' '$dir/b.err'"
wait_for "! grep -q 'ay.lumenvale' '$dir/b/hosts'"
ip netns exec "$a" ping -c 2 -W 1 "$ip_b" > /dev/null && fail "b still answers a after remove"
kill -TERM "${pids[0]}"; wait "${pids[0]}" || fail "daemon a did not end with status 0"
grep -q 'lumenvaled: stopped' "$dir/a.err" || fail "no stopped line"
grep -q 'Lumenvale names' "$dir/a/hosts" && fail "the hosts block stayed"
grep -q localhost "$dir/a/hosts" || fail "the hosts file lost its own line"
echo "two daemons: ok"
