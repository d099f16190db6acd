#!/usr/bin/env bash
# Render speed of two velmora builds on the same input, paired: each round runs both builds back
# to back (in alternating order), so that load from other work on the machine falls on both.
# Input: 6 s of a synthetic 1280x720 editor window at 30 fps (bench/look_input.py) with clicks
# 0.6 s apart and far apart; outputs: a GIF at 15 fps and an MP4 at 30 fps, 16:9 and 9:16.
# Prints each build's median wall time per case and new / old.
# Usage: bench/look_speed.sh OLD_BINARY [NEW_BINARY (default: build/velmora)] [ROUNDS (default: 5)]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OLD="$(realpath "${1:?usage: $0 OLD_BINARY [NEW_BINARY] [ROUNDS]}")"
NEW="$(realpath "${2:-$ROOT/build/velmora}")"
ROUNDS="${3:-5}"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/velmora-look-speed.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

python3 "$ROOT/bench/look_input.py" "$WORK/in" 180 1280x720
printf '[{"t_ms": 1000, "x": 330, "y": 220}, {"t_ms": 1600, "x": 1140, "y": 625},
  {"t_ms": 4200, "x": 640, "y": 400}]\n' >"$WORK/clicks.json"

run() {  # run BINARY OUTPUT ASPECT -> seconds
  local t0 t1
  rm -rf "$WORK/$2"
  t0=$(date +%s.%N)
  "$1" render "$WORK/in" -o "$WORK/$2" --clicks "$WORK/clicks.json" --aspect "$3" --fps "$4" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

printf '%-16s %9s %9s %9s\n' case old_s new_s new/old
for c in "out.gif 16:9 15" "out.mp4 16:9 30" "out.gif 9:16 15"; do
  read -r output aspect fps <<<"$c"
  : >"$WORK/old.txt"
  : >"$WORK/new.txt"
  for round in $(seq 1 "$ROUNDS"); do
    if [ $((round % 2)) -eq 1 ]; then
      run "$OLD" "$output" "$aspect" "$fps" >>"$WORK/old.txt"
      run "$NEW" "$output" "$aspect" "$fps" >>"$WORK/new.txt"
    else
      run "$NEW" "$output" "$aspect" "$fps" >>"$WORK/new.txt"
      run "$OLD" "$output" "$aspect" "$fps" >>"$WORK/old.txt"
    fi
  done
  old_m=$(median <"$WORK/old.txt")
  new_m=$(median <"$WORK/new.txt")
  printf '%-16s %9.3f %9.3f %9.3f\n' "${output#out.} $aspect" "$old_m" "$new_m" "$(echo "$new_m / $old_m" | bc -l)"
done
