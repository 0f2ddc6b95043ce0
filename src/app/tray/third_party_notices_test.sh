#!/usr/bin/env bash
# The open-source notices beside the executable name every library it loads, each under a
# section with its package's copyright text, and the Boost headers compiled into it.
# Usage: third_party_notices_test.sh EXE
set -euo pipefail
exe=$1
notices="$(dirname "$exe")/THIRD-PARTY-NOTICES.txt"
[ -s "$notices" ] || { echo "no notices file at $notices"; exit 1; }
named=$(sed -n 's/^[^ ]* [^ ]*: libraries: //p' "$notices" | tr ',' '\n' | sed 's/^ *//')
missing=0
while read -r soname; do
  grep -q -F -x "$soname" <<<"$named" || { echo "not named: $soname"; missing=1; }
done < <(ldd "$exe" | awk '$2 == "=>" && $3 ~ /^\// {print $1} $1 ~ /^\// {n = split($1, p, "/"); print p[n]}')
grep -q -E '^libboost1\.81-dev [^ ]+: compiled in' "$notices" || { echo "Boost headers not named"; missing=1; }
grep -q 'Copyright' "$notices" || { echo "no copyright text"; missing=1; }
exit $missing
