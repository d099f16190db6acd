#!/usr/bin/env bash
# A contact sheet of the drawn cursor: a render of the synthetic editor window (look_input.py)
# with a pointer track (cursor_track.py) that glides to two clicks, at 15 fps:
#   cursor-smooth.png  the smoothed cursor at --cursor-scale 2.5, every second frame from 0.47 s
#       to 1.93 s (both clicks and the glides to them), each labelled with its time.
# Usage: bench/cursor_sheet.sh [BINARY (default: build/velmora)] [OUT_DIR (default: docs/look)]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
ensure_packages imagemagick
BIN="$(realpath "${1:-$ROOT/build/velmora}")"
OUT="$(mkdir -p "${2:-$ROOT/docs/look}" && cd "${2:-$ROOT/docs/look}" && pwd)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/velmora-cursor-sheet.XXXXXX")"
cleanup() { if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $WORK" >&2; else rm -rf "$WORK"; fi; }
trap cleanup EXIT

python3 "$ROOT/bench/look_input.py" "$WORK/in" 90 1280x720
python3 "$ROOT/bench/cursor_track.py" "$WORK/track" 1000,330,220 1600,1140,625
"$BIN" render "$WORK/in" --fps 15 --click 1000,330,220 --click 1600,1140,625 \
  --cursor-track "$WORK/track/cursor.json" --cursor smooth --cursor-scale 2.5 -o "$WORK/smooth/" >/dev/null
tiles=()
# 15 fps: frame k (file k + 1) is shown from k * 1000 / 15 ms.
for k in $(seq 7 2 29); do
  tiles+=(-label "$((k * 1000 / 15)) ms" "$WORK/smooth/$(printf 'frame_%06d.png' $((k + 1)))")
done
montage "${tiles[@]}" -tile 4x -geometry 480x270+3+3 -pointsize 13 \
  -title "smoothed cursor at 2.5x, clicks at 1000 and 1600 ms" "$OUT/cursor-smooth.png"
ls -l "$OUT/cursor-smooth.png"
