#!/usr/bin/env bash
# Runs the Wake-on-LAN test binary inside a network namespace of its own, joined by a veth
# pair to a second namespace where a listener on UDP port 9 records what arrives. Nothing is
# sent on the host's own adapters. Both namespaces are deleted on every way out.
# Exits 77 (skipped) without root or without `ip netns`.
# Usage: run.sh <test binary>
set -uo pipefail
test_bin=$1
here=$(cd "$(dirname "$0")" && pwd)

. "$here/../namespaces.sh"

work=$(mktemp -d)
listener=
cleanup_more() {
  if [ -n "$listener" ]; then kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null; fi
  rm -rf "$work"
}

make_namespaces qw
set -e
# Two subnets that qualify, plus a /32 and a link-local address that must be skipped.
ip -n "$pc" addr add 10.77.9.2/24 dev "$pc_link"
ip -n "$pc" addr add 10.77.10.2/24 dev "$pc_link"
ip -n "$pc" addr add 10.77.11.2/32 dev "$pc_link"
ip -n "$pc" addr add 169.254.7.2/16 dev "$pc_link"
ip -n "$peer" addr add 10.77.9.1/24 dev "$peer_link"
ip -n "$peer" addr add 10.77.10.1/24 dev "$peer_link"
mac=$(ip netns exec "$pc" cat /sys/class/net/$pc_link/address)

# Up to 7 datagrams: one more than expected, so an extra send would show.
ip netns exec "$peer" /usr/bin/python3 "$here/receive.py" "$work/ready" 7 3 >"$work/received" &
listener=$!
for _ in $(seq 100); do [ -e "$work/ready" ] && break; sleep 0.05; done
[ -e "$work/ready" ] || { echo "the listener did not start"; exit 1; }

export QM_WAKE_ADAPTER_MAC=$mac QM_WAKE_RECEIVED=$work/received
ip netns exec "$pc" "$test_bin" --gtest_filter='Sender.*'
wait "$listener"
listener=
"$test_bin" --gtest_filter='Listener.*'
