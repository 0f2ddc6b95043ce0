#!/usr/bin/env bash
# `cmake --install` of a build folder into a temporary prefix puts there exactly: the executable,
# its desktop entry (valid, naming the executable and an installed icon), the icons in the hicolor
# theme (PNG pictures of their folder's size) and the notices where the about menu looks for them
# from the executable's folder. Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
"$here/check_tree.sh" "$prefix" "$build/src/app/THIRD-PARTY-NOTICES.txt"
