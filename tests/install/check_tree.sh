#!/usr/bin/env bash
# Checks an installed tree under PREFIX (a `cmake --install` prefix, or the /usr of an unpacked
# package): its files are exactly the application's, each as the desktop expects it.
# Usage: check_tree.sh PREFIX NOTICES (NOTICES: the build's notices file, which must be the same)
set -uo pipefail
prefix=$1
notices=$2
failed=0
fail() { echo "$*"; failed=1; }

sizes=(16 24 32 48 64 256)
expected=(bin/quillmere-pc share/applications/app.quillmere.pc.desktop share/doc/quillmere-pc/THIRD-PARTY-NOTICES.txt)
for size in "${sizes[@]}"; do
  expected+=("share/icons/hicolor/${size}x${size}/apps/app.quillmere.pc.png"
             "share/icons/hicolor/${size}x${size}/status/app.quillmere.pc-connected.png"
             "share/icons/hicolor/${size}x${size}/status/app.quillmere.pc-viewing.png")
done
diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) ||
  fail "the installed files differ from the application's (< missing, > not expected)"

exe=$prefix/bin/quillmere-pc
[ -x "$exe" ] || fail "no executable at $exe"
if [ -x "$exe" ]; then
  ! ldd "$exe" | grep -q 'not found' || fail "libraries not found: $(ldd "$exe" | grep 'not found')"
fi

entry=$prefix/share/applications/app.quillmere.pc.desktop
if [ -f "$entry" ]; then
  desktop-file-validate "$entry" || fail "desktop-file-validate refuses $entry"
  value() { sed -n "s/^$1=//p" "$entry"; }
  [ "$(value Name)" = "Quillmere PC" ] || fail "Name is '$(value Name)'"
  [ "$(value Exec)" = "quillmere-pc" ] || fail "Exec is '$(value Exec)', not the installed executable's name"
  [ "$(value Type)" = "Application" ] || fail "Type is '$(value Type)'"
  LC_ALL=C.UTF-8 grep -q -P '^Comment=.*[\x{AC00}-\x{D7A3}]' "$entry" || fail "no Korean Comment"
  [ -n "$(value Categories)" ] || fail "no Categories"
  icon=$(value Icon)
  for size in "${sizes[@]}"; do
    [ -f "$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png" ] || fail "no ${size}x${size} picture of Icon=$icon"
  done
fi

# Every picture is a PNG of its folder's size.
while read -r png; do
  /usr/bin/python3 - "$png" <<'PY' || fail "$png is not a PNG of its folder's size"
import re, struct, sys
path = sys.argv[1]
data = open(path, "rb").read(24)
size = int(re.search(r"/(\d+)x\1/", path).group(1))
sys.exit(0 if data[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", data[16:24]) == (size, size) else 1)
PY
done < <(find "$prefix/share/icons" -name '*.png' 2>/dev/null)

# The about menu looks in ../share/doc/quillmere-pc from the executable's folder.
installed_notices=$prefix/bin/../share/doc/quillmere-pc/THIRD-PARTY-NOTICES.txt
[ -s "$installed_notices" ] || fail "no notices at $installed_notices"
cmp -s "$installed_notices" "$notices" || fail "the installed notices are not the build's ($notices)"
exit $failed
