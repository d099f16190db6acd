#!/usr/bin/env bash
# Rendering while recording, before and after: bench/record_bench.sh (60 s of a busy 1920x1080
# Xvfb screen at 30 fps, stopped with SIGINT) for two binaries, to GIF on every core, and to GIF
# and to MP4 on two cores (the whole bench, X server and programs on screen included, under
# taskset -c 0,1). Prints, per run, the capture line (frames, dropped), the CPU and peak RSS of
# the capture, and the wait from the stop to the finished file.
# Both record with the default options (the pointer drawn from its own track, smoothed).
# Usage: bench/record_live_bench.sh [BUILD_DIR (default build)] [BASE_BINARY (default /tmp/velmora-base)] [SECONDS (default 60)]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
BASE="${2:-/tmp/velmora-base}"
SECONDS_TO_RECORD="${3:-60}"
[ -x "$BASE" ] || { echo "no base binary at $BASE" >&2; exit 1; }
# record_bench.sh runs BUILD_DIR/velmora: a folder that names the base binary so.
BASE_DIR="$(mktemp -d)"
trap 'rm -rf "$BASE_DIR"' EXIT
ln -s "$BASE" "$BASE_DIR/velmora"

run() {  # LABEL BUILD_DIR OUTPUT [taskset cores]
  local label="$1" dir="$2" out="$3" cores="${4:-}"
  local args=""
  echo "=== $label: $out${cores:+ on cores $cores}"
  if [ -n "$cores" ]; then
    RECORD_ARGS="$args" taskset -c "$cores" "$ROOT/bench/record_bench.sh" "$dir" "$SECONDS_TO_RECORD" "$out" 30 2>&1 | grep -vE "^(Xvfb|Recording) "
  else
    RECORD_ARGS="$args" "$ROOT/bench/record_bench.sh" "$dir" "$SECONDS_TO_RECORD" "$out" 30 2>&1 | grep -vE "^(Xvfb|Recording) "
  fi
}

for which in before after; do
  dir="$BASE_DIR"; [ "$which" = after ] && dir="$BUILD"
  run "$which" "$dir" record_bench.gif
  run "$which" "$dir" record_bench.gif 0,1
  run "$which" "$dir" record_bench.mp4 0,1
done
