#!/usr/bin/env bash
# Times velmora's whole render of the benchmark recording against ImageMagick and ffmpeg
# encoding the same 45 ready-made canvases, and reports file size, mean PSNR and peak memory.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev imagemagick ffmpeg time
configure_and_build "$ROOT/build" velmora_bench_tool >/dev/null
TOOL="$ROOT/build/bench/velmora_bench_tool"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
RUNS="${RUNS:-5}"

"$TOOL" frames "$WORK/frames.rgba"

# Best wall-clock seconds of RUNS runs of a command.
best_time() {
  local best=""
  for _ in $(seq "$RUNS"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    local t
    t=$(echo "$t1 - $t0" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

decode() { ffmpeg -loglevel error -y -i "$1" -f rawvideo -pix_fmt rgba "$2"; }

v_time=$(best_time "$TOOL" render "$WORK/velmora.gif")
v_mem=$( { /usr/bin/time -f '%M' "$TOOL" render "$WORK/velmora.gif" >/dev/null; } 2>&1 | tail -1)
im_time=$(best_time /usr/bin/convert -size 1280x720 -depth 8 -delay 6 -loop 0 "rgba:$WORK/frames.rgba" +dither -colors 256 "$WORK/im.gif")
ff_time=$(best_time ffmpeg -loglevel error -y -f rawvideo -pix_fmt rgba -s 1280x720 -framerate 15 -i "$WORK/frames.rgba" \
  -lavfi "split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1:dither=none" -loop 0 "$WORK/ff.gif")

for name in velmora im ff; do decode "$WORK/$name.gif" "$WORK/$name.rgba"; done

printf '%-12s %10s %12s %10s\n' encoder seconds bytes psnr_dB
for pair in "velmora:$v_time" "imagemagick:$im_time" "ffmpeg:$ff_time"; do
  label=${pair%%:*}
  t=${pair#*:}
  file=$WORK/velmora.gif
  [ "$label" = imagemagick ] && file=$WORK/im.gif
  [ "$label" = ffmpeg ] && file=$WORK/ff.gif
  p=$("$TOOL" psnr "$WORK/frames.rgba" "${file%.gif}.rgba" | cut -d' ' -f1)
  printf '%-12s %10.3f %12d %10s\n' "$label" "$t" "$(stat -c %s "$file")" "$p"
done
faster=$(echo "if ($im_time < $ff_time) $im_time else $ff_time" | bc -l)
printf 'speed-up over the faster peer: %.1fx\n' "$(echo "$faster / $v_time" | bc -l)"
printf 'velmora peak RSS: %d KiB (45 source frames + 4 canvases = %d KiB)\n' "$v_mem" $(( 49 * 3600 ))
