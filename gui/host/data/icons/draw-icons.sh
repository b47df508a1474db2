#!/usr/bin/env bash
# Redraws the application icons with ImageMagick. The mark is laid out on a 32-unit grid, drawn at
# 8 px a unit and boxed down, so every bar edge stays on a whole pixel at 32 px.
set -euo pipefail
cd "$(dirname "$0")"

u=8
rect() { echo "rectangle $(($1 * u)),$(($2 * u)) $(($3 * u - 1)),$(($4 * u - 1))"; }

draw=(-fill '#161b22' -draw "roundrectangle 8,8 247,247 44,44")
draw+=(-fill '#2ea043')
y=7
for len in 5 7 8 10; do
  draw+=(-draw "$(rect $((15 - len)) $y 15 $((y + 3)))")
  y=$((y + 5))
done
draw+=(-fill '#da3633')
y=7
for len in 4 6 9 10; do
  draw+=(-draw "$(rect 17 $y $((17 + len)) $((y + 3)))")
  y=$((y + 5))
done

convert -size 256x256 xc:none "${draw[@]}" -strip png32:varnet-256.png
convert varnet-256.png -filter box -resize 128x128 -strip png32:varnet-128.png
convert varnet-256.png -filter box -resize 32x32 -strip png32:varnet-32.png
convert varnet-256.png -filter box -resize 64x64 -strip png32:varnet-64.png
convert varnet-256.png varnet-128.png varnet-64.png varnet-32.png \
  \( varnet-32.png -filter box -resize 16x16 \) varnet.ico
rm varnet-64.png
