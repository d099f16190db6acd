// Headless Chromium for the peer tests, driven through playwright-core from the peers' own
// node_modules (NODE_PATH) and launched the same way by each of them.
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH, 'x.js'));
const { chromium } = require('playwright-core');

// Quiet and offline: no GPU, no QUIC, no first-run pages, no updates or sync in the background.
const ARGS = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

// CHROMIUM_PATH, else the first Chromium on PATH; `fail` is called (and must not return) when
// there is none.
function findChromium(fail) {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('which', [name]).toString().trim();
    } catch (e) { /* try the next name */ }
  }
  fail('no chromium on PATH (set CHROMIUM_PATH)');
}

// A started browser; its caller closes it.
export function launchChromium(fail) {
  return chromium.launch({ executablePath: findChromium(fail), args: ARGS });
}
