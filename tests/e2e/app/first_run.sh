#!/usr/bin/env bash
# The desktop application's first start on a computer with a private address: run.sh and all it
# starts (desktop, session bus, keyring, notifications, the application and the phone) run inside
# a network namespace of this script's own, with loopback and a veth pair whose one end carries
# $QM_LAN_ADDR. Both ends stay in the namespace, so nothing the application sends leaves it; the
# namespace ends with its last process. test_first_run.py runs there.
# Exits 77 (skipped) without root or network namespaces.
# Usage: first_run.sh <quillmere-pc> <screenshot folder>
set -euo pipefail
app=$(realpath "$1")
shots=$2
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" != 0 ]; then echo "skipped: needs root for a network namespace"; exit 77; fi
if ! unshare --net true 2>/dev/null; then echo "skipped: cannot create a network namespace"; exit 77; fi

export QM_LAN_ADDR=192.168.77.10
# Its desktop takes a display of its own range (see headless_desktop.sh).
export QM_FIRST_DISPLAY=400
exec unshare --net bash -euo pipefail -c '
  here=$1
  ip link set lo up
  ip link add qm0 type veth peer name qm1
  ip addr add "$QM_LAN_ADDR/24" dev qm0
  ip link set qm0 up
  ip link set qm1 up
  exec bash "$here/run.sh" "$2" "$3" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$here/test_first_run.py"
' first-run "$here" "$app" "$shots"
