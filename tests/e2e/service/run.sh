#!/usr/bin/env bash
# Runs the service end-to-end suite: quillmere-serve inside one network namespace, the phone (a
# Python client) inside a second, joined by a veth pair with private addresses, plus one pair of
# public (documentation) addresses for the outside-connection rules. Nothing is sent on the
# host's own adapters. Both namespaces are deleted on every way out.
# Exits 77 (skipped) without root or without `ip netns`.
# Usage: run.sh <quillmere-serve> [pytest arguments]
set -uo pipefail
serve=$(realpath "$1")
shift
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" != 0 ]; then echo "skipped: needs root for network namespaces"; exit 77; fi
if ! ip netns list >/dev/null 2>&1; then echo "skipped: ip netns is not available"; exit 77; fi

pc=qsv-pc-$$
phone=qsv-ph-$$
cleanup() {
  set +e
  ip netns del "$pc" 2>/dev/null
  ip netns del "$phone" 2>/dev/null
  return 0
}
trap cleanup EXIT

if ! ip netns add "$pc" || ! ip netns add "$phone"; then
  echo "skipped: cannot create network namespaces"; exit 77
fi
if ! ip -n "$pc" link add qs0 type veth peer name qs1; then
  echo "skipped: cannot create a veth pair"; exit 77
fi
set -e
ip -n "$pc" link set qs1 netns "$phone"
ip -n "$pc" link set lo up
ip -n "$phone" link set lo up
ip -n "$pc" addr add 10.79.0.1/24 dev qs0
ip -n "$pc" addr add 198.51.100.1/24 dev qs0
# The phone side: one address per simulated phone or attacker.
for i in $(seq 10 29); do ip -n "$phone" addr add "10.79.0.$i/24" dev qs1; done
ip -n "$phone" addr add 198.51.100.2/24 dev qs1
ip -n "$pc" link set qs0 up
ip -n "$phone" link set qs1 up

export QM_SERVE=$serve QM_PC_NS=$pc QM_PC_ADDR=10.79.0.1 QM_PUBLIC_PC_ADDR=198.51.100.1 \
  QM_PUBLIC_PHONE_ADDR=198.51.100.2 QM_PHONE_PREFIX=10.79.0.
cd "$here"
ip netns exec "$phone" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@" .
