#!/usr/bin/env bash
# Render speed on real screen recordings: paired runs, medians and ratios.
#
# Takes the recordings bench/gif_quality.sh makes (REC_DIR, by default BUILD/gif_quality; run that script
# once first, or point REC_DIR at a folder of NAME.mp4 + NAME.clicks.json). Per recording, in rounds that
# alternate the commands (so a busy neighbour on the machine hits all of them alike):
#   - velmora's whole GIF render (decode + compose + encode, 15 fps, default --quality) against ffmpeg's
#     encode alone of velmora's framed PNG frames (palettegen diff + paletteuse rectangle, no dither, the
#     faster of its two usual settings): the ratio ffmpeg / velmora is how many times faster velmora is;
#   - velmora's MP4 and WebM renders (1280x720, 30 fps): the ratio recording length / render time is how
#     many times faster than real time they run;
#   - with BASELINE=PATH, the same velmora commands of another binary too, and the ratio before / after.
# Also the peak RSS of each velmora command (one extra run).
#
# Usage: bench/render_speed.sh [BUILD_DIR] (default: build)
#   CPUS=0,1         run every timed command under `taskset -c CPUS`
#   SCENES="..."     recordings (default: the 1080p ones of bench/gif_quality.sh)
#   ROUNDS=5         paired rounds (the median is kept)
#   OUTPUTS="gif mp4 webm"
#   BASELINE=PATH    a velmora binary to compare with (say, one built from main)
#   VELMORA=PATH     the velmora binary measured (default BUILD/velmora)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
REC_DIR="${REC_DIR:-$BUILD/gif_quality}"
SCENES="${SCENES:-term-1080-still browser-1080-busy app-1080-busy}"
ROUNDS="${ROUNDS:-5}"
OUTPUTS="${OUTPUTS:-gif mp4 webm}"
VELMORA="${VELMORA:-$BUILD/velmora}"
BASELINE="${BASELINE:-}"
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed (apt-get install ffmpeg)" >&2; exit 1; }
[ -x "$VELMORA" ] || { echo "no $VELMORA: build it first" >&2; exit 1; }
PIN=()
[ -n "${CPUS:-}" ] && PIN=(taskset -c "$CPUS")
WORK="$(mktemp -d "${TMPDIR:-/tmp}/velmora-render-speed.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# Wall-clock seconds of a pinned command.
seconds() {
  local a b
  a=$(date +%s.%N)
  timeout 900 "${PIN[@]}" "$@" >"$WORK/last.log" 2>&1 || { cat "$WORK/last.log" >&2; echo "failed: $*" >&2; exit 1; }
  b=$(date +%s.%N)
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f\n", b - a }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
peak_rss_mb() {
  { /usr/bin/time -f '%M' "${PIN[@]}" "$@" >/dev/null 2>"$WORK/time.log"; } || true
  awk 'END { printf "%.0f", $1 / 1024 }' "$WORK/time.log"
}

echo "render speed: $VELMORA${BASELINE:+ (baseline $BASELINE)}; cores: ${CPUS:-all $(nproc)}; rounds: $ROUNDS (median);" \
  "load $(cut -d' ' -f1-3 /proc/loadavg); $(date -u '+%F %T') UTC"
for scene in $SCENES; do
  rec="$REC_DIR/$scene.mp4"
  [ -f "$rec" ] || { echo "no recording $rec: run bench/gif_quality.sh first (it keeps them in REC_DIR)" >&2; exit 1; }
  length=$(ffprobe -v error -select_streams v:0 -show_entries format=duration -of csv=p=0 "$rec")
  size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$rec")
  args=("$rec" --clicks "$REC_DIR/$scene.clicks.json")
  rm -rf "$WORK/frames"
  "$VELMORA" render "${args[@]}" --fps 15 -o "$WORK/frames/" >/dev/null
  : >"$WORK/times"
  for _ in $(seq "$ROUNDS"); do
    for out in $OUTPUTS; do
      fps=(); [ "$out" = gif ] && fps=(--fps 15)
      echo "$out $(seconds "$VELMORA" render "${args[@]}" "${fps[@]}" -o "$WORK/v.$out")" >>"$WORK/times"
      [ -n "$BASELINE" ] && echo "$out-base $(seconds "$BASELINE" render "${args[@]}" "${fps[@]}" -o "$WORK/b.$out")" >>"$WORK/times"
      if [ "$out" = gif ]; then
        echo "ffmpeg $(seconds ffmpeg -nostdin -hide_banner -loglevel error -y -framerate 15 -start_number 1 \
          -i "$WORK/frames/frame_%06d.png" \
          -lavfi 'split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither=none:diff_mode=rectangle' \
          -loop 0 "$WORK/f.gif")" >>"$WORK/times"
      fi
    done
  done
  m() { grep "^$1 " "$WORK/times" | awk '{ print $2 }' | median; }
  echo
  echo "== $scene: $size, ${length}s"
  for out in $OUTPUTS; do
    t=$(m "$out")
    rss=$(peak_rss_mb "$VELMORA" render "${args[@]}" $([ "$out" = gif ] && echo --fps 15) -o "$WORK/v.$out")
    line=$(printf '%-5s velmora %7.3f s, %6s bytes, peak RSS %4s MB' "$out" "$t" "$(stat -c %s "$WORK/v.$out")" "$rss")
    if [ "$out" = gif ]; then
      f=$(m ffmpeg)
      line+=$(awk -v f="$f" -v t="$t" 'BEGIN { printf "; ffmpeg encode alone %.3f s: velmora %.2fx faster", f, f / t }')
    else
      line+=$(awk -v l="$length" -v t="$t" 'BEGIN { printf "; %.2fx real time", l / t }')
    fi
    if [ -n "$BASELINE" ]; then
      b=$(m "$out-base")
      line+=$(awk -v b="$b" -v t="$t" 'BEGIN { printf "; baseline %.3f s (baseline / this %.2f)", b, b / t }')
    fi
    echo "$line"
  done
done
