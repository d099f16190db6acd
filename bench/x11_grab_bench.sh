#!/usr/bin/env bash
# Measures the X11 screen grab at 1920x1080: starts a private Xvfb (first free display from :90),
# fills its screen, and runs velmora_x11_grab_bench against it. 30 fps needs < 33 ms per grab.
# Usage: bench/x11_grab_bench.sh [BUILD_DIR] [extra benchmark arguments…]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
shift || true
BENCH="$BUILD/bench/velmora_x11_grab_bench"
if [ ! -x "$BENCH" ]; then
  cmake --build "$BUILD" --target velmora_x11_grab_bench -j 6 >/dev/null
fi
command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 1; }

XVFB_PID=""
cleanup() { [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null; true; }
trap cleanup EXIT

source "$ROOT/bench/lib/xvfb.sh"
start_xvfb 1920 1080 90 || exit 1

# Something on screen other than black: an xterm when there is one.
if command -v xterm >/dev/null; then
  DISPLAY=":$DISPLAY_NUMBER" xterm -geometry 200x60+100+100 -e sleep 60 >/dev/null 2>&1 &
  XTERM_PID=$!
  trap 'kill $XTERM_PID 2>/dev/null; cleanup' EXIT
  sleep 0.5
fi
echo "Xvfb :$DISPLAY_NUMBER at 1920x1080x24, $(nproc) cores"
DISPLAY=":$DISPLAY_NUMBER" "$BENCH" "$@"
