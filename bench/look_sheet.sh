#!/usr/bin/env bash
# Contact sheets of the look of `velmora render`, an older build's next to this one's, for 16:9,
# 1:1 and 9:16:
#   clicks-ASPECT-old.jpg / clicks-ASPECT-new.jpg  every frame from 0.6 s to 2.2 s of a render
#       with two clicks 0.6 s apart (at 1.0 s and 1.6 s), 15 fps, labelled with their time;
#   corners.png  the window's bottom-right corner and its shadow at 2x, old above new, one
#       column per aspect.
# The input is a synthetic dark editor window (bench/look_input.py), 1280x720 at 30 fps.
# Usage: bench/look_sheet.sh OLD_BINARY [NEW_BINARY (default: build/velmora)] [OUT_DIR (default: docs/look)]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
ensure_packages imagemagick
OLD="$(realpath "${1:?usage: $0 OLD_BINARY [NEW_BINARY] [OUT_DIR]}")"
NEW="$(realpath "${2:-$ROOT/build/velmora}")"
OUT="$(mkdir -p "${3:-$ROOT/docs/look}" && cd "${3:-$ROOT/docs/look}" && pwd)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/velmora-look-sheet.XXXXXX")"
cleanup() { if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $WORK" >&2; else rm -rf "$WORK"; fi; }
trap cleanup EXIT

python3 "$ROOT/bench/look_input.py" "$WORK/in" 90 1280x720
# Two clicks 0.6 s apart, both inside the camera's hold: on a text line and on the blue button.
CLICKS=(--click 1000,330,220 --click 1600,1140,625)

# The window's bottom-right corner on the canvas: the recording fitted with its aspect inside a
# 48 px padding (the old look, and 16:9 now), or filling the padded area (1:1 and 9:16 now).
corner() {  # corner CANVAS_W CANVAS_H FILL -> "X Y"
  python3 - "$@" <<'EOF'
import sys
cw, ch, fill = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
p, sw, sh = 48, 1280, 720
aw, ah = cw - 2 * p, ch - 2 * p
w, h = aw, ah
if not fill:
    if sw * ah >= sh * aw:
        h = (aw * sh * 2 + sw) // (sw * 2)
    else:
        w = (ah * sw * 2 + sh) // (sh * 2)
print(p + (aw - w) // 2 + w, p + (ah - h) // 2 + h)
EOF
}

corner_tiles=()
for aspect in 16:9 1:1 9:16; do
  case "$aspect" in
    16:9) size=(1280 720) name=wide fill=0 ;;
    1:1) size=(720 720) name=square fill=1 ;;
    9:16) size=(720 1280) name=portrait fill=1 ;;
  esac
  for which in old new; do
    bin="$OLD"
    [ "$which" = new ] && bin="$NEW"
    dir="$WORK/$name-$which"
    "$bin" render "$WORK/in" -o "$dir/" --fps 15 --aspect "$aspect" "${CLICKS[@]}" >/dev/null
    # 15 fps: frame k (file k + 1) is shown from k * 1000 / 15 ms.
    tiles=()
    for k in $(seq 9 33); do
      f="$dir/$(printf 'frame_%06d.png' $((k + 1)))"
      tiles+=(-label "$((k * 1000 / 15)) ms" "$f")
    done
    tile_w=$((size[0] / 4)) tile_h=$((size[1] / 4))
    montage "${tiles[@]}" -tile 9x -geometry "${tile_w}x${tile_h}+3+3" -pointsize 12 \
      -title "$which build, $aspect, clicks at 1000 and 1600 ms" -quality 85 "$OUT/clicks-$name-$which.jpg"
    # The corner and the shadow below it, from a frame the camera leaves unzoomed (0.2 s).
    is_fill=0
    [ "$which" = new ] && is_fill="$fill"
    read -r cx cy < <(corner "${size[0]}" "${size[1]}" "$is_fill")
    convert "$dir/frame_000004.png" -crop "120x90+$((cx - 80))+$((cy - 50))" +repage -filter point -resize 200% \
      "$WORK/corner-$name-$which.png"
  done
done
for which in old new; do
  for name in wide square portrait; do corner_tiles+=(-label "$name, $which" "$WORK/corner-$name-$which.png"); done
done
montage "${corner_tiles[@]}" -tile 3x -geometry +4+4 -pointsize 12 -title "bottom-right corner at 2x: old above, new below" \
  "$OUT/corners.png"
ls -1 "$OUT"
