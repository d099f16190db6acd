#!/usr/bin/env bash
# A contact sheet of the keys caption of `velmora render --keys`: the bottom of the 16:9 canvas
# at 1:1, every few hundred milliseconds of a render of typed text (with accents and a symbol),
# Enter, two backspaces, the caption's hold and fade, and a combination after it:
#   keys-caption.png
# The input is the synthetic dark editor window (bench/look_input.py), 1280x720 at 30 fps.
# Usage: bench/keys_sheet.sh [BINARY (default: build/velmora)] [OUT_DIR (default: docs/look)]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
ensure_packages imagemagick fonts-dejavu-core
BIN="$(realpath "${1:-$ROOT/build/velmora}")"
OUT="$(mkdir -p "${2:-$ROOT/docs/look}" && cd "${2:-$ROOT/docs/look}" && pwd)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/velmora-keys-sheet.XXXXXX")"
cleanup() { if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $WORK" >&2; else rm -rf "$WORK"; fi; }
trap cleanup EXIT

python3 "$ROOT/bench/look_input.py" "$WORK/in" 135 1280x720
# `git commit -m "café ✓"` typed from 0.5 s, 40 ms a key, then Enter, two backspaces, and
# Ctrl+Shift+P once the caption has gone.
python3 - "$WORK/keys.json" <<'PY'
import json, sys
typed = 'git commit -m "café ✓"'
presses, t = [], 500
for c in typed:
    presses.append({"t_ms": t, "key": "Space" if c == " " else c, "text": c})
    t += 40
presses += [{"t_ms": 1600, "key": "Enter"}, {"t_ms": 1900, "key": "⌫"}, {"t_ms": 2000, "key": "⌫"},
            {"t_ms": 3800, "key": "P", "mods": ["Ctrl", "Shift"]}]
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write("[\n" + ",\n".join(json.dumps(p, ensure_ascii=False) for p in presses) + "\n]\n")
PY
"$BIN" render "$WORK/in" --keys "$WORK/keys.json" -o "$WORK/frames/" --fps 10 >/dev/null
# 10 fps: frame k (file k + 1) is shown from k * 100 ms. The strip below the window's middle.
tiles=()
for t in 400 700 1100 1500 1700 2100 3100 3300 3400 3600 3900 4300; do
  k=$((t / 100))
  convert "$WORK/frames/$(printf 'frame_%06d.png' $((k + 1)))" -crop 720x130+280+580 +repage "$WORK/tile-$t.png"
  tiles+=(-label "$t ms" "$WORK/tile-$t.png")
done
montage "${tiles[@]}" -tile 3x -geometry +4+4 -pointsize 14 \
  -title "keys caption: typed from 500 ms, Enter 1600, two backspaces 1900 and 2000, Ctrl+Shift+P 3800" \
  "$OUT/keys-caption.png"
ls -1 "$OUT/keys-caption.png"
