#!/usr/bin/env bash
# PC-A finds PC-B with DNS-SD, views and then controls PC-B's desktop in the viewer page in
# Chromium, until PC-B's person takes control back (desktop_viewer.py beside this file). Needs
# root.
#   desktop_viewer.sh <lumenvale-desktop-peer> <lumenvale-screen-painter> <lumenvale-x-recorder>
#                     <lumenvale-host> <lumenvale-phone-sim>
set -euo pipefail
peer=$(realpath "$1") painter=$(realpath "$2") recorder=$(realpath "$3")
host=$(realpath "$4") phone=$(realpath "$5")
here=$(dirname "$(realpath "$0")")
source "$here/two_pcs.sh"
export LV_DIR=$dir LV_NS_A=$ns_a LV_NS_B=$ns_b LV_PIDS=$dir/pids
export LV_BUS_A=unix:path=$dir/bus-a LV_BUS_B=unix:path=$dir/bus-b
export LV_PEER=$peer LV_PAINTER=$painter LV_RECORDER=$recorder LV_HOST=$host LV_PHONE=$phone
in_pc a /usr/bin/python3 "$here/desktop_viewer.py" || fail "the viewer did not work"
