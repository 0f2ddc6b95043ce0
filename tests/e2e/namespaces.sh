# Sourced by the end-to-end scripts that need network namespaces. `make_namespaces PREFIX` checks
# for root and `ip netns` (exit 77, skipped, without them), makes two namespaces, "$pc" and
# "$peer", joined by a veth pair (ends "$pc_link" in $pc and "$peer_link" in $peer, both up, with
# loopback up) and deletes them on every way out, after the script's own `cleanup_more`, if any.

make_namespaces() {
  if [ "$(id -u)" != 0 ]; then echo "skipped: needs root for network namespaces"; exit 77; fi
  if ! ip netns list >/dev/null 2>&1; then echo "skipped: ip netns is not available"; exit 77; fi
  pc=$1-pc-$$
  peer=$1-peer-$$
  pc_link=${1}0
  peer_link=${1}1
  trap delete_namespaces EXIT
  if ! ip netns add "$pc" || ! ip netns add "$peer"; then
    echo "skipped: cannot create network namespaces"; exit 77
  fi
  if ! ip -n "$pc" link add "$pc_link" type veth peer name "$peer_link"; then
    echo "skipped: cannot create a veth pair"; exit 77
  fi
  ip -n "$pc" link set "$peer_link" netns "$peer"
  ip -n "$pc" link set lo up
  ip -n "$peer" link set lo up
  ip -n "$pc" link set "$pc_link" up
  ip -n "$peer" link set "$peer_link" up
}

delete_namespaces() {
  set +e
  if declare -F cleanup_more >/dev/null; then cleanup_more; fi
  ip netns del "$pc" 2>/dev/null
  ip netns del "$peer" 2>/dev/null
  return 0
}
