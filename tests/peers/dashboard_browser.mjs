// Opens the dashboard in headless Chromium and drives it like a user.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launchChromium } from './chromium.mjs';

const binary = process.argv[2];
const screenshot = process.argv[3];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-browser-'));
let server;
let browser;

function fail(message) {
  console.error('FAIL: ' + message);
  if (server) server.kill('SIGKILL');
  process.exit(1);
}
setTimeout(() => fail('timed out'), 180000).unref();

server = spawn(binary, ['ui', '--port', '0'], { cwd: work, stdio: ['ignore', 'pipe', 'inherit'] });
const port = await new Promise((resolve) => {
  let seen = '';
  server.stdout.on('data', (chunk) => {
    seen += chunk.toString();
    const m = seen.match(/http:\/\/127\.0\.0\.1:(\d+)/);
    if (m) resolve(Number(m[1]));
  });
});

try {
  browser = await launchChromium(fail);
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  // Any console error or failed request during the whole flow fails the run (a missing
  // favicon shows up here as a 404).
  const problems = [];
  page.on('console', (msg) => { if (msg.type() === 'error') problems.push('console error: ' + msg.text()); });
  page.on('pageerror', (err) => problems.push('page error: ' + err.message));
  page.on('requestfailed', (req) => problems.push('request failed: ' + req.url() + ' ' + (req.failure() || {}).errorText));
  page.on('response', (res) => { if (res.status() >= 400) problems.push('HTTP ' + res.status() + ': ' + res.url()); });
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForLoadState('networkidle');

  if ((await page.title()) !== 'Velmora \u2014 Studio-Grade Screen Recording & Auto-Zoom') fail('title ' + await page.title());
  const themes = await page.$$eval('#themeSelect option', (os) => os.map((o) => o.value + '=' + o.textContent));
  if (themes.join('|') !== 'EmeraldGold=Emerald & Velmora Gold|CyberNeon=Cyberpunk Sky & Violet|TokyoDark=Tokyo Midnight Dark|SunsetRose=Velvet Crimson Sunset|ObsidianMinimal=Obsidian Minimalist') fail('themes ' + themes);
  const ratios = await page.$$eval('#ratioSelect option', (os) => os.map((o) => o.value));
  if (ratios.join(',') !== '16:9,1:1,9:16') fail('ratios ' + ratios);
  if ((await page.textContent('#statusLabel')) !== 'Ready. Zero cloud bills. 100% on-device private.') fail('initial status');

  const before = await page.$eval('#previewCanvas', (e) => getComputedStyle(e).backgroundImage);
  await page.selectOption('#themeSelect', 'SunsetRose');
  const after = await page.$eval('#previewCanvas', (e) => getComputedStyle(e).backgroundImage);
  if (before === after || !after.includes('rgb(225, 29, 72)')) fail('preview gradient did not change: ' + after);

  await page.click('#btnRecord');
  await page.waitForFunction(() => document.getElementById('btnRecord').textContent === 'Stop & Render GIF');
  if ((await page.getAttribute('#btnRecord', 'class')) !== 'danger') fail('record button class');
  if ((await page.textContent('#statusLabel')) !== 'Recording active... Move cursor and click anywhere!') fail('recording status');

  await page.click('#btnRecord');
  await page.waitForFunction(() => document.getElementById('statusLabel').textContent.startsWith('Render Complete!'), null, { timeout: 60000 });
  const rendered = await page.textContent('#statusLabel');
  const m = rendered.match(/^Render Complete! Saved: demo\.gif \((\d+) frames, (\d+) bytes\)$/);
  if (!m) fail('render status ' + rendered);
  const gif = fs.readFileSync(path.join(work, 'demo.gif'));
  if (gif.subarray(0, 6).toString('latin1') !== 'GIF89a' || Number(m[2]) !== gif.length) fail('demo.gif');
  if (!gif.includes(Buffer.from('NETSCAPE2.0')) || gif[gif.length - 1] !== 0x3b) fail('demo.gif is not a looping GIF');
  if ((await page.textContent('#btnRecord')) !== 'Start Recording') fail('button not back to idle');

  await page.click('text=Instant 4K Snapshot');
  await page.waitForFunction(() => document.getElementById('statusLabel').textContent.startsWith('Snapshot saved:'));
  const snap = await page.textContent('#statusLabel');
  const s = snap.match(/^Snapshot saved: instant_snapshot\.png \((\d+) bytes\)$/);
  if (!s || Number(s[1]) !== fs.statSync(path.join(work, 'instant_snapshot.png')).size) fail('snapshot status ' + snap);

  await page.screenshot({ path: screenshot });
  await page.waitForLoadState('networkidle');
  if (problems.length) fail(problems.join('\n'));
  console.log('dashboard browser: 1 passed, 0 failed');
} catch (e) {
  fail(e.stack || String(e));
} finally {
  if (browser) await browser.close();
  server.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
}
