#!/usr/bin/env bash
# Records a real screen (a private Xvfb with an xterm that scrolls and, when it starts, Chromium on a local
# page), clicking at known times, then renders the recording with `velmora render` to GIF and to framed PNG
# frames, encodes those same PNG frames with ffmpeg (palettegen/paletteuse, undithered diff rectangles and the
# dithered default) and gifski, and reports time, size and mean PSNR against the PNG frames.
#
# velmora is timed for the whole render (decode + compose + encode), each peer for its encode alone, best of
# RUNS runs. Everything stays on this machine: the X server listens on no TCP port, the page is a file.
# Usage: bench/render_peers.sh [BUILD_DIR] (default: build). KEEP=1 keeps the work folder; RUNS (default 3).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(mkdir -p "${1:-$ROOT/build}" && cd "${1:-$ROOT/build}" && pwd)"
RUNS="${RUNS:-3}"
FPS=15
RECORD_SECONDS=9
source "$ROOT/scripts/setup.sh"
source "$ROOT/bench/lib/xvfb.sh"
ensure_packages xvfb xdotool xterm chromium ffmpeg x11-utils time
ensure_node

[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target velmora velmora_render_psnr_tool -j "${JOBS:-6}" >/dev/null
VELMORA="${VELMORA:-$BUILD/velmora}"  # another build of velmora may be named
PSNR_TOOL="$BUILD/bench/velmora_render_psnr_tool"

# gifski comes from npm as a ready Linux binary, kept in the build tree.
NPM_DIR="$BUILD/render_peers/npm"
GIFSKI="$NPM_DIR/node_modules/gifski/bin/debian/gifski"
if [ ! -x "$GIFSKI" ]; then
  mkdir -p "$NPM_DIR"
  (cd "$NPM_DIR" && timeout 180 npm install --no-audit --no-fund --no-save gifski >/dev/null)
fi
"$GIFSKI" --version >/dev/null

WORK="$(mktemp -d "${TMPDIR:-/tmp}/velmora-render-peers.XXXXXX")"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
# Wall-clock seconds of COMMAND, best of RUNS runs; the command's output goes to $WORK/last.log.
best_time() {
  local best="" t0 t1
  for _ in $(seq "$RUNS"); do
    t0=$(now)
    timeout 600 "$@" >"$WORK/last.log" 2>&1 || { cat "$WORK/last.log" >&2; echo "failed: $*" >&2; exit 1; }
    t1=$(now)
    best=$(awk -v a="$t0" -v b="$t1" -v best="$best" 'BEGIN { t = b - a; if (best == "" || t < best) best = t;
      printf "%.3f", best }')
  done
  echo "$best"
}

# --- 1. A private X server with real programs on it -------------------------------------------------------
start_xvfb 1280 720 95 || exit 1

# The terminal on the left half: a listing that prints and scrolls for longer than the recording.
xterm -geometry 104x54+0+0 -bg '#101418' -fg '#d8dee9' -e bash -c \
  'for i in $(seq 1 60); do ls -la /usr/lib | head -n 14; echo "--- pass $i"; sleep 0.4; done; sleep 60' \
  >/dev/null 2>&1 &
PIDS+=("$!")

# The page on the right half: buttons that change when clicked and a bar that moves.
cat >"$WORK/page.html" <<'EOF'
<!doctype html>
<html><head><meta charset="utf-8"><title>Render bench page</title>
<style>
  body { font: 16px sans-serif; margin: 24px; background: #f4f6fa; color: #1d2433; }
  h1 { font-size: 22px; }
  button { font-size: 18px; padding: 14px 22px; margin: 10px 0; display: block; width: 280px;
           border: 0; border-radius: 8px; background: #3a6ff7; color: #fff; }
  button.done { background: #1f9d55; }
  #log { margin-top: 16px; font-family: monospace; white-space: pre; }
  #bar { height: 10px; width: 40px; background: #e0a100; border-radius: 5px; position: relative;
         animation: slide 2.5s linear infinite alternate; }
  @keyframes slide { from { left: 0; } to { left: 300px; } }
</style></head>
<body>
  <h1>Quarterly report</h1>
  <div id="bar"></div>
  <button id="one">Load figures</button>
  <button id="two">Draw the chart</button>
  <button id="three">Export</button>
  <div id="log"></div>
  <script>
    let clicks = 0;
    for (const b of document.querySelectorAll('button')) {
      b.addEventListener('click', () => {
        b.classList.add('done');
        b.textContent = b.textContent + ' \u2713';
        document.getElementById('log').textContent += 'click ' + (++clicks) + ' on ' + b.id + '\n';
      });
    }
  </script>
</body></html>
EOF
CHROMIUM=0
chromium_flags=(--disable-gpu --disable-quic --no-first-run --disable-background-networking
  --disable-component-update --disable-sync)
[ "$(id -u)" -eq 0 ] && chromium_flags+=(--no-sandbox)
if command -v chromium >/dev/null; then
  chromium "${chromium_flags[@]}" --user-data-dir="$WORK/chromium-profile" --window-position=640,0 \
    --window-size=640,720 "file://$WORK/page.html" >"$WORK/chromium.log" 2>&1 &
  chromium_pid=$!
  PIDS+=("$chromium_pid")
  # Started when a visible window has our page's title, within 20 s.
  if timeout 20 bash -c 'until xdotool search --onlyvisible --name "Render bench page" >/dev/null 2>&1; do
      sleep 0.2; done'; then
    CHROMIUM=1
    sleep 1.5  # first paint settles
  else
    echo "chromium did not start; recording the terminal only" >&2
    kill "$chromium_pid" 2>/dev/null || true
  fi
fi
sleep 0.5

# --- 2. Record the screen while clicking at known times ----------------------------------------------------
xdotool mousemove 320 360
ffmpeg -nostdin -hide_banner -loglevel info -f x11grab -draw_mouse 1 -framerate 30 -video_size 1280x720 \
  -i "$DISPLAY.0" -t "$RECORD_SECONDS" -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p \
  -y "$WORK/recording.mp4" >"$WORK/ffmpeg-record.log" 2>&1 &
record_pid=$!
PIDS+=("$record_pid")
# x11grab stamps each frame with the wall clock; its first stamp is the input's start time, on the same clock
# as `date`, so the clicks below are measured from the recording's first frame.
START=""
for _ in $(seq 1 200); do
  START=$(sed -n 's/.*Duration: N\/A, start: \([0-9.]*\).*/\1/p' "$WORK/ffmpeg-record.log" | head -n 1)
  [ -n "$START" ] && break
  sleep 0.05
done
[ -n "$START" ] || { cat "$WORK/ffmpeg-record.log" >&2; echo "the recording did not start" >&2; exit 1; }

# Targets: seconds after the first frame and a position (terminal on the left, page buttons on the right).
CLICK_PLAN=("1.4 200 150" "2.9 420 430")
if [ "$CHROMIUM" = 1 ]; then
  # The page's buttons are found on screen through the window's position.
  CLICK_PLAN+=("4.6 800 250" "6.6 800 330")
else
  CLICK_PLAN+=("4.6 150 600" "6.6 500 250")
fi
echo "[" >"$WORK/clicks.json"
first=1
last_x=320 last_y=360
for entry in "${CLICK_PLAN[@]}"; do
  read -r at x y <<<"$entry"
  # Glide to the target during the half second before the click, then click.
  for step in 1 2 3 4 5; do
    wait_s=$(awk -v s="$START" -v at="$at" -v k="$step" -v t="$(now)" 'BEGIN { d = s + at - 0.5 + k * 0.09 - t;
      printf "%.3f", (d > 0 ? d : 0) }')
    sleep "$wait_s"
    xdotool mousemove $(( last_x + (x - last_x) * step / 5 )) $(( last_y + (y - last_y) * step / 5 ))
  done
  wait_s=$(awk -v s="$START" -v at="$at" -v t="$(now)" 'BEGIN { d = s + at - t; printf "%.3f", (d > 0 ? d : 0) }')
  sleep "$wait_s"
  xdotool click 1
  clicked=$(now)  # the press and release go out just before xdotool returns
  t_ms=$(awk -v s="$START" -v c="$clicked" 'BEGIN { printf "%d", (c - s) * 1000 + 0.5 }')
  [ "$first" = 1 ] || echo "," >>"$WORK/clicks.json"
  first=0
  printf '  {"t_ms": %d, "x": %d, "y": %d}' "$t_ms" "$x" "$y" >>"$WORK/clicks.json"
  last_x=$x last_y=$y
done
printf '\n]\n' >>"$WORK/clicks.json"
timeout $(( RECORD_SECONDS + 20 )) tail --pid="$record_pid" -f /dev/null || true
wait "$record_pid" || { cat "$WORK/ffmpeg-record.log" >&2; echo "the recording failed" >&2; exit 1; }
# The desktop is no longer needed.
for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
PIDS=()
REC_FRAMES=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 \
  "$WORK/recording.mp4")
echo "recording: 1280x720 at 30 fps, $REC_FRAMES frames, $(stat -c %s "$WORK/recording.mp4") bytes;" \
  "chromium: $([ "$CHROMIUM" = 1 ] && echo yes || echo no); clicks (ms, x, y):" \
  "$(tr -d '\n ' <"$WORK/clicks.json")"

# --- 3. velmora: whole render to GIF, and the framed PNG frames (the reference) ----------------------------
render_args=("$WORK/recording.mp4" --clicks "$WORK/clicks.json" --fps "$FPS")
v_time=$(best_time "$VELMORA" render "${render_args[@]}" -o "$WORK/velmora.gif")
timeout 600 "$VELMORA" render "${render_args[@]}" -o "$WORK/frames/" >/dev/null
read -r WIDTH HEIGHT FRAMES < <("$PSNR_TOOL" size "$WORK/frames")
v_rss=$( { /usr/bin/time -f '%M' "$VELMORA" render "${render_args[@]}" -o "$WORK/velmora-rss.gif" >/dev/null; } \
  2>&1 | tail -n 1)
echo "framed PNG frames: $FRAMES of ${WIDTH}x${HEIGHT} at $FPS fps"

# --- 4. Peers encode the same PNG frames -------------------------------------------------------------------
ff_in=(ffmpeg -nostdin -hide_banner -loglevel error -y -framerate "$FPS" -start_number 1
  -i "$WORK/frames/frame_%06d.png")
ff_time=$(best_time "${ff_in[@]}" \
  -lavfi "split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither=none:diff_mode=rectangle" \
  -loop 0 "$WORK/ffmpeg.gif")
ffd_time=$(best_time "${ff_in[@]}" -lavfi "split[a][b];[a]palettegen[p];[b][p]paletteuse" -loop 0 \
  "$WORK/ffmpeg-dither.gif")
gs_time=$(best_time "$GIFSKI" --quiet --fps "$FPS" --width "$WIDTH" -o "$WORK/gifski.gif" "$WORK"/frames/*.png)
gs100_time=$(best_time "$GIFSKI" --quiet --fps "$FPS" --width "$WIDTH" --quality 100 -o "$WORK/gifski-q100.gif" \
  "$WORK"/frames/*.png)

# --- 5. Decode every GIF at the output rate and compare with the PNG frames --------------------------------
# A GIF shows a frame until the next one's delay runs out, and merged identical frames become one longer
# frame, so the decoder's frames are resampled to the output rate: the fps filter picks the frame shown at
# each 1/FPS s step, which gives back one frame per PNG frame.
declare -A TIME=([velmora]=$v_time [ffmpeg]=$ff_time [ffmpeg-dither]=$ffd_time [gifski]=$gs_time
  [gifski-q100]=$gs100_time)
declare -A BYTES PSNR MINP COUNT
for name in velmora ffmpeg ffmpeg-dither gifski gifski-q100; do
  ffmpeg -nostdin -hide_banner -loglevel error -y -i "$WORK/$name.gif" -vf "fps=$FPS" -fps_mode passthrough \
    -f rawvideo -pix_fmt rgba "$WORK/$name.rgba"
  status=0
  out=$("$PSNR_TOOL" psnr-png "$WORK/frames" "$WORK/$name.rgba") || status=$?
  [ "$status" = 0 ] || [ "$status" = 3 ] || { echo "could not compare $name" >&2; exit 1; }
  read -r PSNR[$name] MINP[$name] _ COUNT[$name] <<<"$out"
  BYTES[$name]=$(stat -c %s "$WORK/$name.gif")
  rm -f "$WORK/$name.rgba"
done

printf '\n%-14s %9s %12s %10s %9s %7s\n' tool seconds bytes psnr_dB min_dB frames
for name in velmora ffmpeg ffmpeg-dither gifski gifski-q100; do
  printf '%-14s %9.3f %12d %10.2f %9.2f %7s\n' "$name" "${TIME[$name]}" "${BYTES[$name]}" "${PSNR[$name]}" \
    "${MINP[$name]}" "${COUNT[$name]}"
done
echo "(velmora: whole render from the MP4; peers: encode of the $FRAMES PNG frames alone; best of $RUNS;" \
  "velmora peak RSS $v_rss KiB)"
bad_count=0
for name in "${!COUNT[@]}"; do [ "${COUNT[$name]}" = "$FRAMES" ] || bad_count=1; done
[ "$bad_count" = 0 ] || echo "WARNING: a decoded frame count differs from the $FRAMES PNG frames"

echo
for name in ffmpeg ffmpeg-dither gifski gifski-q100; do
  awk -v n="$name" -v v="$v_time" -v p="${TIME[$name]}" 'BEGIN {
    printf "speed: velmora render %.3f s vs %s encode %.3f s: %.2fx %s\n", v, n, p, p / v,
      (v < p ? "(velmora faster)" : "(velmora SLOWER: target missed)") }'
done
awk -v vb="${BYTES[velmora]}" -v fb="${BYTES[ffmpeg]}" -v vp="${PSNR[velmora]}" -v fp="${PSNR[ffmpeg]}" 'BEGIN {
  printf "size: velmora %d bytes at %.2f dB vs ffmpeg %d bytes at %.2f dB: %.3fx (target <= 0.8x at PSNR >= ffmpeg'"'"'s): %s\n",
    vb, vp, fb, fp, vb / fb, (vb <= 0.8 * fb && vp >= fp) ? "met" : "MISSED" }'
dominating=""
for name in ffmpeg ffmpeg-dither gifski gifski-q100; do
  if awk -v b="${BYTES[$name]}" -v p="${PSNR[$name]}" -v vb="${BYTES[velmora]}" -v vp="${PSNR[velmora]}" \
      'BEGIN { exit !(b < vb && p > vp) }'; then
    dominating+=" $name"
  fi
done
echo "peer files both smaller and of higher PSNR than velmora's: ${dominating:- none}"
