# shellcheck shell=bash
# Sourced by the bench scripts that record a real screen: a private X server, started and waited for.
#
# start_xvfb WIDTH HEIGHT [FIRST]: Xvfb with one WIDTHxHEIGHTx24 screen, listening on no TCP port, on the
# first free display among the hundred from :FIRST (default 90). A display is free when no X server holds it
# and nobody holds its claim file, the lock the tests' private servers take too: this shell keeps it for as
# long as it runs, or until its next start_xvfb (one server at a time). Sets XVFB_PID and DISPLAY_NUMBER,
# exports DISPLAY and adds the server to PIDS, the caller's processes to stop. Fails, saying "could not start
# Xvfb", when no server answers within ten seconds on any of them.
start_xvfb() {
  local width=$1 height=$2 first=${3:-90} n claim
  if [ -n "${XVFB_CLAIM:-}" ]; then exec {XVFB_CLAIM}>&-; fi
  XVFB_CLAIM=""
  XVFB_PID=""
  for n in $(seq "$first" $((first + 99))); do
    # The claim files are shared with other users: lockable by anyone (flock needs only a descriptor
    # open for reading).
    claim="/tmp/.velmora-xvfb-$n.lock"
    [ -e "$claim" ] || (umask 0 && : >>"$claim") 2>/dev/null || true
    exec {XVFB_CLAIM}<"$claim" || { XVFB_CLAIM=""; continue; }
    if ! flock -n "$XVFB_CLAIM" || [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then
      exec {XVFB_CLAIM}>&-
      XVFB_CLAIM=""
      continue
    fi
    Xvfb ":$n" -nolisten tcp -noreset -screen 0 "${width}x${height}x24" >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 1 200); do
      kill -0 "$XVFB_PID" 2>/dev/null || break
      if [ "$(tr -d ' ' 2>/dev/null <"/tmp/.X$n-lock" || true)" = "$XVFB_PID" ] && DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
        # shellcheck disable=SC2034  # for the caller
        DISPLAY_NUMBER=$n
        export DISPLAY=":$n"
        PIDS+=("$XVFB_PID")
        return 0
      fi
      sleep 0.05
    done
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
    exec {XVFB_CLAIM}>&-
    XVFB_CLAIM=""
  done
  echo "could not start Xvfb" >&2
  return 1
}
