#!/usr/bin/env bash
# Peak memory of decoding a long video the way a render reads it: a 60 s 1920x1080 30 fps
# H.264 file through VideoFileSource and RetimedSource. The figure must stay that of a few
# frames, however long the file.
# Usage: bench/media_decode_rss.sh [BUILD_DIR] (default: build)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
TOOL="$BUILD/bench/velmora_media_decode_tool"
[ -x "$TOOL" ] || cmake --build "$BUILD" --target velmora_media_decode_tool -j 6 >/dev/null
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

measure() {  # measure LABEL FILE FPS
  local out
  out="$(/usr/bin/time -f %M "$TOOL" "$2" "$3" 2>"$WORK/time.txt")"
  printf '%-28s %s; peak RSS %s KiB\n' "$1" "$out" "$(tail -n 1 "$WORK/time.txt")"
}

ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=60 \
  -c:v libx264 -preset fast -pix_fmt yuv420p "$WORK/long.mp4"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=6 \
  -c:v libx264 -preset fast -pix_fmt yuv420p "$WORK/short.mp4"
measure "60 s 1080p30 at 15 fps" "$WORK/long.mp4" 15
measure "60 s 1080p30 at 30 fps" "$WORK/long.mp4" 30
measure "6 s 1080p30 at 15 fps" "$WORK/short.mp4" 15
