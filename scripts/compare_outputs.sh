#!/usr/bin/env bash
# Runs two velmora builds through the same four sessions and compares, byte for byte, what
# each writes: the demo GIF, the captured still, a HUD render and an MCP render, together with
# their console text, exit codes and protocol answers. Also prints the peak resident memory
# of each build's MCP session (a 60-frame render).
#
#   scripts/compare_outputs.sh OLD_BINARY NEW_BINARY
#
# Exit status: 0 all identical, 1 something differs or a session failed to run, 2 usage.
# Clicks are stamped by the wall clock, so only the demo's scripted clicks (50 ms apart on a
# timer) move the camera; the HUD and MCP sessions record without clicks to stay repeatable.
# A session that differs is run once more (ATTEMPTS, default 2) to tell scheduling jitter
# from a real change; the report says when a second attempt was needed.
# SESSIONS picks some of them (default "demo capture hud mcp").
set -uo pipefail

if [ $# -ne 2 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then
  echo "usage: $0 OLD_BINARY NEW_BINARY (both executable)" >&2
  exit 2
fi
OLD="$(realpath "$1")"
NEW="$(realpath "$2")"
ATTEMPTS="${ATTEMPTS:-2}"
WORK="$(mktemp -d)"
HUD_PID=""
cleanup() {
  if [ -n "$HUD_PID" ]; then kill "$HUD_PID" 2>/dev/null; wait "$HUD_PID" 2>/dev/null; fi
  [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" >&2 && return
  rm -rf "$WORK"
}
trap cleanup EXIT

# Each session runs in its own empty folder DIR; every file left there is compared.
session_demo() {  # BIN DIR
  (cd "$2" && "$1" demo -t SunsetRose -o demo.gif >stdout.txt 2>stderr.txt; echo $? >rc.txt)
  # And a render that cannot write its file: message and exit code.
  (cd "$2" && "$1" demo -o no/such/folder/demo.gif >fail_stdout.txt 2>fail_stderr.txt; echo $? >fail_rc.txt)
}

session_capture() {  # BIN DIR
  (cd "$2" && "$1" capture -t TokyoDark -o snapshot.png >stdout.txt 2>stderr.txt; echo $? >rc.txt)
}

session_hud() {  # BIN DIR
  local bin="$1" dir="$2" port="" log="$2.hud-log"
  (cd "$dir" && exec "$bin" ui --port 0) >"$log" 2>&1 &
  HUD_PID=$!
  for _ in $(seq 100); do
    port="$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$log" | head -1 | sed 's/.*://')"
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -n "$port" ]; then
    local url="http://127.0.0.1:$port"
    curl -sS --max-time 30 -X POST "$url/api/record/start" -o "$dir/start.json" 2>"$dir/curl.txt"
    curl -sS --max-time 60 -X POST -H 'Content-Type: application/json' \
      -d '{"theme":"CyberNeon","output_path":"hud.gif"}' "$url/api/record/stop" -o "$dir/stop.json" 2>>"$dir/curl.txt"
  else
    echo "no HUD start line" >"$dir/curl.txt"
  fi
  kill "$HUD_PID" 2>/dev/null
  wait "$HUD_PID" 2>/dev/null
  HUD_PID=""
}

# start_recording, 4.1 s, stop_recording_and_render: 60 frames. Peak RSS goes next to DIR.
session_mcp() {  # BIN DIR
  local bin="$1" dir="$2"
  {
    printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}'
    printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}'
    printf '%s\n' '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"start_recording","arguments":{}}}'
    sleep 4.1
    printf '%s\n' '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"stop_recording_and_render","arguments":{"theme":"SunsetRose","output_file":"mcp.gif"}}}'
  } | (cd "$dir" && timeout 120 /usr/bin/time -f '%M' -o "$dir.rss" "$bin" mcp >answers.jsonl 2>stderr.txt
       echo $? >rc.txt)
}

# Same file names, same bytes. Prints the names that differ.
differences() {  # DIR_A DIR_B
  local a="$1" b="$2" names
  names="$( (cd "$a" && ls -A; cd "$b" && ls -A) | sort -u)"
  for n in $names; do
    if [ ! -f "$a/$n" ] || [ ! -f "$b/$n" ]; then echo "$n(missing)"; continue; fi
    cmp -s "$a/$n" "$b/$n" || echo "$n"
  done
}

status=0
printf '%-9s %-10s %s\n' session result detail
for name in ${SESSIONS:-demo capture hud mcp}; do
  verdict="" detail=""
  for attempt in $(seq "$ATTEMPTS"); do
    a="$WORK/$name-$attempt-old" b="$WORK/$name-$attempt-new"
    mkdir -p "$a" "$b"
    "session_$name" "$OLD" "$a"
    "session_$name" "$NEW" "$b"
    diff_names="$(differences "$a" "$b" | tr '\n' ' ')"
    files="$(ls "$a" | tr '\n' ' ')"
    if [ -z "$diff_names" ]; then
      verdict=identical
      detail="$files"
      [ "$attempt" -gt 1 ] && detail="$detail(attempt $attempt; earlier attempts differed)"
      break
    fi
    verdict=different
    detail="$diff_names"
  done
  if [ "$name" = mcp ]; then
    detail="$detail| peak RSS old $(cat "$a.rss" 2>/dev/null | tail -1) KiB, new $(cat "$b.rss" 2>/dev/null | tail -1) KiB"
  fi
  # A session that did not do its work is a failure even when both builds agree.
  if [ -f "$a/rc.txt" ] && [ "$(cat "$a/rc.txt")" != 0 ]; then detail="$detail (old exit $(cat "$a/rc.txt"))"; fi
  case "$name" in
    demo) expected=demo.gif ;; capture) expected=snapshot.png ;; hud) expected=hud.gif ;; mcp) expected=mcp.gif ;;
  esac
  if [ ! -s "$a/$expected" ]; then verdict="failed"; detail="$detail (no $expected written)"; fi
  [ "$verdict" = identical ] || status=1
  printf '%-9s %-10s %s\n' "$name" "$verdict" "$detail"
done
exit "$status"
