#!/usr/bin/env bash
# Shared set-up: installs the Debian packages that are missing and configures + builds a tree.
# Sourced by scripts/run and scripts/test.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

BUILD_PACKAGES=(cmake make g++ pkg-config libasio-dev libcli11-dev nlohmann-json3-dev libgif-dev
  libpng-dev libjpeg62-turbo-dev libcurl4-openssl-dev libssl-dev libicu-dev ca-certificates
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  libxcb1-dev libxcb-shm0-dev libxcb-xfixes0-dev libxcb-xinput-dev)
TEST_PACKAGES=(libgtest-dev libbenchmark-dev openssl chromium ffmpeg xvfb xdotool xterm x11-utils)
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

APT_UPDATED=0
# Installs each named package that dpkg does not report as installed.
ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if [ "$APT_UPDATED" -eq 0 ]; then
    $sudo apt-get update -q </dev/null
    APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
}

# Node.js and npm run the tests against real protocol peers.
ensure_node() {
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    ensure_packages nodejs npm
  fi
}

# configure_and_build DIR TARGET [cmake args…]
configure_and_build() {
  local dir="$1" target="$2"
  shift 2
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" --target "$target" -j "$(nproc)"
}
