#!/bin/sh
# Renders the application icon (menus, launchers, the autostart entry) with ImageMagick's convert,
# in the hicolor sizes the desktop looks for. Drawn once at 1024 pixels and scaled down, which
# smooths its edges; no time stamps are written, so re-running gives the same files.
#   usage: tools/draw-icon.sh [output-folder]   (default: packaging/linux/icons)
#   writes <output-folder>/<size>x<size>/tandrel-agent.png
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-"$here/../packaging/linux/icons"}
command -v convert >/dev/null 2>&1 || { echo "draw-icon: ImageMagick's convert is required" >&2; exit 1; }

master=$(mktemp --suffix=.png)
trap 'rm -f "$master"' EXIT

# A dark blue tile; two linked rings (agents working on one build) and a green tick (a passed test).
convert -size 1024x1024 xc:none \
    -fill '#1f3a5f' -stroke none -draw 'roundrectangle 64,64 960,960 180,180' \
    -fill none -stroke '#f2b632' -strokewidth 70 -draw 'circle 400,420 400,240' \
    -stroke '#7cc4ff' -draw 'circle 624,420 624,240' \
    -stroke '#3aa757' -strokewidth 96 -draw 'polyline 300,700 440,830 740,560' \
    "PNG32:$master"

for size in 16 32 48 64 128 256; do
    mkdir -p "$out/${size}x${size}"
    convert "$master" -resize "${size}x${size}" -strip \
        -define png:exclude-chunks=date,time -define png:compression-level=9 \
        "PNG32:$out/${size}x${size}/tandrel-agent.png"
done
