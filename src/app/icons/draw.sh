#!/usr/bin/env bash
# Draws the tray's three icons (ImageMagick) and writes them as ICO files with eight sizes each:
# a computer mouse on the left, wireless waves at its upper right, and for the connected and
# viewing icons a badge at the lower right, on a transparent background. The tray's animation
# cuts the waves and the badge by these regions, so keep them there when redrawing.
# Run by hand after a change; the ICO files are kept in the tree.
set -euo pipefail
cd "$(dirname "$0")"
convert=/usr/bin/convert  # ImageMagick's, not a stand-in earlier on PATH
sizes=(16 20 24 32 40 48 64 256)

mouse=(-fill '#3c3f44' -stroke none -draw 'roundrectangle 22,70 134,236 56,56'
       -stroke '#f2f2f2' -strokewidth 7 -draw 'line 78,74 78,130' -draw 'line 26,130 130,130')
# Two rings around the mouse's upper right corner, cut to the quadrant above and right of it.
waves=(-fill none -stroke '#1e88e5' -strokewidth 18 -draw 'circle 140,125 185,125' -draw 'circle 140,125 235,125'
       -crop 110x120+146+0 +repage)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# An ICO container whose entries are the PNG files given, in order.
pack_ico() {  # out, pngs...
  /usr/bin/python3 - "$@" <<'PY'
import struct, sys
out, pngs = sys.argv[1], [open(p, "rb").read() for p in sys.argv[2:]]
head = struct.pack("<HHH", 0, 1, len(pngs))
offset = 6 + 16 * len(pngs)
entries, data = b"", b""
for png in pngs:
    w, h = struct.unpack(">II", png[16:24])
    entries += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(png), offset + len(data))
    data += png
open(out, "wb").write(head + entries + data)
PY
}

draw() {  # name, badge drawing
  local name=$1
  shift
  "$convert" -size 256x256 xc:none "${mouse[@]}" \( -size 256x256 xc:none "${waves[@]}" \) -geometry +146+0 \
    -composite "$@" "$work/$name.png"
  local pngs=()
  for size in "${sizes[@]}"; do
    "$convert" "$work/$name.png" -resize "${size}x${size}" -strip "PNG32:$work/$name-$size.png"
    pngs+=("$work/$name-$size.png")
  done
  pack_ico "$name.ico" "${pngs[@]}"
}

draw base
draw connected -stroke '#ffffff' -strokewidth 8 -fill '#2ea043' -draw 'circle 200,196 200,154'
draw viewing -stroke '#ffffff' -strokewidth 6 -fill '#6f42c1' -draw 'ellipse 200,196 52,32 0,360' \
  -stroke none -fill '#ffffff' -draw 'circle 200,196 200,178' -fill '#1b1f23' -draw 'circle 200,196 200,187'
