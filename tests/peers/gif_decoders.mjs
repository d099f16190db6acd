// Reads velmora's GIFs with two decoders written elsewhere -- Chromium's WebCodecs ImageDecoder and the
// ffmpeg CLI -- and demands that both show the same pixels in every frame. Both compose each frame over
// the previous ones (disposal and transparency applied), so a wrong changed rectangle, disposal method or
// transparent index in our encoder shows up as a difference against at least one of them.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launchChromium } from './chromium.mjs';

const binary = process.argv[2];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-gif-decoders-'));
const children = new Set();
let browser;

function cleanUp() {
  for (const child of children) child.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
}
function fail(message) {
  console.error('FAIL: ' + message);
  cleanUp();
  process.exit(1);
}
setTimeout(() => fail('timed out'), 150000).unref();

// Runs a program to completion with a time bound; resolves to its stdout as one Buffer.
function run(program, args, { input, timeoutMs = 240000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { cwd: work, stdio: ['pipe', 'pipe', 'pipe'] });
    children.add(child);
    const out = [];
    let err = '';
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.stdout.on('data', (c) => out.push(c));
    child.stderr.on('data', (c) => { err += c.toString(); });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      children.delete(child);
      if (code === 0) resolve(Buffer.concat(out));
      else reject(new Error(`${path.basename(program)} ${args.join(' ')} ended with ${signal || code}: ${err.slice(-2000)}`));
    });
    child.stdin.end(input);
  });
}

// Talks JSON-RPC to `velmora mcp` one line at a time, waiting for each answer before the next request,
// so the click really lands inside the recording and the wait really separates it from the stop.
async function renderThroughMcp(output) {
  const server = spawn(binary, ['mcp'], { cwd: work, stdio: ['pipe', 'pipe', 'inherit'] });
  children.add(server);
  let pending = '';
  const waiters = [];
  server.stdout.on('data', (chunk) => {
    pending += chunk.toString();
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      if (line.trim() && waiters.length) waiters.shift()(line);
    }
  });
  let id = 0;
  const call = (method, params) => new Promise((resolve) => {
    waiters.push((line) => resolve(JSON.parse(line)));
    server.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: ++id, method, params }) + '\n');
  });
  const tool = async (name, args) => {
    const answer = await call('tools/call', { name, arguments: args });
    if (answer.error || answer.result.isError) throw new Error(`${name}: ${JSON.stringify(answer)}`);
    return answer.result.content[0].text;
  };
  await call('initialize', { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'gif-decoders', version: '1' } });
  await tool('start_recording', {});
  await tool('simulate_click', { x: 640, y: 360 });
  await new Promise((r) => setTimeout(r, 100));
  const text = await tool('stop_recording_and_render', { theme: 'TokyoDark', output_file: output });
  server.stdin.end();
  await new Promise((r) => server.on('close', r));
  children.delete(server);
  if (!/rendered successfully/.test(text)) throw new Error('MCP render answered ' + text);
}

// ffmpeg's own view: every composed frame as RGBA, split at the frame size ffprobe reports.
async function ffmpegFrames(file) {
  const probe = JSON.parse((await run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
    'stream=width,height', '-of', 'json', file], { timeoutMs: 20000 })).toString());
  const { width, height } = probe.streams[0];
  const raw = await run('ffmpeg', ['-v', 'error', '-i', file, '-fps_mode', 'passthrough', '-f', 'rawvideo',
    '-pix_fmt', 'rgba', '-'], { timeoutMs: 30000 });
  const size = width * height * 4;
  if (raw.length % size !== 0) throw new Error(`${file}: ffmpeg gave ${raw.length} bytes, not a whole number of frames`);
  const frames = [];
  for (let off = 0; off < raw.length; off += size) frames.push(raw.subarray(off, off + size));
  return { width, height, frames };
}

// Our first frame covers the whole picture without transparency, so every composed frame must be opaque;
// a frame that lets the page show through means a wrong disposal or transparent index. Returns the first
// pixel that is not opaque, or -1.
function firstSeeThrough(rgba) {
  for (let i = 3; i < rgba.length; i += 4) if (rgba[i] !== 255) return (i - 3) / 4;
  return -1;
}

// Alpha is checked on its own above; the hash covers the colours.
function opaqueHash(rgba) {
  const copy = Buffer.from(rgba);
  for (let i = 3; i < copy.length; i += 4) copy[i] = 255;
  return crypto.createHash('sha256').update(copy).digest('hex');
}

// Runs in the page. Decodes every frame with ImageDecoder, draws it on a canvas and reads it back;
// returns the size and one hash per frame, or the RGBA of a single frame when `want` names one.
async function decodeInPage({ url, want }) {
  const bytes = await (await fetch(url)).arrayBuffer();
  const decoder = new ImageDecoder({ data: bytes, type: 'image/gif', colorSpaceConversion: 'none' });
  await decoder.tracks.ready;
  await decoder.completed;
  const count = decoder.tracks.selectedTrack.frameCount;
  const hashes = [];
  const firstSeeThrough = [];
  let width = 0;
  let height = 0;
  for (let i = 0; i < count; i++) {
    if (want !== undefined && i !== want) continue;
    const { image } = await decoder.decode({ frameIndex: i, completeFramesOnly: true });
    width = image.displayWidth;
    height = image.displayHeight;
    const canvas = new OffscreenCanvas(width, height);
    const ctx = canvas.getContext('2d', { willReadFrequently: true, colorSpace: 'srgb' });
    ctx.drawImage(image, 0, 0);
    image.close();
    const data = ctx.getImageData(0, 0, width, height).data;
    if (want !== undefined) {
      let s = '';
      for (let k = 0; k < data.length; k += 0x8000) s += String.fromCharCode.apply(null, data.subarray(k, k + 0x8000));
      return { width, height, count, rgba: btoa(s) };
    }
    let seeThrough = -1;
    for (let k = 3; k < data.length; k += 4) {
      if (data[k] !== 255 && seeThrough < 0) seeThrough = (k - 3) / 4;
      data[k] = 255;
    }
    firstSeeThrough.push(seeThrough);
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', data));
    hashes.push(Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join(''));
  }
  decoder.close();
  return { width, height, count, hashes, firstSeeThrough };
}

function firstDifference(a, b, width) {
  for (let i = 0; i < a.length; i += 4) {
    if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) {
      const p = i / 4;
      const rgb = (v) => `(${v[i]},${v[i + 1]},${v[i + 2]})`;
      return `pixel (${p % width}, ${Math.floor(p / width)}): chromium ${rgb(a)}, ffmpeg ${rgb(b)}`;
    }
  }
  return 'hashes differ, yet the frame decoded on its own matches (chromium decodes it differently in turn)';
}

let passed = 0;
const failures = [];
try {
  await run('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30', '-t', '2',
    '-pix_fmt', 'yuv420p', 'in.mp4'], { timeoutMs: 30000 });
  await Promise.all([
    run(binary, ['demo', '-o', 'demo.gif']),
    renderThroughMcp(path.join(work, 'mcp.gif')),
    run(binary, ['render', 'in.mp4', '-o', 'render.gif', '--click', '500,320,200']),
    run(binary, ['render', 'in.mp4', '-o', 'frames/', '--click', '500,320,200']),
  ]);
  const files = ['demo.gif', 'mcp.gif', 'render.gif'];
  // The render must really code changes over what is shown, or this run proves nothing about that path.
  const render = fs.readFileSync(path.join(work, 'render.gif'));
  let seeThroughFrames = 0;
  for (let i = 0; i + 3 < render.length; i++) {
    if (render[i] === 0x21 && render[i + 1] === 0xf9 && render[i + 2] === 0x04 && (render[i + 3] & 1)) seeThroughFrames++;
  }
  if (seeThroughFrames === 0) fail('render.gif has no frame with a transparent colour');

  browser = await launchChromium(fail);
  const page = await browser.newPage();
  // A made-up localhost origin served from memory: WebCodecs needs a secure context, and nothing
  // goes over the network.
  await page.route('http://localhost/**', (route) => {
    const name = new URL(route.request().url()).pathname.slice(1);
    if (name === '') return route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>gif</title>' });
    return route.fulfill({ contentType: 'image/gif', body: fs.readFileSync(path.join(work, name)) });
  });
  await page.goto('http://localhost/');
  if (!(await page.evaluate(() => typeof ImageDecoder === 'function'))) fail('this Chromium has no ImageDecoder');

  for (const file of files) {
    const [chrome, ff] = await Promise.all([
      page.evaluate(decodeInPage, { url: 'http://localhost/' + file }),
      ffmpegFrames(path.join(work, file)),
    ]);
    if (chrome.width !== ff.width || chrome.height !== ff.height) {
      failures.push(`${file}: chromium ${chrome.width}x${chrome.height}, ffmpeg ${ff.width}x${ff.height}`);
      continue;
    }
    if (chrome.count !== ff.frames.length) {
      failures.push(`${file}: chromium decodes ${chrome.count} frames, ffmpeg ${ff.frames.length}`);
      continue;
    }
    if (chrome.count < 2) failures.push(`${file}: only ${chrome.count} frame(s), not an animation`);
    let same = true;
    for (let i = 0; i < chrome.count && same; i++) {
      for (const [decoder, p] of [['chromium', chrome.firstSeeThrough[i]], ['ffmpeg', firstSeeThrough(ff.frames[i])]]) {
        if (p < 0 || !same) continue;
        same = false;
        failures.push(`${file} frame ${i}: ${decoder} shows pixel (${p % ff.width}, ${Math.floor(p / ff.width)}) not opaque`);
      }
      if (!same) break;
      if (chrome.hashes[i] === opaqueHash(ff.frames[i])) continue;
      same = false;
      const one = await page.evaluate(decodeInPage, { url: 'http://localhost/' + file, want: i });
      failures.push(`${file} frame ${i}: ${firstDifference(Buffer.from(one.rgba, 'base64'), ff.frames[i], ff.width)}`);
    }
    if (same && file === 'render.gif') {
      // Two decoders agreeing is not yet the right picture: a wrong transparent index or a stale changed
      // rectangle fools both alike. The same render written as PNG frames is the picture before colour
      // reduction, so the composed GIF may differ from it only by quantisation noise (about 0.6 per
      // channel on this clip; a frame that shows stale or wrong pixels lands far above the bound).
      const png = await ffmpegFrames(path.join(work, 'frames', 'frame_%06d.png'));
      if (png.frames.length !== ff.frames.length) {
        same = false;
        failures.push(`${file}: ${ff.frames.length} frames, the PNG frames of the same render ${png.frames.length}`);
      }
      for (let i = 0; i < ff.frames.length && same; i++) {
        const a = ff.frames[i];
        const b = png.frames[i];
        let sum = 0;
        for (let k = 0; k < a.length; k += 4) {
          sum += Math.abs(a[k] - b[k]) + Math.abs(a[k + 1] - b[k + 1]) + Math.abs(a[k + 2] - b[k + 2]);
        }
        const mean = sum / (a.length / 4 * 3);
        if (mean > 3) {
          same = false;
          failures.push(`${file} frame ${i}: mean colour error ${mean.toFixed(2)} against the PNG frames of the same render`);
        }
      }
    }
    if (same) {
      passed++;
      console.log(`${file}: ${chrome.count} frames of ${chrome.width}x${chrome.height} identical`);
    }
  }
} catch (e) {
  failures.push(e.stack || String(e));
} finally {
  if (browser) await browser.close();
  cleanUp();
}
for (const f of failures) console.error('FAIL: ' + f);
console.log(`gif decoders: ${passed} passed, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
