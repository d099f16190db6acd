#!/usr/bin/env bash
# Peak memory of `velmora render` on a long input: a 60 s 1920x1080 30 fps H.264 file (ffmpeg's testsrc2)
# rendered to GIF and to MP4. A render streams frame by frame, so the figure must stay that of a few
# frames however long the input (target: at most 250 MB).
# Usage: bench/render_rss.sh [BUILD_DIR] (default: build). KEEP=1 keeps the work folder.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(mkdir -p "${1:-$ROOT/build}" && cd "${1:-$ROOT/build}" && pwd)"
source "$ROOT/scripts/setup.sh"
ensure_packages ffmpeg time
[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target velmora -j "${JOBS:-6}" >/dev/null
VELMORA="${VELMORA:-$BUILD/velmora}"  # another build of velmora may be named
LIMIT_KIB=$(( 250 * 1024 ))

WORK="$(mktemp -d "${TMPDIR:-/tmp}/velmora-render-rss.XXXXXX")"
cleanup() { if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $WORK" >&2; else rm -rf "$WORK"; fi; }
trap cleanup EXIT

timeout 600 ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=60 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$WORK/long.mp4"
# A click now and then, so the render zooms as it would on a real recording.
printf '[{"t_ms": 5000, "x": 400, "y": 300}, {"t_ms": 21000, "x": 1500, "y": 800},
  {"t_ms": 38000, "x": 960, "y": 540}, {"t_ms": 52000, "x": 200, "y": 900}]\n' >"$WORK/clicks.json"
echo "input: 60 s 1920x1080 30 fps H.264, $(stat -c %s "$WORK/long.mp4") bytes"

worst=0
measure() {  # measure LABEL OUTPUT
  local t0 t1 kib
  t0=$(date +%s.%N)
  if ! timeout 1200 /usr/bin/time -f %M -o "$WORK/time.txt" "$VELMORA" render "$WORK/long.mp4" \
      --clicks "$WORK/clicks.json" -o "$2" >"$WORK/render.log" 2>&1; then
    cat "$WORK/render.log" >&2
    echo "render to $1 failed" >&2
    exit 1
  fi
  t1=$(date +%s.%N)
  kib=$(tail -n 1 "$WORK/time.txt")
  [ "$kib" -gt "$worst" ] && worst=$kib
  awk -v l="$1" -v k="$kib" -v b="$(stat -c %s "$2")" -v t0="$t0" -v t1="$t1" -v lim="$LIMIT_KIB" 'BEGIN {
    printf "%-4s peak RSS %7d KiB (%6.1f MiB) %s; %.1f s; %d bytes\n", l, k, k / 1024,
      (k <= lim ? "within 250 MiB" : "OVER 250 MiB"), t1 - t0, b }'
  rm -f "$2"
}
measure GIF "$WORK/out.gif"
measure MP4 "$WORK/out.mp4"
[ "$worst" -le "$LIMIT_KIB" ] && echo "target met: peak RSS <= 250 MiB" || echo "target MISSED: peak RSS > 250 MiB"
