#!/usr/bin/env bash
# Installs the npm peers into a scratch folder in the build tree; quick when already there.
set -euo pipefail
dest="$1"
src="$2"
mkdir -p "$dest"
if [ -f "$dest/package.json" ] && cmp -s "$src/package.json" "$dest/package.json" &&
   [ -d "$dest/node_modules/@modelcontextprotocol/sdk" ] && [ -d "$dest/node_modules/playwright-core" ]; then
  exit 0
fi
cp "$src/package.json" "$dest/package.json"
cd "$dest"
timeout 600 npm install --no-audit --no-fund --loglevel=error </dev/null
