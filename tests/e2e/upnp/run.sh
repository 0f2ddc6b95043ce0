#!/usr/bin/env bash
# Runs the UPnP router test binary in the computer's namespace against a real miniupnpd in a
# router namespace, whose WAN side leads to a third, outside namespace (the phone's). None is
# bridged to the host: the search, the router's answers and the phone's connection stay in
# these namespaces. All three are deleted on every way out, after miniupnpd is stopped.
# Exits 77 (skipped) without root, `ip netns`, miniupnpd or nft.
# Then the service suite's outside-phone test runs in the outside namespace against
# quillmere-serve in the computer's.
# Usage: run.sh <test binary> <quillmere-serve>
set -uo pipefail
test_bin=$1
serve=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)

. "$here/../namespaces.sh"

for tool in miniupnpd nft; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
router=
outside=
cleanup_more() {
  if [ -n "$router" ]; then kill "$router" 2>/dev/null; wait "$router" 2>/dev/null; fi
  if [ -n "$outside" ]; then ip netns del "$outside" 2>/dev/null; fi
  rm -rf "$work"
}

# $pc: the computer (10.77.0.2, and 10.77.0.3 as a second client of the router, whose
# mappings the router lets 10.77.0.2 ask for: secure mode is off); $peer: the router (LAN 10.77.0.1, WAN 80.77.0.1 on upw0);
# $outside: the phone outside the home (80.77.0.2). miniupnpd refuses reserved and
# documentation addresses on its WAN side, so the WAN pair uses an ordinary public range,
# which exists only between these two namespaces.
make_namespaces upq
set -e
outside=upq-out-$$
ip netns add "$outside"
ip -n "$outside" link set lo up
ip -n "$peer" link add upw0 type veth peer name upw1
ip -n "$peer" link set upw1 netns "$outside"
ip -n "$pc" addr add 10.77.0.2/24 dev "$pc_link"
ip -n "$pc" addr add 10.77.0.3/24 dev "$pc_link"
ip -n "$pc" route add default via 10.77.0.1
ip -n "$peer" addr add 10.77.0.1/24 dev "$peer_link"
ip -n "$peer" addr add 80.77.0.1/24 dev upw0
ip -n "$peer" link set upw0 up
ip -n "$outside" addr add 80.77.0.2/24 dev upw1
ip -n "$outside" link set upw1 up
ip netns exec "$peer" sysctl -q -w net.ipv4.ip_forward=1

cat >"$work/nft.conf" <<'NFT'
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
NFT
ip netns exec "$peer" nft -f "$work/nft.conf"

cat >"$work/miniupnpd.conf" <<CONF
ext_ifname=upw0
listening_ip=$peer_link
http_port=5000
enable_natpmp=no
enable_upnp=yes
secure_mode=no
lease_file=$work/leases
uuid=3d6c2a1e-6b0e-4c53-9f59-0d3f8a2b7c41
upnp_table_name=filter
upnp_nat_table_name=filter
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 10.77.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
ip netns exec "$peer" miniupnpd -f "$work/miniupnpd.conf" -d -P "$work/miniupnpd.pid" >"$work/miniupnpd.log" 2>&1 &
router=$!
for _ in $(seq 100); do
  ip netns exec "$peer" bash -c 'exec 3<>/dev/tcp/10.77.0.1/5000' 2>/dev/null && break
  sleep 0.05
done

export QM_UPNP_OUTSIDE_NETNS=/run/netns/$outside QM_UPNP_LEASES=$work/leases
status=0
ip netns exec "$pc" "$test_bin" || status=$?
if [ "$status" = 0 ]; then
  (cd "$here/../service" &&
    QM_SERVE=$serve QM_PC_NS=$pc QM_PC_ADDR=10.77.0.2 QM_PUBLIC_PC_ADDR=10.77.0.2 \
    QM_PUBLIC_PHONE_ADDR=80.77.0.2 QM_PHONE_PREFIX=80.77.0. QM_ROUTER_WAN=80.77.0.1 \
    ip netns exec "$outside" /usr/bin/python3 -m pytest -q -p no:cacheprovider test_direct.py) || status=$?
fi
if [ "$status" != 0 ]; then echo "--- miniupnpd log"; tail -n 40 "$work/miniupnpd.log"; fi
exit "$status"
