#!/usr/bin/env bash
# Makes the small camera-like clips the video tests write onto card images: H.264 + AAC,
# MP4 and MOV, with the moov at the end and at the start. Run from this folder.
set -euo pipefail
make() {  # name, container options, seconds, pattern
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=320x240:rate=15:duration=$3" \
    -f lavfi -i "sine=frequency=$4:duration=$3" -c:v libx264 -preset veryfast -b:v 400k \
    -g 15 -pix_fmt yuv420p -c:a aac -b:a 64k -metadata creation_time=2024-05-12T10:20:00Z \
    $2 "$1"
}
make end.mp4 "" 4 440
make start.mp4 "-movflags +faststart" 4 660
make end.mov "" 4 550
make start.mov "-movflags +faststart" 3 770
sha256sum end.mp4 start.mp4 end.mov start.mov > SHA256SUMS
