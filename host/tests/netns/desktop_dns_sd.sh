#!/usr/bin/env bash
# PC-B advertises itself for desktop sharing with DNS-SD; PC-A finds it, and no longer once it
# stopped; each leaves out its own name. Needs root.
#   desktop_dns_sd.sh <lumenvale-desktop-peer>
set -euo pipefail
peer=$(realpath "$1")
source "$(dirname "$0")/two_pcs.sh"

start_pc b "$peer" advertise PC-B 47021 > "$dir/advertise-b.log" 2>&1 &
pids+=($!); advertiser=$!
start_pc a "$peer" advertise PC-A 47021 > "$dir/advertise-a.log" 2>&1 &
pids+=($!)
wait_for "grep -q advertising '$dir/advertise-b.log'"
# The advertisement as the network sees it: the instance, its host and port.
wait_for "in_pc a avahi-browse -t -r -p _lv-desktop._tcp 2>/dev/null | grep -q '^=;.*;IPv4;PC-B;_lv-desktop._tcp;local;PC-B.local;192.168.$net.2;47021;'"
wait_for "[[ \$(in_pc a '$peer' find PC-A) == PC-B.local ]]"
# Without its own name A sees itself as well; B sees only A.
wait_for "[[ \$(in_pc a '$peer' find | tr '\n' ' ') == 'PC-A.local PC-B.local ' ]]"
wait_for "[[ \$(in_pc b '$peer' find pc-b) == PC-A.local ]]"
kill -TERM "$advertiser"; wait "$advertiser" || fail "the advertiser did not end on SIGTERM"
wait_for "[[ -z \$(in_pc a '$peer' find PC-A) ]]"
echo "desktop DNS-SD: ok"
