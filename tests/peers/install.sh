#!/usr/bin/env bash
# Installs the npm peers, exactly as locked, into a scratch folder in the build tree; quick when
# they are already there. The versions are pinned to releases whose declared engines accept the
# Node.js that Debian 12 ships (18.x), and the lock file pins every transitive package too, so a
# fresh machine gets the same tree that was tested.
set -euo pipefail
dest="$1"
src="$2"
mkdir -p "$dest"
if cmp -s "$src/package.json" "$dest/package.json" && cmp -s "$src/package-lock.json" "$dest/package-lock.json" &&
   [ -d "$dest/node_modules/@modelcontextprotocol/sdk" ] && [ -d "$dest/node_modules/playwright-core" ]; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
cd "$dest"
timeout 600 npm ci --no-audit --no-fund --loglevel=error </dev/null
