// Drives `velmora mcp` with the official MCP TypeScript SDK client over stdio.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH, 'x.js'));
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StdioClientTransport } = await import(require.resolve('@modelcontextprotocol/sdk/client/stdio.js'));

const binary = process.argv[2];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-mcp-sdk-'));
const watchdog = setTimeout(() => { console.error('timed out'); process.exit(1); }, 120000);

function fail(message) {
  console.error('FAIL: ' + message);
  process.exit(1);
}

function textOf(result, tool) {
  if (result.isError) fail(`${tool} reported an error`);
  const item = result.content && result.content[0];
  if (!item || item.type !== 'text') fail(`${tool} returned no text item`);
  return item.text;
}

const transport = new StdioClientTransport({ command: binary, args: ['mcp'], cwd: work, stderr: 'pipe' });
const client = new Client({ name: 'velmora-peer-test', version: '1.0.0' });
client.onerror = (e) => fail('client error: ' + e);
await client.connect(transport);

const info = client.getServerVersion();
if (!info || info.name !== 'velmora-mcp' || info.version !== '1.0.0') fail('server info ' + JSON.stringify(info));

const { tools } = await client.listTools();
const names = tools.map((t) => t.name).join(',');
const expected = 'start_recording,simulate_click,stop_recording_and_render,capture_snapshot,list_presets,studio_status';
if (names !== expected) fail('tools: ' + names);

const gif = path.join(work, 'sdk_demo.gif');
const png = path.join(work, 'sdk_snapshot.png');
const steps = [
  ['start_recording', {}, /^Recording started\./],
  ['simulate_click', { x: 300, y: 200 }, /^Click registered at \(300\.0, 200\.0\)/],
  ['simulate_click', { x: 1000.5, y: 600 }, /^Click registered at \(1000\.5, 600\.0\)/],
  ['stop_recording_and_render', { theme: 'SunsetRose', output_file: gif }, /^Studio demo rendered successfully! Saved: .*\((\d+) frames, (\d+) bytes, theme: SunsetRose\)$/],
  ['capture_snapshot', { theme: 'TokyoDark', output_file: png }, /^Studio snapshot captured with TokyoDark gradient! Saved: .* \((\d+) bytes\)$/],
  ['list_presets', {}, /"aspect_ratios": \[/],
  ['studio_status', {}, /"is_recording": false/],
];
for (const [name, args, pattern] of steps) {
  const text = textOf(await client.callTool({ name, arguments: args }), name);
  if (!pattern.test(text)) fail(`${name}: unexpected answer ${JSON.stringify(text)}`);
}

const bytes = fs.readFileSync(gif);
if (bytes.subarray(0, 6).toString('latin1') !== 'GIF89a') fail('not a GIF89a file');
if (!bytes.includes(Buffer.from('NETSCAPE2.0'))) fail('GIF has no loop extension');
let images = 0;
for (let i = 0; i + 1 < bytes.length; i++) if (bytes[i] === 0x21 && bytes[i + 1] === 0xf9) images++;
if (images < 10) fail('GIF holds ' + images + ' frames');
if (bytes[bytes.length - 1] !== 0x3b) fail('GIF lacks its trailer');
if (fs.readFileSync(png).subarray(1, 4).toString('latin1') !== 'PNG') fail('snapshot is not a PNG');

await client.close();
clearTimeout(watchdog);
fs.rmSync(work, { recursive: true, force: true });
console.log('MCP SDK client: 1 passed, 0 failed');
