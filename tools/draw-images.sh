#!/bin/sh
# Renders the agent's images into resources/ with ImageMagick's convert.
# Every picture is drawn at four times its size and scaled down, which smooths its edges.
# Re-running gives the same files (no time stamps are written into them).
#   usage: tools/draw-images.sh [output-folder]   (default: resources/ beside this script)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-"$here/../resources"}
mkdir -p "$out"
command -v convert >/dev/null 2>&1 || { echo "draw-images: ImageMagick's convert is required" >&2; exit 1; }

# PNG without time stamps or other variable chunks.
png() { # png FILE SIZE convert-args...
    file=$1 size=$2
    shift 2
    convert "$@" -resize "${size}x${size}" -strip \
        -define png:exclude-chunks=date,time -define png:compression-level=9 "PNG32:$out/$file"
}

# A closed polygon for a gear with N teeth around CX,CY (radii in pixels).
gear_points() { # N CX CY R_OUT R_IN
    awk -v n="$1" -v cx="$2" -v cy="$3" -v ro="$4" -v ri="$5" 'BEGIN {
        pi = atan2(0, -1); step = 360 / n; s = ""
        for (i = 0; i < n; i++) {
            a = i * step
            split((a - step * 0.32) " " (a - step * 0.17) " " (a + step * 0.17) " " (a + step * 0.32), ang, " ")
            split(ri " " ro " " ro " " ri, rad, " ")
            for (k = 1; k <= 4; k++) {
                t = ang[k] * pi / 180
                s = s sprintf("%.2f,%.2f ", cx + rad[k] * cos(t), cy + rad[k] * sin(t))
            }
        }
        print s
    }'
}

# Dashboard tab: a gauge with a green-yellow-red scale and a needle.
png dashboard.png 16 -size 64x64 xc:none \
    -fill '#f7f8fa' -stroke '#2f3b4a' -strokewidth 5 -draw 'circle 32,33 32,4' \
    -fill none -strokewidth 6 \
    -stroke '#3aa757' -draw 'ellipse 32,33 19,19 180,245' \
    -stroke '#f2b632' -draw 'ellipse 32,33 19,19 245,300' \
    -stroke '#d9482b' -draw 'ellipse 32,33 19,19 300,360' \
    -stroke '#2f3b4a' -strokewidth 5 -draw 'line 32,36 45,19' \
    -fill '#2f3b4a' -stroke none -draw 'circle 32,36 32,42' \
    -fill '#2f3b4a' -draw 'rectangle 20,48 44,53'

# Settings tab: a gear with a hole.
png gear.png 16 -size 64x64 xc:none \
    -fill '#7b8896' -stroke '#44505d' -strokewidth 3 -draw "polygon $(gear_points 8 32 32 30 21)" \
    \( -size 64x64 xc:none -fill black -draw 'circle 32,32 32,23' \) -compose DstOut -composite \
    -compose Over -fill none -stroke '#44505d' -strokewidth 3 -draw 'circle 32,32 32,22'

# Test Output tab: a window with a title bar and lines of text.
png application-text.png 16 -size 64x64 xc:none \
    -fill '#ffffff' -stroke '#3f4d5b' -strokewidth 4 -draw 'roundrectangle 5,7 59,57 5,5' \
    -fill '#3d7cc9' -stroke none -draw 'rectangle 7,9 57,19' \
    -stroke '#6f7c8a' -strokewidth 4 \
    -draw 'line 14,28 50,28' -draw 'line 14,37 44,37' -draw 'line 14,46 48,46'

# Log tab: a notebook with spiral rings and a label on its cover.
png notebook.png 16 -size 64x64 xc:none \
    -fill '#d8a03a' -stroke '#7d5a1c' -strokewidth 4 -draw 'roundrectangle 14,4 56,60 4,4' \
    -fill '#fff6dc' -stroke '#7d5a1c' -strokewidth 2 -draw 'rectangle 26,14 48,24' \
    -fill '#e9ecef' -stroke '#4a4f55' -strokewidth 3 \
    -draw 'roundrectangle 7,11 21,17 3,3' -draw 'roundrectangle 7,24 21,30 3,3' \
    -draw 'roundrectangle 7,37 21,43 3,3' -draw 'roundrectangle 7,50 21,56 3,3'

# Status bar: online (green) and offline (grey) dots with a small highlight.
dot() { # dot FILE FILL EDGE
    png "$1" 16 -size 64x64 xc:none \
        -fill "$2" -stroke "$3" -strokewidth 4 -draw 'circle 32,32 32,9' \
        -fill 'rgba(255,255,255,0.55)' -stroke none -draw 'circle 25,25 25,19'
}
dot status-online.png '#2fb350' '#1b7a34'
dot status-offline.png '#a3a8ae' '#6c7177'

# Spinner: eight dots on a ring; in frame F the dot F is darkest and the trail fades behind it.
spinner_frame() { # spinner_frame FRAME(-1: all dots idle) -> convert arguments on stdout
    awk -v f="$1" 'BEGIN {
        pi = atan2(0, -1); n = 8
        split("#1f5fa8 #3d77bb #5b8fcb #7ba5d6 #9bb9df #b3c8e4 #c3d1e6 #ccd6e6", shade, " ")
        for (i = 0; i < n; i++) {
            t = (i * 360 / n - 90) * pi / 180
            x = 48 + 33 * cos(t); y = 48 + 33 * sin(t)
            if (f < 0) { c = "#b9bec5" } else { c = shade[((f - i) % n + n) % n + 1] }
            printf "-fill \047%s\047 -draw \"circle %.2f,%.2f %.2f,%.2f\" ", c, x, y, x + 9, y
        }
    }'
}

# Dashboard, inactive: the spinner's ring of dots, all in grey.
eval "png idle-mac.png 24 -size 96x96 xc:none -stroke none $(spinner_frame -1)"

# Dashboard, a test is running: eight frames, looping for ever.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for f in 0 1 2 3 4 5 6 7; do
    eval "convert -size 96x96 xc:none -stroke none $(spinner_frame "$f") -resize 24x24 \
        -channel A -threshold 50% +channel PNG32:$tmp/frame$f.png"
done
convert -dispose Background -delay 10 "$tmp"/frame?.png -loop 0 -strip "GIF:$out/loading-24.gif"

# About page: a rounded blue tile with a white T and a green tick.
png about-logo.png 64 -size 256x256 xc:none \
    -fill '#2c64a8' -stroke '#1d4577' -strokewidth 8 -draw 'roundrectangle 12,12 244,244 40,40' \
    -fill '#ffffff' -stroke none -draw 'rectangle 56,60 200,92' -draw 'rectangle 112,60 144,200' \
    -fill '#35b558' -stroke '#ffffff' -strokewidth 10 -draw 'circle 192,192 192,146' \
    -fill none -stroke '#ffffff' -strokewidth 14 -draw 'polyline 170,192 186,208 214,176'

echo "draw-images: wrote images to $out"
