#!/usr/bin/env bash
# Measures `velmora record` on a busy 1920x1080 screen: a private Xvfb (first free display from
# :90, claimed like the tests claim theirs) running an xterm that scrolls without pause and, when
# chromium is installed, a non-headless Chromium showing a local page with an animation. Reports
# the dropped frames, the CPU the capture used (from /proc/PID/stat), the peak RSS (/usr/bin/time)
# and the time from the stop (SIGINT) to the finished file.
# Usage: bench/record_bench.sh [BUILD_DIR] [SECONDS (default 60)] [OUTPUT (default record_bench.mp4)] [FPS (default 30)]
# RECORD_ARGS are further options for `velmora record` (e.g. "--output-fps 1" for a quick render).
# For a smaller machine, run the whole bench under taskset (taskset -c 0,1 bench/record_bench.sh):
# the X server and the programs on screen then share those cores with velmora, as they would.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECONDS_TO_RECORD="${2:-60}"
OUT_NAME="${3:-record_bench.mp4}"
FPS="${4:-30}"
VELMORA="$BUILD/velmora"
[ -x "$VELMORA" ] || cmake --build "$BUILD" --target velmora -j 6 >/dev/null
command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed" >&2; exit 1; }

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$ROOT/bench/lib/xvfb.sh"

start_xvfb 1920 1080 90 || exit 1

# The programs on screen, each bounded by the recording's length plus a margin.
LIMIT=$((SECONDS_TO_RECORD + 120))
if command -v xterm >/dev/null; then
  xterm -geometry 180x50+0+0 -e timeout "$LIMIT" sh -c 'while :; do ls -lR /usr/share; done' >/dev/null 2>&1 &
  PIDS+=($!)
fi
BROWSER="no"
for name in chromium chromium-browser google-chrome; do
  if command -v "$name" >/dev/null; then
    cat >"$WORK/page.html" <<'EOF'
<!doctype html><title>bench</title>
<style>body{margin:0;background:#10202a}div{position:absolute;width:240px;height:160px;background:#e5a93c;
animation:m 3s linear infinite alternate}@keyframes m{from{left:0;top:0}to{left:700px;top:500px}}</style>
<div></div><p style="color:#fff;font:24px sans-serif;margin:300px 40px">velmora record bench</p>
EOF
    timeout "$LIMIT" "$name" --headless=false --no-sandbox --disable-gpu --disable-quic --no-first-run \
      --disable-background-networking --disable-component-update --disable-sync \
      --user-data-dir="$WORK/profile" --window-position=960,0 --window-size=960,1080 \
      "file://$WORK/page.html" >/dev/null 2>&1 &
    PIDS+=($!)
    BROWSER="$name"
    break
  fi
done
sleep 3

echo "Xvfb $DISPLAY at 1920x1080x24, $(nproc) cores; xterm scrolling; browser: $BROWSER"
echo "Recording ${SECONDS_TO_RECORD} s at $FPS fps into $OUT_NAME (stopped with SIGINT)"
cd "$WORK"
/usr/bin/time -f "%M" -o "$WORK/rss" "$VELMORA" record --display "$DISPLAY" --seconds $((SECONDS_TO_RECORD + 600)) \
  --fps "$FPS" ${RECORD_ARGS:-} -o "$OUT_NAME" >"$WORK/stdout" 2>"$WORK/stderr" &
TIME_PID=$!
# The velmora process under /usr/bin/time.
for _ in $(seq 1 100); do
  VPID="$(pgrep -P "$TIME_PID" -x velmora || true)"
  [ -n "$VPID" ] && break
  sleep 0.05
done
[ -n "$VPID" ] || { echo "velmora did not start" >&2; cat "$WORK/stderr" >&2; exit 1; }
TICKS="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
for _ in $(seq 1 100); do grep -q "Recording X display" "$WORK/stdout" && break; sleep 0.05; done
START_TICKS="$(cpu_ticks "$VPID")"
START_NS="$(date +%s%N)"
sleep "$SECONDS_TO_RECORD"
STOP_TICKS="$(cpu_ticks "$VPID")"
STOP_NS="$(date +%s%N)"
CAPTURE_HWM_KB="$(awk '/^VmHWM/{print $2}' "/proc/$VPID/status")"
kill -INT "$VPID"
wait "$TIME_PID" || { echo "velmora failed:" >&2; cat "$WORK/stderr" >&2; exit 1; }
DONE_NS="$(date +%s%N)"

WALL=$(awk -v a="$START_NS" -v b="$STOP_NS" 'BEGIN{printf "%.2f", (b-a)/1e9}')
CPU=$(awk -v t=$((STOP_TICKS - START_TICKS)) -v hz="$TICKS" -v w="$WALL" 'BEGIN{printf "%.0f", 100*t/hz/w}')
tr '\r' '\n' <"$WORK/stderr" | grep -E "^\[\+\] Captured" || true
grep -E "^SUCCESS" "$WORK/stdout" || true
echo "CPU during capture: ${CPU}% of one core (over ${WALL} s)"
echo "Peak RSS during capture: $((CAPTURE_HWM_KB / 1024)) MB; whole run (capture and render): $(($(tail -1 "$WORK/rss") / 1024)) MB"
awk -v a="$STOP_NS" -v b="$DONE_NS" 'BEGIN{printf "Stop to finished file: %.2f s\n", (b-a)/1e9}'
