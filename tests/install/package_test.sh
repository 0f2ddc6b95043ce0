#!/usr/bin/env bash
# cpack makes a Debian package of the install: its control fields name the package and the
# version the menu shows; its Depends name the package of every library the executable links
# (dpkg-shlibdeps) and of the programs it starts; its files, all root's and all under /usr, are
# the installed tree that check_tree.sh checks. The package is unpacked into a temporary
# folder, never installed.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The build is done: cpack only installs it into its staging folder.
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "cpack made no single package: ${debs[*]}"; exit 1; }
deb=${debs[0]}
failed=0
fail() { echo "$*"; failed=1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quillmere-pc ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
shown=$(sed -n 's/.*kVersion = "\([0-9.]*\)".*/\1/p' "$here/../../src/app/tray/tray.hpp")
[ "$(field Version)" = "$shown" ] || fail "Version is '$(field Version)', the menu shows '$shown'"
dpkg-deb -I "$deb" >/dev/null || fail "dpkg-deb cannot read the control part"
depends=$(field Depends | tr ',|' '\n\n' | sed 's/^ *//; s/ .*//')
needs() { grep -q -x -F "$1" <<<"$depends" || fail "Depends lacks $1: $(field Depends)"; }
for program in xdg-utils libnotify-bin; do needs "$program"; done
# The package of each library the packaged executable names, found where the loader finds it (as
# loaded or as packaged: /lib is /usr/lib on a merged system).
package_of() {
  local path=$1 candidate
  for candidate in "$path" "$(readlink -f "$path")"; do
    for candidate in "$candidate" "${candidate#/usr}" "/usr$candidate"; do
      dpkg-query -S "$candidate" 2>/dev/null | sed -n '1s/:.*//p' | grep . && return
    done
  done
}
dpkg-deb -x "$deb" "$work/root"
loaded=$(ldd "$work/root/usr/bin/quillmere-pc")
while read -r soname; do
  path=$(awk -v n="$soname" '$1 == n && $2 == "=>" {print $3; exit} $1 ~ "/" n "$" {print $1; exit}' <<<"$loaded")
  package=$([ -n "$path" ] && package_of "$path" || true)
  [ -n "$package" ] || { fail "no package holds $soname"; continue; }
  # Named as the package or as a name it provides (libspdlog1.10 provides libspdlog1.10-fmt9).
  names=$(printf '%s\n' "$package"; dpkg-query -W -f='${Provides}' "$package" | tr ',' '\n' | sed 's/^ *//; s/ .*//')
  grep -q -x -F -f <(grep . <<<"$names") <<<"$depends" || fail "Depends lacks $package (for $soname): $(field Depends)"
done < <(objdump -p "$work/root/usr/bin/quillmere-pc" | awk '$1 == "NEEDED" {print $2}')
grep -q gnome-keyring <<<"$(field Recommends)" || fail "Recommends lacks gnome-keyring: $(field Recommends)"

listing=$(dpkg-deb -c "$deb")
awk '$2 != "root/root" {print}' <<<"$listing" | grep . && fail "entries not owned by root"
awk '{print $NF}' <<<"$listing" | grep -v -E '^\./(usr/.*)?$' && fail "entries outside /usr"
"$here/check_tree.sh" "$work/root/usr" "$build/src/app/THIRD-PARTY-NOTICES.txt" || failed=1
exit $failed
