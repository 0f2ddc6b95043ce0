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
. "$here/../namespaces.sh"

make_namespaces qsv
set -e
ip -n "$pc" addr add 10.79.0.1/24 dev "$pc_link"
ip -n "$pc" addr add 198.51.100.1/24 dev "$pc_link"
# The phone side: one address per simulated phone or attacker.
for i in $(seq 10 29); do ip -n "$peer" addr add "10.79.0.$i/24" dev "$peer_link"; done
ip -n "$peer" addr add 198.51.100.2/24 dev "$peer_link"

export QM_SERVE=$serve QM_PC_NS=$pc QM_PC_ADDR=10.79.0.1 QM_PUBLIC_PC_ADDR=198.51.100.1 \
  QM_PUBLIC_PHONE_ADDR=198.51.100.2 QM_PHONE_PREFIX=10.79.0.
cd "$here"
# With no file named, pytest collects this folder (the working directory).
ip netns exec "$peer" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@"
