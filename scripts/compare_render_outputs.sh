#!/usr/bin/env bash
# Runs two velmora builds through the same `render` jobs and compares, byte for byte, what each
# writes: GIF, MP4, WebM, a folder of PNG frames and PNG/JPEG stills, from a video file, a
# folder of PNG frames and a still picture, with clicks and timeline edits, together with the
# console text and exit code of each job (and of a few refused ones).
#
#   scripts/compare_render_outputs.sh OLD_BINARY NEW_BINARY
#
# The VP9 encoder does not repeat its bytes from one run to the next even with the same binary,
# so a WebM (or MP4) whose bytes differ counts as identical when every decoded frame is (ffmpeg's
# framemd5); the report says so.
#
# Exit status: 0 all identical, 1 something differs, 2 usage or no ffmpeg to make the inputs.
set -uo pipefail

if [ $# -ne 2 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then
  echo "usage: $0 OLD_BINARY NEW_BINARY (both executable)" >&2
  exit 2
fi
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed to make the inputs" >&2; exit 2; }
OLD="$(realpath "$1")"
NEW="$(realpath "$2")"
WORK="$(mktemp -d)"
trap '[ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"' EXIT

IN="$WORK/inputs"
mkdir -p "$IN/frames"
ffmpeg -v error -f lavfi -i testsrc2=size=640x360:rate=30:duration=3 -pix_fmt yuv420p "$IN/clip.mp4"
ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=10:duration=1.5 "$IN/frames/f%03d.png"
ffmpeg -v error -f lavfi -i testsrc2=size=800x600 -frames:v 1 "$IN/still.png"
cat >"$IN/clicks.json" <<'JSON'
[{"t_ms": 300, "x": 120, "y": 80}, {"t_ms": 1500, "x": 500, "y": 300, "zoom": 2.5},
 {"t_ms": 2400, "x": 320, "y": 180, "zoom": false}]
JSON

# name | arguments after `render` (INPUT paths are relative to the inputs folder)
JOBS=(
  "gif|clip.mp4 --clicks clicks.json -t SunsetRose -o out.gif"
  "gif_q|clip.mp4 --click 800,200,100 --quality 30 --fps 12 -o out.gif"
  "gif_ring|clip.mp4 --click 900,320,180 --click-style ring --aspect 1:1 -o out.gif"
  "gif_edits|clip.mp4 --clicks clicks.json --trim 0.2..2.8 --cut 1..1.4 --speed 1.6..2.2=2 --click-offset -100 -o out.gif"
  "gif_idle|clip.mp4 --clicks clicks.json --idle-limit 0.5 -o out.gif"
  "mp4|clip.mp4 --clicks clicks.json --aspect 9:16 -o out.mp4"
  "webm|clip.mp4 --click 600,100,50 --background '#203040' --fps 20 -o out.webm"
  "frames|frames --click 500,100,100 -o outframes/"
  "frames_gif|frames --click 200,300,200 --fit fill --shadow none -o out.gif"
  "still_png|still.png -o out.png"
  "still_jpg|still.png --aspect 9:16 --padding 80 -o out.jpg"
  "still_mp4|still.png -o out.mp4"
  "bad_ext|clip.mp4 -o out.avi"
  "bad_click|clip.mp4 --click 100,9000,10 -o out.gif"
  "still_clicks|still.png --click 100,10,10 -o out.png"
)

run_job() {  # BIN DIR ARGS
  mkdir -p "$2"
  cp -r "$IN"/. "$2"/
  (cd "$2" && eval "\"$1\" render $3" >stdout.txt 2>stderr.txt; echo $? >rc.txt)
  # The inputs are the same for both; only what the render wrote is compared.
  (cd "$2" && rm -rf clip.mp4 frames still.png clicks.json)
}

# Same decoded frames in every differing video file of the two folders.
same_frames() {  # DIR_A DIR_B
  local f
  for f in $(diff -rq "$1" "$2" | sed -n 's/^Files \(.*\) and .* differ$/\1/p'); do
    case "$f" in *.webm|*.mp4) ;; *) return 1 ;; esac
    local g="$2/${f#"$1"/}"
    cmp -s <(ffmpeg -v error -i "$f" -f framemd5 - | grep -v '^#') \
           <(ffmpeg -v error -i "$g" -f framemd5 - | grep -v '^#') || return 1
  done
}

status=0
for job in "${JOBS[@]}"; do
  name="${job%%|*}"
  args="${job#*|}"
  run_job "$OLD" "$WORK/old/$name" "$args"
  run_job "$NEW" "$WORK/new/$name" "$args"
  if diff -r "$WORK/old/$name" "$WORK/new/$name" >/dev/null; then
    printf '%-13s identical  %s\n' "$name" "$(cd "$WORK/new/$name" && find . -type f | sort | wc -l) files"
  elif same_frames "$WORK/old/$name" "$WORK/new/$name"; then
    printf '%-13s identical  (same decoded frames; the container bytes vary run to run)\n' "$name"
  else
    printf '%-13s DIFFERS    %s\n' "$name" "$(diff -rq "$WORK/old/$name" "$WORK/new/$name" | tr '\n' ' ')"
    status=1
  fi
done
exit $status
