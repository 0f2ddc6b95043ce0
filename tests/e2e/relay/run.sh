#!/usr/bin/env bash
# Runs the relay end-to-end suite inside a network namespace of its own with only loopback in
# it: quillmere-serve, the test relay (Python websockets over TLS, with a test certificate
# authority that quillmere-serve is told to trust) and the phone all talk over 127.0.0.1.
# Exits 77 (skipped) without root or without `ip netns`.
# Usage: run.sh <quillmere-serve> [pytest arguments]
set -uo pipefail
serve=$(realpath "$1")
shift
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root for network namespaces"; exit 77; fi
if ! ip netns list >/dev/null 2>&1; then echo "skipped: ip netns is not available"; exit 77; fi
ns=qrl-$$
if ! ip netns add "$ns"; then echo "skipped: cannot create a network namespace"; exit 77; fi
trap 'ip netns del "$ns" 2>/dev/null' EXIT
set -e
ip -n "$ns" link set lo up
export QM_SERVE=$serve
cd "$here"
ip netns exec "$ns" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@"
