#!/usr/bin/env bash
# `velmora record --keys --audio` to MP4, before and after: bench/record_bench.sh (a busy
# 1920x1080 Xvfb screen at 30 fps, stopped with SIGINT) for two binaries, with a private
# PulseAudio server (a null sink playing a sine, its monitor the default source) for the sound.
# Prints, per run, the capture line, the CPU and peak RSS of the capture, and the wait from the
# stop to the finished file.
# Usage: bench/record_keys_audio_bench.sh [BUILD_DIR (default build)] [BASE_BINARY (default /tmp/velmora-base)] [SECONDS (default 30)]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
BASE="${2:-/tmp/velmora-base}"
SECONDS_TO_RECORD="${3:-30}"
[ -x "$BASE" ] || { echo "no base binary at $BASE" >&2; exit 1; }
command -v pulseaudio >/dev/null || { echo "pulseaudio is not installed" >&2; exit 1; }
WORK="$(mktemp -d)"
PULSE_PID=""
cleanup() {
  if [ -n "$PULSE_PID" ]; then kill "$PULSE_PID" 2>/dev/null || true; wait "$PULSE_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
# record_bench.sh runs BUILD_DIR/velmora: a folder that names the base binary so.
mkdir "$WORK/base"
ln -s "$BASE" "$WORK/base/velmora"

cat >"$WORK/server.pa" <<PA
load-module module-native-protocol-unix socket=$WORK/pulse.socket auth-anonymous=1
load-module module-null-sink sink_name=speakers rate=48000
load-module module-sine sink=speakers frequency=440
set-default-source speakers.monitor
PA
HOME="$WORK" XDG_RUNTIME_DIR="$WORK" timeout $((4 * SECONDS_TO_RECORD + 600)) pulseaudio -n -F "$WORK/server.pa" \
  --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no --log-target=stderr 2>"$WORK/pulse.log" &
PULSE_PID=$!
for _ in $(seq 1 300); do [ -S "$WORK/pulse.socket" ] && break; sleep 0.05; done
[ -S "$WORK/pulse.socket" ] || { echo "pulseaudio did not start:" >&2; cat "$WORK/pulse.log" >&2; exit 1; }
export PULSE_SERVER="unix:$WORK/pulse.socket"

for which in before after; do
  dir="$WORK/base"; [ "$which" = after ] && dir="$BUILD"
  echo "=== $which: record --keys --audio, ${SECONDS_TO_RECORD} s to MP4"
  RECORD_ARGS="--keys --audio" "$ROOT/bench/record_bench.sh" "$dir" "$SECONDS_TO_RECORD" record_bench.mp4 30 2>&1 |
    grep -vE "^(Xvfb|Recording) "
done
