#!/usr/bin/env bash
# Times velmora's whole render of the benchmark recording against ImageMagick and ffmpeg
# encoding the same 45 ready-made canvases, and reports file size, mean PSNR and peak memory;
# then velmora's scaling over worker threads (1, 2, 4, 8, all), the same comparison on two
# cores (taskset -c 0,1), and the peak memory of an MCP render of a 4-second recording.
# Figures only: nothing here passes or fails on a time.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev imagemagick ffmpeg time
configure_and_build "$ROOT/build" velmora_bench_tool >/dev/null
configure_and_build "$ROOT/build" velmora >/dev/null
TOOL="$ROOT/build/bench/velmora_bench_tool"
VELMORA="$ROOT/build/velmora"
ALL="$(nproc)"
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

im() { /usr/bin/convert -size 1280x720 -depth 8 -delay 6 -loop 0 "rgba:$WORK/frames.rgba" +dither -colors 256 "$1"; }
ff() {
  ffmpeg -loglevel error -y -f rawvideo -pix_fmt rgba -s 1280x720 -framerate 15 -i "$WORK/frames.rgba" \
    -lavfi "split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1:dither=none" -loop 0 "$1"
}

# The program's own setting: one worker per logical processor.
v_time=$(best_time "$TOOL" render "$WORK/velmora.gif" --threads 0)
v_mem=$( { /usr/bin/time -f '%M' "$TOOL" render "$WORK/velmora.gif" --threads 0 >/dev/null; } 2>&1 | tail -1)
im_time=$(best_time im "$WORK/im.gif")
ff_time=$(best_time ff "$WORK/ff.gif")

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
printf 'speed-up over the faster peer (%d threads): %.1fx\n' "$ALL" "$(echo "$faster / $v_time" | bc -l)"
printf 'velmora peak RSS: %d KiB\n' "$v_mem"

echo
echo "velmora scaling (bench_tool render --threads N; 'single' is the one-thread loop without a pool)"
printf '%-8s %10s %10s %10s %s\n' threads seconds speed-up peak_KiB same_bytes
single=$(best_time "$TOOL" render "$WORK/single.gif")
printf '%-8s %10.3f %10s %10s %s\n' single "$single" 1.0 \
  "$( { /usr/bin/time -f '%M' "$TOOL" render "$WORK/single.gif" >/dev/null; } 2>&1 | tail -1)" -
for n in 1 2 4 8 "$ALL"; do
  t=$(best_time "$TOOL" render "$WORK/t$n.gif" --threads "$n")
  m=$( { /usr/bin/time -f '%M' "$TOOL" render "$WORK/t$n.gif" --threads "$n" >/dev/null; } 2>&1 | tail -1)
  same=no
  cmp -s "$WORK/t$n.gif" "$WORK/single.gif" && same=yes
  printf '%-8s %10.3f %10.1f %10d %s\n' "$n" "$t" "$(echo "$single / $t" | bc -l)" "$m" "$same"
done

echo
echo "two cores (taskset -c 0,1), velmora with one worker per logical processor it may use"
v2=$(best_time taskset -c 0,1 "$TOOL" render "$WORK/v2.gif" --threads 2)
im2=$(best_time taskset -c 0,1 bash -c "$(declare -f im); WORK='$WORK' im '$WORK/im2.gif'")
ff2=$(best_time taskset -c 0,1 bash -c "$(declare -f ff); WORK='$WORK' ff '$WORK/ff2.gif'")
printf '%-12s %10s\n' encoder seconds
printf '%-12s %10.3f\n' velmora "$v2" imagemagick "$im2" ffmpeg "$ff2"
faster2=$(echo "if ($im2 < $ff2) $im2 else $ff2" | bc -l)
printf 'speed-up over the faster peer on two cores: %.1fx\n' "$(echo "$faster2 / $v2" | bc -l)"

echo
echo "MCP stop_recording_and_render after a 4-second recording (60 frames), all workers"
mkdir -p "$WORK/mcp"
{
  printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}'
  printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  printf '%s\n' '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"start_recording","arguments":{}}}'
  sleep 4.0
  printf '%s\n' '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"stop_recording_and_render","arguments":{"output_file":"mcp.gif"}}}'
} | (cd "$WORK/mcp" && timeout 120 /usr/bin/time -f '%M' -o "$WORK/mcp.rss" "$VELMORA" mcp >answers.jsonl 2>/dev/null)
frames=$(grep -o '([0-9]* frames' "$WORK/mcp/answers.jsonl" | grep -o '[0-9]*' || echo '?')
printf 'MCP peak RSS: %d KiB for %s frames (target 49152 KiB)\n' "$(tail -1 "$WORK/mcp.rss")" "$frames"
