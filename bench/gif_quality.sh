#!/usr/bin/env bash
# GIF quality, size and speed on real screen recordings: velmora against ffmpeg, gifski and pngquant.
#
# Records its own recordings on a private Xvfb (a terminal, a browser page with a form that scrolls and a
# desktop-app-like window; 720p and 1080p; still and busy), with clicks by xdotool at known times. For each
# recording, velmora renders the framed PNG frames (the reference) and GIFs at several --quality values (or its
# default when this build has no --quality); ffmpeg (palettegen/paletteuse, undithered diff rectangles and
# the dithered default), gifski at several --quality values and pngquant (per frame, PNG output: the
# quantizer alone, no GIF) encode those same PNG frames. Each output is decoded at the output rate (the frame
# shown in the middle of each frame's interval) and compared with the PNG frames: mean and minimum PSNR (RGB)
# and SSIM (ffmpeg's ssim filter on gbrp, "All").
#
# velmora is timed for the whole render (decode + compose + encode), the peers for their encode alone; the
# best of RUNS runs. Everything stays on this machine: the X server listens on no TCP port, pages are files.
#
# Usage: bench/gif_quality.sh [BUILD_DIR] (default: build)
#   CPUS=0,1           run every timed command under `taskset -c CPUS` (recording itself is not pinned)
#   SCENES="..."       which recordings (default: all six, see SCENE_LIST below)
#   QUALITIES="..."    velmora --quality values (default "40 60 80 90 100"; default point always included)
#   GIFSKI_QUALITIES   gifski --quality values (default "50 70 90 100")
#   RUNS=1             timed runs per command (best is kept)
#   REC_DIR=DIR        keep recordings there and reuse them on the next run (default: BUILD/gif_quality)
#   VELMORA=PATH       another velmora binary (a baseline); KEEP=1 keeps the work folder
#   PEERS=0            velmora's rows only (a sweep of QUALITIES); PNGQUANT=0 leaves out the pngquant rows
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(mkdir -p "${1:-$ROOT/build}" && cd "${1:-$ROOT/build}" && pwd)"
RUNS="${RUNS:-1}"
FPS=15
RECORD_SECONDS="${RECORD_SECONDS:-6}"
SCENE_LIST="term-720-busy term-1080-still browser-1080-busy browser-720-still app-1080-busy app-720-still"
SCENES="${SCENES:-$SCENE_LIST}"
QUALITIES="${QUALITIES:-40 60 80 90 100}"
GIFSKI_QUALITIES="${GIFSKI_QUALITIES:-50 70 90 100}"
REC_DIR="${REC_DIR:-$BUILD/gif_quality}"
source "$ROOT/scripts/setup.sh"
source "$ROOT/bench/lib/xvfb.sh"
ensure_packages xvfb xdotool xterm chromium ffmpeg x11-utils time pngquant fonts-dejavu-core
ensure_node

[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target velmora velmora_render_psnr_tool -j "${JOBS:-6}" >/dev/null
VELMORA="${VELMORA:-$BUILD/velmora}"
PSNR_TOOL="$BUILD/bench/velmora_render_psnr_tool"

# gifski comes from npm as a ready Linux binary, kept in a scratch folder of the build tree.
NPM_DIR="$BUILD/render_peers/npm"
GIFSKI="$NPM_DIR/node_modules/gifski/bin/debian/gifski"
if [ ! -x "$GIFSKI" ]; then
  mkdir -p "$NPM_DIR"
  (cd "$NPM_DIR" && timeout 180 npm install --no-audit --no-fund --no-save gifski >/dev/null)
fi
"$GIFSKI" --version >/dev/null

PIN=()
[ -n "${CPUS:-}" ] && PIN=(taskset -c "$CPUS")
# The default point of velmora's --quality, when this build has the option.
HAS_QUALITY=0
DEFAULT_QUALITY=""
if "$VELMORA" render --help 2>&1 | grep -q -- '--quality'; then
  HAS_QUALITY=1
  # The option's help line ends in "(default N)", on the line of the option or the one after.
  DEFAULT_QUALITY=$("$VELMORA" render --help 2>&1 | grep -A2 -- '--quality' | sed -n 's/.*(default \([0-9]*\)).*/\1/p' |
    head -n 1)
  [ -n "$DEFAULT_QUALITY" ] || { echo "cannot read the default of --quality from velmora render --help" >&2; exit 1; }
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/velmora-gif-quality.XXXXXX")"
mkdir -p "$REC_DIR"
PIDS=()
stop_pids() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
}
cleanup() {
  stop_pids
  if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
# Wall-clock seconds of COMMAND (pinned by CPUS), best of RUNS runs; its output goes to $WORK/last.log.
best_time() {
  local best="" t0 t1
  for _ in $(seq "$RUNS"); do
    t0=$(now)
    timeout 900 "${PIN[@]}" "$@" >"$WORK/last.log" 2>&1 || { cat "$WORK/last.log" >&2; echo "failed: $*" >&2; exit 1; }
    t1=$(now)
    best=$(awk -v a="$t0" -v b="$t1" -v best="$best" 'BEGIN { t = b - a; if (best == "" || t < best) best = t;
      printf "%.3f", best }')
  done
  echo "$best"
}

# --- Pages: a browser page with a form and a long text, and a desktop-app-like window ---------------------
write_pages() {
  cat >"$WORK/form.html" <<'EOF'
<!doctype html>
<html><head><meta charset="utf-8"><title>Bench form page</title>
<style>
  body { font: 16px "DejaVu Sans", sans-serif; margin: 0; background: #f4f6fa; color: #1d2433; }
  header { height: 150px; background: linear-gradient(120deg, #24325f, #3a6ff7 55%, #8fd3f4); color: #fff;
           padding: 24px 40px; box-sizing: border-box; }
  header h1 { margin: 0 0 8px; font-size: 30px; }
  main { display: flex; gap: 32px; padding: 24px 40px; }
  form { background: #fff; padding: 20px; border-radius: 10px; box-shadow: 0 4px 18px rgba(0,0,0,.12);
         width: 360px; flex: none; }
  label { display: block; margin: 12px 0 4px; font-weight: bold; }
  input, select, textarea { width: 100%; box-sizing: border-box; font-size: 16px; padding: 8px;
         border: 1px solid #b8c0d0; border-radius: 6px; }
  button { margin-top: 16px; font-size: 17px; padding: 12px 20px; border: 0; border-radius: 8px;
           background: #3a6ff7; color: #fff; }
  button.done { background: #1f9d55; }
  article p { line-height: 1.6; max-width: 70ch; }
  .card { height: 120px; border-radius: 10px; margin: 16px 0;
          background: radial-gradient(circle at 30% 40%, #ffd36e, #e0662d 45%, #5b1a5f); }
</style></head>
<body>
  <header><h1>Quarterly report</h1><div>Figures, forms and a long text that scrolls</div></header>
  <main>
    <form onsubmit="event.preventDefault(); document.getElementById('send').classList.add('done')">
      <label for="name">Name</label><input id="name" value="">
      <label for="team">Team</label>
      <select id="team"><option>Research</option><option>Sales</option><option>Support</option></select>
      <label for="note">Note</label><textarea id="note" rows="4"></textarea>
      <button id="send">Send the report</button>
    </form>
    <article id="text"></article>
  </main>
  <script>
    const words = ('the quarter closed with steady growth in every region while support queues shrank and ' +
      'the new release reached most customers ahead of plan figures below are preliminary').split(' ');
    const text = document.getElementById('text');
    for (let i = 0; i < 40; ++i) {
      if (i % 6 === 2) { const c = document.createElement('div'); c.className = 'card'; text.appendChild(c); }
      const p = document.createElement('p');
      let s = '';
      for (let k = 0; k < 60; ++k) s += words[(i * 7 + k * 3) % words.length] + ' ';
      p.textContent = (i + 1) + '. ' + s;
      text.appendChild(p);
    }
  </script>
</body></html>
EOF
  cat >"$WORK/app.html" <<'EOF'
<!doctype html>
<html><head><meta charset="utf-8"><title>Bench app window</title>
<style>
  body { font: 14px "DejaVu Sans", sans-serif; margin: 0; height: 100vh; display: grid;
         grid-template-columns: 220px 1fr; grid-template-rows: 44px 1fr; background: #1e2230; color: #e6e9f0; }
  #bar { grid-column: 1 / 3; background: linear-gradient(#3b4258, #2b3042); display: flex; align-items: center;
         gap: 14px; padding: 0 14px; border-bottom: 1px solid #141722; }
  .tool { width: 26px; height: 26px; border-radius: 6px; background: #59627f; }
  #side { background: #252a3a; overflow: hidden; }
  .item { padding: 10px 16px; border-bottom: 1px solid #2f3548; }
  .item.sel { background: #3a6ff7; }
  #main { position: relative; overflow: hidden; }
  #photo { position: absolute; left: 24px; top: 24px; width: 46%; height: 52%; border-radius: 8px;
           background: radial-gradient(ellipse at 25% 30%, #fde7b0, #f08a4b 35%, #6a2c70 70%, #1b1b3a),
                       #000; }
  canvas { position: absolute; right: 24px; top: 24px; width: 44%; height: 52%; background: #151925;
           border-radius: 8px; }
  #status { position: absolute; left: 24px; bottom: 16px; right: 24px; height: 30%; background: #151925;
            border-radius: 8px; padding: 10px; font-family: "DejaVu Sans Mono", monospace; overflow: hidden; }
</style></head>
<body>
  <div id="bar"><div class="tool"></div><div class="tool"></div><div class="tool"></div><b>Studio</b></div>
  <div id="side"></div>
  <div id="main"><div id="photo"></div><canvas id="chart" width="800" height="500"></canvas>
    <div id="status"></div></div>
  <script>
    const busy = location.hash === '#busy';
    const side = document.getElementById('side');
    for (let i = 0; i < 40; ++i) {
      const d = document.createElement('div');
      d.className = 'item' + (i === 0 ? ' sel' : '');
      d.textContent = 'Project ' + String(i + 1).padStart(2, '0') + ' \u2014 draft';
      d.onclick = () => { for (const e of side.children) e.classList.remove('sel'); d.classList.add('sel'); };
      side.appendChild(d);
    }
    const cv = document.getElementById('chart'), g = cv.getContext('2d');
    const status = document.getElementById('status');
    let t = 0, line = 0;
    function draw() {
      g.clearRect(0, 0, 800, 500);
      const grad = g.createLinearGradient(0, 0, 0, 500);
      grad.addColorStop(0, 'rgba(58,111,247,0.9)'); grad.addColorStop(1, 'rgba(58,111,247,0.05)');
      g.beginPath(); g.moveTo(0, 500);
      for (let x = 0; x <= 800; x += 8) g.lineTo(x, 260 + 120 * Math.sin((x + t * 6) / 70) * Math.cos(x / 230));
      g.lineTo(800, 500); g.closePath(); g.fillStyle = grad; g.fill();
      g.fillStyle = '#ffd36e';
      for (let k = 0; k < 12; ++k) g.fillRect(30 + k * 62, 480 - (80 + 60 * Math.sin(k + t / 9)), 36, 80 + 60 * Math.sin(k + t / 9));
      if (busy || t === 0) {
        if (t % 3 === 0) {
          status.textContent += 'step ' + (++line) + ': rendering tile ' + (line * 37 % 101) + ' of 101\n';
          if (status.textContent.length > 2000) status.textContent = status.textContent.slice(-1500);
          status.scrollTop = status.scrollHeight;
        }
      }
      ++t;
      if (busy) requestAnimationFrame(draw);
    }
    draw();
  </script>
</body></html>
EOF
}

# --- Recording one scene -----------------------------------------------------------------------------------
# start_chromium W H URL TITLE [--app]: a window filling the screen, waited for by its title.
start_chromium() {
  local w=$1 h=$2 url=$3 title=$4 mode=${5:-}
  local flags=(--disable-gpu --disable-quic --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --hide-scrollbars --user-data-dir="$WORK/chromium-profile-$RANDOM"
    --window-position=0,0 --window-size="$w,$h" --force-device-scale-factor=1)
  [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
  if [ "$mode" = --app ]; then flags+=("--app=$url"); else flags+=("$url"); fi
  chromium "${flags[@]}" >"$WORK/chromium.log" 2>&1 &
  PIDS+=("$!")
  timeout 30 bash -c "until xdotool search --onlyvisible --name '$title' >/dev/null 2>&1; do sleep 0.2; done" || {
    echo "chromium did not show '$title'" >&2; return 1; }
  sleep 2  # first paint settles
}

# One action of a plan, run at its time: click X Y | type TEXT | wheel X Y N (N>0 down) | move X Y
LAST_X=0 LAST_Y=0
do_action() {
  local kind=$1; shift
  case "$kind" in
    click)
      glide "$1" "$2"
      xdotool click 1
      CLICKED+=("$(awk -v s="$START" -v c="$(now)" 'BEGIN { printf "%d", (c - s) * 1000 + 0.5 }') $1 $2")
      ;;
    type) xdotool type --delay 90 "$*" ;;
    key) xdotool key "$@" ;;
    wheel)
      glide "$1" "$2"
      local button=5 n=$3
      [ "$n" -lt 0 ] && { button=4; n=$(( -n )); }
      for _ in $(seq "$n"); do xdotool click "$button"; sleep 0.08; done
      ;;
    move) glide "$1" "$2" ;;
  esac
}
# Moves the pointer to X Y in five steps over 0.4 s.
glide() {
  local step
  for step in 1 2 3 4 5; do
    xdotool mousemove $(( LAST_X + ($1 - LAST_X) * step / 5 )) $(( LAST_Y + ($2 - LAST_Y) * step / 5 ))
    sleep 0.08
  done
  LAST_X=$1 LAST_Y=$2
}

# record_scene NAME: sets up the scene's windows, records RECORD_SECONDS at 30 fps while running its plan,
# and leaves REC_DIR/NAME.mp4 and REC_DIR/NAME.clicks.json.
record_scene() {
  local name=$1 kind res motion w h plan=()
  IFS=- read -r kind res motion <<<"$name"
  case "$res" in 720) w=1280 h=720 ;; 1080) w=1920 h=1080 ;; *) echo "bad scene $name" >&2; return 1 ;; esac
  start_xvfb "$w" "$h" 95
  local cols=$(( w / 10 )) rows=$(( h / 21 ))
  case "$kind-$motion" in
    term-busy)
      xterm -geometry "${cols}x${rows}+0+0" -fa 'DejaVu Sans Mono' -fs 12 -bg '#101418' -fg '#d8dee9' -e bash -c \
        'for i in $(seq 1 400); do ls -la --color=always /usr/lib | head -n 12; echo "--- pass $i"; sleep 0.06; done; sleep 60' \
        >/dev/null 2>&1 &
      PIDS+=("$!")
      plan=("1.2 click $(( w / 3 )) $(( h / 3 ))" "3.6 click $(( w * 2 / 3 )) $(( h * 2 / 3 ))")
      ;;
    term-still)
      xterm -geometry "${cols}x${rows}+0+0" -fa 'DejaVu Sans Mono' -fs 12 -bg '#101418' -fg '#d8dee9' -e bash -c \
        'PS1="\[\e[32m\]user@bench\[\e[0m\]:\[\e[34m\]~/project\[\e[0m\]\$ " bash --norc -i' >/dev/null 2>&1 &
      PIDS+=("$!")
      sleep 1
      plan=("0.8 click $(( w / 4 )) $(( h / 5 ))" "1.2 type git status --short" "4.0 key Return")
      ;;
    browser-busy)
      start_chromium "$w" "$h" "file://$WORK/form.html" "Bench form page"
      plan=("0.8 click 200 240" "1.0 type Ada Lovelace" "2.6 wheel $(( w * 2 / 3 )) $(( h / 2 )) 6"
        "4.2 wheel $(( w * 2 / 3 )) $(( h / 2 )) -3" "5.2 click 140 560")
      ;;
    browser-still)
      start_chromium "$w" "$h" "file://$WORK/form.html" "Bench form page"
      plan=("1.5 click 200 240" "2.0 type Ada")
      ;;
    app-busy)
      start_chromium "$w" "$h" "file://$WORK/app.html#busy" "Bench app window" --app
      plan=("1.0 click 110 160" "3.0 click 110 260" "4.5 wheel 110 400 4")
      ;;
    app-still)
      start_chromium "$w" "$h" "file://$WORK/app.html" "Bench app window" --app
      plan=("2.0 click 110 200")
      ;;
    *) echo "bad scene $name" >&2; return 1 ;;
  esac
  sleep 0.5
  LAST_X=$(( w / 2 )) LAST_Y=$(( h / 2 ))
  xdotool mousemove "$LAST_X" "$LAST_Y"
  ffmpeg -nostdin -hide_banner -loglevel info -f x11grab -draw_mouse 1 -framerate 30 -video_size "${w}x${h}" \
    -i "$DISPLAY.0" -t "$RECORD_SECONDS" -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p \
    -y "$WORK/rec.mp4" >"$WORK/ffmpeg-record.log" 2>&1 &
  local record_pid=$!
  PIDS+=("$record_pid")
  # x11grab stamps frames with the wall clock: its first stamp is the input's start, on the clock of `date`.
  START=""
  for _ in $(seq 1 200); do
    START=$(sed -n 's/.*Duration: N\/A, start: \([0-9.]*\).*/\1/p' "$WORK/ffmpeg-record.log" | head -n 1)
    [ -n "$START" ] && break
    sleep 0.05
  done
  [ -n "$START" ] || { cat "$WORK/ffmpeg-record.log" >&2; echo "the recording did not start" >&2; return 1; }
  CLICKED=()
  local entry at rest wait_s
  for entry in "${plan[@]}"; do
    read -r at rest <<<"$entry"
    wait_s=$(awk -v s="$START" -v at="$at" -v t="$(now)" 'BEGIN { d = s + at - t; printf "%.3f", (d > 0 ? d : 0) }')
    sleep "$wait_s"
    # shellcheck disable=SC2086
    do_action $rest
  done
  timeout $(( RECORD_SECONDS + 20 )) tail --pid="$record_pid" -f /dev/null || true
  wait "$record_pid" || { cat "$WORK/ffmpeg-record.log" >&2; echo "the recording failed" >&2; return 1; }
  stop_pids
  {
    echo "["
    local i=0 c t x y
    for c in "${CLICKED[@]}"; do
      read -r t x y <<<"$c"
      [ $i = 0 ] || echo ","
      printf '  {"t_ms": %d, "x": %d, "y": %d}' "$t" "$x" "$y"
      i=$(( i + 1 ))
    done
    printf '\n]\n'
  } >"$REC_DIR/$name.clicks.json"
  mv "$WORK/rec.mp4" "$REC_DIR/$name.mp4"
}

# --- Measuring one output ----------------------------------------------------------------------------------
# measure NAME OUTPUT SECONDS BYTES: decodes OUTPUT (a GIF, or a frame pattern for PNG frames) at the output
# rate to raw RGBA, compares it with the reference frames and prints one table row.
measure() {
  local label=$1 out=$2 seconds=$3 bytes=$4 psnr minp count ssim status=0 res
  if [[ "$out" == *.gif ]]; then
    ffmpeg -nostdin -hide_banner -loglevel error -y -i "$out" -vf "fps=$FPS" -fps_mode passthrough \
      -f rawvideo -pix_fmt rgba "$WORK/cand.rgba"
  else
    ffmpeg -nostdin -hide_banner -loglevel error -y -framerate "$FPS" -start_number 1 -i "$out" \
      -f rawvideo -pix_fmt rgba "$WORK/cand.rgba"
  fi
  res=$("$PSNR_TOOL" psnr-png "$WORK/frames" "$WORK/cand.rgba") || status=$?
  [ "$status" = 0 ] || [ "$status" = 3 ] || { echo "could not compare $label" >&2; exit 1; }
  read -r psnr minp _ count <<<"$res"
  ssim=$(ffmpeg -nostdin -hide_banner -loglevel info -f rawvideo -pix_fmt rgba -s "${WIDTH}x${HEIGHT}" \
      -framerate "$FPS" -i "$WORK/cand.rgba" -framerate "$FPS" -start_number 1 -i "$WORK/frames/frame_%06d.png" \
      -lavfi "[0]format=gbrp[a];[1]format=gbrp[b];[a][b]ssim" -f null - 2>&1 |
    sed -n 's/.*SSIM .*All:\([0-9.]*\).*/\1/p' | tail -n 1)
  rm -f "$WORK/cand.rgba"
  printf '%-26s %9.3f %11d %8.2f %8.2f %8.5f %6s%s\n' "$label" "$seconds" "$bytes" "$psnr" "$minp" "${ssim:-0}" \
    "$count" "$([ "$count" = "$FRAMES" ] || echo '  (frame count differs)')" | tee -a "$WORK/rows.txt"
}

# --- Main --------------------------------------------------------------------------------------------------
write_pages
echo "velmora: $VELMORA; --quality: $([ $HAS_QUALITY = 1 ] && echo "yes, default $DEFAULT_QUALITY" || echo no);" \
  "cores: ${CPUS:-all $(nproc)}; runs: $RUNS (best kept); $(date -u '+%F %T') UTC"
for scene in $SCENES; do
  if [ ! -f "$REC_DIR/$scene.mp4" ]; then
    record_scene "$scene" || { echo "recording $scene failed" >&2; exit 1; }
  fi
  rec="$REC_DIR/$scene.mp4"
  rec_frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$rec")
  rec_size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$rec")
  render_args=("$rec" --clicks "$REC_DIR/$scene.clicks.json" --fps "$FPS")
  rm -rf "$WORK/frames"
  timeout 900 "$VELMORA" render "${render_args[@]}" -o "$WORK/frames/" >/dev/null
  read -r WIDTH HEIGHT FRAMES < <("$PSNR_TOOL" size "$WORK/frames")
  echo
  echo "== $scene: recording $rec_size, $rec_frames frames at 30 fps, clicks $(tr -d '\n ' <"$REC_DIR/$scene.clicks.json");" \
    "framed frames $FRAMES of ${WIDTH}x${HEIGHT} at $FPS fps"
  printf '%-26s %9s %11s %8s %8s %8s %6s\n' output seconds bytes psnr_dB min_dB ssim frames
  : >"$WORK/rows.txt"

  # velmora: whole render from the recording.
  if [ "$HAS_QUALITY" = 1 ]; then
    qs=$(printf '%s\n' $QUALITIES "$DEFAULT_QUALITY" | sort -n -u)
    for q in $qs; do
      t=$(best_time "$VELMORA" render "${render_args[@]}" --quality "$q" -o "$WORK/v.gif")
      label="velmora q$q"; [ "$q" = "$DEFAULT_QUALITY" ] && label="velmora q$q (default)"
      measure "$label" "$WORK/v.gif" "$t" "$(stat -c %s "$WORK/v.gif")"
    done
  else
    t=$(best_time "$VELMORA" render "${render_args[@]}" -o "$WORK/v.gif")
    measure "velmora (default)" "$WORK/v.gif" "$t" "$(stat -c %s "$WORK/v.gif")"
  fi
  rss=$( { /usr/bin/time -f '%M' "${PIN[@]}" "$VELMORA" render "${render_args[@]}" -o "$WORK/v.gif" >/dev/null; } 2>&1 | tail -n 1)

  if [ "${PEERS:-1}" = 0 ]; then
    echo "(velmora: whole render from the MP4, peak RSS $rss KiB)"
    continue
  fi
  # ffmpeg: the two usual settings.
  ff_in=(ffmpeg -nostdin -hide_banner -loglevel error -y -framerate "$FPS" -start_number 1
    -i "$WORK/frames/frame_%06d.png")
  t=$(best_time "${ff_in[@]}" \
    -lavfi "split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither=none:diff_mode=rectangle" \
    -loop 0 "$WORK/ff.gif")
  measure "ffmpeg diff, no dither" "$WORK/ff.gif" "$t" "$(stat -c %s "$WORK/ff.gif")"
  t=$(best_time "${ff_in[@]}" -lavfi "split[a][b];[a]palettegen[p];[b][p]paletteuse" -loop 0 "$WORK/ffd.gif")
  measure "ffmpeg default (dither)" "$WORK/ffd.gif" "$t" "$(stat -c %s "$WORK/ffd.gif")"

  # gifski at several qualities.
  for q in $GIFSKI_QUALITIES; do
    t=$(best_time "$GIFSKI" --quiet --fps "$FPS" --width "$WIDTH" --quality "$q" -o "$WORK/gs.gif" "$WORK"/frames/*.png)
    measure "gifski q$q" "$WORK/gs.gif" "$t" "$(stat -c %s "$WORK/gs.gif")"
  done

  # pngquant per frame (256 colours, PNG files, no GIF): libimagequant's quantizer alone.
  pngquant_modes="fs nofs"
  [ "${PNGQUANT:-1}" = 0 ] && pngquant_modes=""
  for mode in $pngquant_modes; do
    rm -rf "$WORK/pq" && mkdir -p "$WORK/pq"
    extra=(); [ "$mode" = nofs ] && extra=(--nofs)
    jobs=$( "${PIN[@]}" nproc )
    t=$(best_time bash -c 'cd "$1" && shift && ls frame_*.png | xargs -P "$1" -n 1 pngquant --force --ext .q.png "${@:2}"' \
      _ "$WORK/frames" "$jobs" "${extra[@]}")
    for f in "$WORK"/frames/*.q.png; do b=$(basename "$f" .q.png); mv "$f" "$WORK/pq/$b.png"; done
    measure "pngquant frames ($mode)" "$WORK/pq/frame_%06d.png" "$t" "$(cat "$WORK"/pq/*.png | wc -c)"
  done
  echo "(velmora: whole render from the MP4, peak RSS $rss KiB; the others: encode of the $FRAMES PNG frames alone;" \
    "pngquant: PNG bytes, not a GIF)"
done
