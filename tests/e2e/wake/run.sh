#!/usr/bin/env bash
# Runs the Wake-on-LAN test binary inside a network namespace of its own, joined by a veth
# pair to a second namespace where a listener on UDP port 9 records what arrives. Nothing is
# sent on the host's own adapters. Both namespaces are deleted on every way out.
# Exits 77 (skipped) without root or without `ip netns`.
# Usage: run.sh <test binary>
set -uo pipefail
test_bin=$1
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" != 0 ]; then echo "skipped: needs root for network namespaces"; exit 77; fi
if ! ip netns list >/dev/null 2>&1; then echo "skipped: ip netns is not available"; exit 77; fi

pc=qwol-pc-$$
peer=qwol-peer-$$
work=$(mktemp -d)
listener=
cleanup() {
  set +e
  if [ -n "$listener" ]; then kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null; fi
  ip netns del "$pc" 2>/dev/null
  ip netns del "$peer" 2>/dev/null
  rm -rf "$work"
  return 0
}
trap cleanup EXIT

if ! ip netns add "$pc" || ! ip netns add "$peer"; then
  echo "skipped: cannot create network namespaces"; exit 77
fi
if ! ip -n "$pc" link add qw0 type veth peer name qw1; then
  echo "skipped: cannot create a veth pair"; exit 77
fi
set -e
ip -n "$pc" link set qw1 netns "$peer"
ip -n "$pc" link set lo up
ip -n "$peer" link set lo up
# Two subnets that qualify, plus a /32 and a link-local address that must be skipped.
ip -n "$pc" addr add 10.77.9.2/24 dev qw0
ip -n "$pc" addr add 10.77.10.2/24 dev qw0
ip -n "$pc" addr add 10.77.11.2/32 dev qw0
ip -n "$pc" addr add 169.254.7.2/16 dev qw0
ip -n "$peer" addr add 10.77.9.1/24 dev qw1
ip -n "$peer" addr add 10.77.10.1/24 dev qw1
ip -n "$pc" link set qw0 up
ip -n "$peer" link set qw1 up
mac=$(ip netns exec "$pc" cat /sys/class/net/qw0/address)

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
