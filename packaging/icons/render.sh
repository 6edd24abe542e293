#!/bin/sh
# Redraws the hicolor PNGs from the mark's geometry (tavrin.svg, on a 36-unit square) with
# ImageMagick: drawn eight times larger, then scaled down, so every size is smooth.
# Usage: packaging/icons/render.sh   (needs imagemagick; the PNGs are committed)
set -eu
cd "$(dirname "$0")"
name=org.quorvantheon.tavrin.mvp
convert=/usr/bin/convert
for size in 16 22 24 32 48 64 128 256; do
  big=$((size * 8))
  at() { awk -v u="$1" -v b="$big" 'BEGIN { printf "%.2f", u * b / 36 }'; }
  mkdir -p "hicolor/${size}x${size}/apps"
  "$convert" -size "${big}x${big}" xc:none \
    -fill none -stroke '#7c4dff' -strokewidth "$(at 6)" -draw "circle $(at 18),$(at 18) $(at 18),$(at 5)" \
    -stroke none -fill '#7c4dff' -draw "rectangle $(at 15),$(at 9) $(at 21),$(at 27)" \
    -resize "${size}x${size}" -strip "PNG32:hicolor/${size}x${size}/apps/$name.png"
done
mkdir -p hicolor/scalable/apps
cp tavrin.svg "hicolor/scalable/apps/$name.svg"
