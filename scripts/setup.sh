#!/usr/bin/env bash
# Shared set-up: installs the Debian packages that are missing and configures + builds a tree.
# Sourced by scripts/run and scripts/test.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

BUILD_PACKAGES=(cmake make g++ pkg-config libasio-dev libcli11-dev nlohmann-json3-dev libgif-dev
  libpng-dev libjpeg62-turbo-dev libcurl4-openssl-dev libssl-dev libicu-dev ca-certificates
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libxcb1-dev libxcb-shm0-dev libxcb-xfixes0-dev libxcb-xinput-dev libxcb-xkb-dev
  libxkbcommon-dev libxkbcommon-x11-dev libfreetype-dev libharfbuzz-dev libfontconfig-dev fonts-dejavu-core
  libpulse-dev)
TEST_PACKAGES=(libgtest-dev libbenchmark-dev openssl chromium ffmpeg xvfb xdotool xterm x11-utils python3
  pulseaudio)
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
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -q </dev/null
    APT_UPDATED=1
  fi
  # A fresh cloud machine often runs its unattended upgrades right after boot: wait for dpkg's
  # lock instead of failing at once.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
    "${missing[@]}" </dev/null
}

# Node.js and npm run the tests against real protocol peers. Debian 12's own nodejs (18.x) is
# enough: tests/peers pins peer releases whose declared engines accept it.
NODE_MIN_MAJOR=18
ensure_node() {
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    ensure_packages nodejs npm
  fi
  local version major
  version="$(node --version 2>/dev/null || true)"
  major="${version#v}"
  major="${major%%.*}"
  if ! [[ "$major" =~ ^[0-9]+$ ]] || [ "$major" -lt "$NODE_MIN_MAJOR" ]; then
    echo "The peer tests need Node.js $NODE_MIN_MAJOR or newer; '$(command -v node)' is ${version:-not runnable}." >&2
    echo "Install Debian's nodejs package (apt-get install nodejs npm) or put a newer node first on PATH." >&2
    return 1
  fi
}

# configure_and_build DIR TARGET [cmake args…]
configure_and_build() {
  local dir="$1" target="$2"
  shift 2
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" --target "$target" -j "$(nproc)"
}
