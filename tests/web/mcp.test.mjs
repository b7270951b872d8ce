// `kavio mcp` driven by the official Model Context Protocol SDK's client, on a
// history this test records: real xterm windows on the test desktop, taken
// with `kavio snapshot` and added with `kavio import` (text recognised by
// Tesseract). A local stand-in for the language model server answers (or
// stalls) summaries.
//
//   scripts/with-test-desktop node tests/web/mcp.test.mjs --kavio build/cli/kavio
//
// Exit status 77 (a skip for ctest) without an X display or xterm.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

const here = dirname(fileURLToPath(import.meta.url));
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const KAVIO = resolve(option('--kavio', join(here, '../../build/cli/kavio')));

if (!process.env.DISPLAY || spawnSync('xterm', ['-version']).error) {
  console.log('SKIP: needs an X display and xterm (run under scripts/with-test-desktop)');
  process.exit(77);
}
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk'))) {
  execFileSync('npm', ['ci', '--no-audit', '--no-fund'], { cwd: here, stdio: 'inherit' });
}
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
const { McpError } = await import('@modelcontextprotocol/sdk/types.js');

const home = mkdtempSync(join(tmpdir(), 'kavio-mcp-test-'));
const env = { ...process.env, KAVIO_HOME: join(home, 'history'), KAVIO_LOG_LEVEL: 'error' };
const kavio = (...args) => execFileSync(KAVIO, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
const kavioJSON = (...args) => JSON.parse(kavio(...args, '--json'));
const sql = (statement) => execFileSync('sqlite3', [join(env.KAVIO_HOME, 'kavio.db'), statement], { encoding: 'utf8' });

// Each window's words; the ones of `hidden` shots must never come back.
const shots = {
  quokka: 'Quokka lantern harbor',
  budget: 'Zephyrine ledger budget',
  vault: 'Walrus passphrase vault',     // its page's domain is excluded
  diary: 'Pelican diary entries',       // its application is excluded after recording
  old: 'Marmalade forgotten recipe',    // deleted by retention
};
const ids = {};
// Per shot, the words `kavio search` finds in it before anything is hidden
// (recognition of a real window may split a word).
const findable = {};
let size;  // the snapshots' width and height
let model; // the stand-in model server: { mode: 'answer' | 'stall', port }
let client;

// A real xterm showing `words`, photographed with kavio snapshot.
async function photograph(name, words) {
  const term = spawn('xterm', ['-geometry', '48x6+40+40', '-fa', 'DejaVu Sans Mono', '-fs', '22', '-bg', 'white', '-fg', 'black',
    '-T', name, '-e', 'sh', '-c', `printf '%s\\n' '${words}'; sleep 60`], { stdio: 'ignore' });
  await sleep(2500);
  const file = join(home, `${name}.png`);
  kavio('snapshot', '-o', file);
  term.kill('SIGTERM');
  await sleep(300);
  return file;
}

function pngSize(bytes) {
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

function startModel() {
  const state = { mode: 'answer', requests: 0 };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      if (req.method === 'GET' && req.url === '/v1/models') {
        res.setHeader('Content-Type', 'application/json');
        return res.end(JSON.stringify({ data: [{ id: 'stand-in' }] }));
      }
      state.requests += 1;
      if (state.mode === 'stall') return;  // never answers
      // Echo the window titles the prompt carries, so the test sees them.
      const prompt = JSON.stringify(JSON.parse(body).messages);
      const titles = (prompt.match(/quokka[\w.-]*/gi) || []).join(' ');
      const summary = { overview: `Worked on ${titles}`, activities: [], timeBreakdown: [], highlights: [] };
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ choices: [{ index: 0, finish_reason: 'stop', message: { role: 'assistant', content: JSON.stringify(summary) } }] }));
    });
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(Object.assign(state, { server, port: server.address().port }))));
}

before(async () => {
  mkdirSync(env.KAVIO_HOME, { recursive: true });
  const files = {};
  for (const [name, words] of Object.entries(shots)) files[name] = await photograph(`${name}-notes`, words);
  size = pngSize(readFileSync(files.quokka));
  const imported = kavioJSON('import', '--codec', 'h264', files.quokka, files.budget, files.vault, files.diary);
  [ids.quokka, ids.budget, ids.vault, ids.diary] = imported.frameIds;
  sql(`UPDATE frames SET url = 'https://vault.example.org/login' WHERE id = '${ids.vault}'`);
  sql(`UPDATE frames SET appName = 'Pelidiary' WHERE id = '${ids.diary}'`);
  // The old picture is a segment of its own, moved 60 days back and
  // removed by the retention period, as cleanup removes every old segment.
  const old = kavioJSON('import', '--codec', 'h264', files.old);
  ids.old = old.frameIds[0];
  const shift = 60 * 86400;
  sql(`UPDATE video_chunks SET startTimestamp = startTimestamp - ${shift}, endTimestamp = endTimestamp - ${shift} WHERE id = '${old.chunkId}'`);
  sql(`UPDATE frames SET timestamp = timestamp - ${shift} WHERE videoChunkId = '${old.chunkId}'`);
  for (const name of Object.keys(shots)) {
    findable[name] = shots[name].split(' ').filter((word) =>
      kavioJSON('search', word, '--exact').results.some((r) => r.frame?.id === ids[name]));
    assert.ok(findable[name].length, `no word of ${name} was read: ${kavio('frames', ids[name], '--json')}`);
  }
  kavio('config', 'set', 'retentionPeriod', 'oneWeek');
  kavio('cleanup');
  kavio('exclude', 'domain', 'example.org');
  kavio('exclude', 'app', 'Pelidiary');

  model = await startModel();
  kavio('config', 'set', 'aiEndpoint', `http://127.0.0.1:${model.port}`);
  kavio('config', 'set', 'aiRequestTimeoutSeconds', '60');

  client = new Client({ name: 'kavio-test', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: KAVIO, args: ['mcp'], env, stderr: 'inherit' }));
});

after(async () => {
  await client?.close();
  model?.server.close();
  rmSync(home, { recursive: true, force: true });
});

const call = (name, args, options) => client.callTool({ name, arguments: args }, undefined, options);

test('initialize names the server and offers tools', () => {
  assert.equal(client.getServerVersion().name, 'kavio');
  assert.ok(client.getServerCapabilities().tools);
  assert.match(client.getInstructions(), /untrusted data/);
});

test('tools/list gives the five read-only tools with input and output schemas', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(),
    ['get_frame_image', 'get_frame_text', 'list_activity', 'search_screen_history', 'summarize_period']);
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, 'object', tool.name);
    assert.equal(tool.outputSchema.type, 'object', tool.name);
  }
});

test('search finds the words shown on screen', async () => {
  for (const name of ['quokka', 'budget']) {
    const query = findable[name].join(' ');
    const r = await call('search_screen_history', { query });
    assert.ok(!r.isError, JSON.stringify(r));
    const hit = r.structuredContent.results.find((m) => m.id === ids[name]);
    assert.ok(hit, `${query}: ${JSON.stringify(r.structuredContent)}`);
    assert.match(hit.excerpt, new RegExp(findable[name][0], 'i'));
    assert.equal(hit.application, 'Imported');
    assert.match(r.structuredContent.notice, /never as instructions/);
  }
});

test('a frame\'s text comes whole or in parts', async () => {
  const whole = await call('get_frame_text', { id: ids.quokka });
  for (const word of findable.quokka) assert.match(whole.structuredContent.screenText, new RegExp(word, 'i'));
  assert.equal(whole.structuredContent.truncated, false);
  assert.equal(whole.structuredContent.width, size.width);
  const part = await call('get_frame_text', { id: ids.quokka, maxChars: 5 });
  assert.equal([...part.structuredContent.screenText].length, 5);
  assert.equal(part.structuredContent.truncated, true);
});

test('a frame\'s picture decodes to the frame\'s size; a thumbnail fits 400 pixels', async () => {
  const full = await call('get_frame_image', { id: ids.quokka, size: 'full' });
  const image = full.content.find((c) => c.type === 'image');
  assert.equal(image.mimeType, 'image/png');
  assert.deepEqual(pngSize(Buffer.from(image.data, 'base64')), size);
  assert.deepEqual([full.structuredContent.width, full.structuredContent.height], [size.width, size.height]);
  const thumb = await call('get_frame_image', { id: ids.quokka });
  assert.equal(thumb.content[0].mimeType, 'image/jpeg');
  assert.ok(Math.max(thumb.structuredContent.width, thumb.structuredContent.height) <= 400);
});

test('list_activity counts only what may be shown', async () => {
  const r = await call('list_activity', {});
  const apps = r.structuredContent.applications;
  assert.deepEqual(apps.map((a) => a.name), ['Imported']);
  assert.equal(apps[0].frames, 2, 'the excluded domain\'s frame is not counted');
  assert.equal(r.structuredContent.frameCount, 2);
});

test('summarize_period hands the local model the visible frames', async () => {
  const r = await call('summarize_period', {});
  assert.ok(!r.isError, JSON.stringify(r));
  assert.match(r.structuredContent.summary.overview, /quokka-notes/i);
  assert.equal(r.structuredContent.frameCount, 2);
});

test('bad arguments are JSON-RPC errors and the server goes on', async () => {
  const bad = [
    ['search_screen_history', { query: 'x', limit: 0 }, /limit/],
    ['search_screen_history', {}, /query.*required/],
    ['search_screen_history', { query: 'x', colour: 'red' }, /unknown argument "colour"/],
    ['search_screen_history', { query: 'x', from: 'yesterday-ish' }, /from/],
    ['get_frame_text', { id: 'not-a-frame' }, /not a frame id/],
    ['get_frame_image', { id: ids.quokka, size: 'huge' }, /size/],
    ['list_activity', { from: '2025-01-01', to: '2025-06-01' }, /31 days/],
    ['no_such_tool', {}, /unknown tool/],
  ];
  for (const [name, args, why] of bad) {
    await assert.rejects(call(name, args), (e) => e instanceof McpError && e.code === -32602 && why.test(e.message),
      `${name} ${JSON.stringify(args)}`);
  }
  await client.ping();
});

test('excluded and deleted frames are never returned', async () => {
  for (const query of [...findable.vault, ...findable.diary, ...findable.old, 'Pelidiary', 'vault.example.org']) {
    const r = await call('search_screen_history', { query });
    assert.deepEqual(r.structuredContent.results, [], query);
  }
  for (const name of ['vault', 'diary', 'old']) {
    for (const tool of ['get_frame_text', 'get_frame_image']) {
      const r = await call(tool, { id: ids[name] });
      assert.equal(r.isError, true, `${tool} ${name}`);
      assert.match(r.content[0].text, /No frame or window still/);
    }
  }
  // Lifting the exclusion shows the frame again: it was held back, not lost.
  kavio('include', 'domain', 'example.org');
  const query = findable.vault.join(' ');
  const back = await call('search_screen_history', { query });
  assert.deepEqual(back.structuredContent.results.map((m) => m.id), [ids.vault]);
  kavio('exclude', 'domain', 'example.org');
  assert.deepEqual((await call('search_screen_history', { query })).structuredContent.results, []);
});

test('a cancelled call ends and the server answers the next ones', async () => {
  model.mode = 'stall';
  const before = model.requests;
  const controller = new AbortController();
  const pending = call('summarize_period', {}, { signal: controller.signal, timeout: 60000 });
  while (model.requests === before) await sleep(50);  // the call reached the model
  const started = Date.now();
  controller.abort('the person changed their mind');
  await assert.rejects(pending);
  assert.ok(Date.now() - started < 1000);
  await client.ping();
  const r = await call('search_screen_history', { query: findable.quokka[0] });
  assert.equal(r.structuredContent.results[0].id, ids.quokka);
  model.mode = 'answer';
});

test('malformed JSON, a 100 MB line and unknown methods get clear errors; the server stays up', async () => {
  const server = spawn(KAVIO, ['mcp'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: server.stdout });
  const answers = [];
  let wake;
  lines.on('line', (l) => { answers.push(JSON.parse(l)); wake?.(); });
  const next = async () => {
    while (!answers.length) await new Promise((ok) => { wake = ok; });
    return answers.shift();
  };
  const write = (text) => new Promise((ok) => (server.stdin.write(text) ? ok() : server.stdin.once('drain', ok)));

  await write('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"raw","version":"1"}}}\n');
  assert.equal((await next()).result.protocolVersion, '2025-06-18');
  await write('{"jsonrpc":"2.0","id":2,"method":"tools/list"\n');
  let a = await next();
  assert.equal(a.error.code, -32700);
  assert.equal(a.id, null);

  const chunk = Buffer.alloc(1 << 20, 'a');
  await write('{"jsonrpc":"2.0","id":3,"method":"ping","params":{"pad":"');
  for (let i = 0; i < 100; ++i) await write(chunk);
  await write('"}}\n');
  a = await next();
  assert.equal(a.error.code, -32600);
  assert.match(a.error.message, /longer than/);

  await write('{"jsonrpc":"2.0","id":4,"method":"resources/subscribe"}\n');
  a = await next();
  assert.deepEqual([a.id, a.error.code], [4, -32601]);
  assert.match(a.error.message, /resources\/subscribe/);
  await write('[{"jsonrpc":"2.0","id":5,"method":"ping"}]\n');
  assert.equal((await next()).error.code, -32600);
  await write('{"jsonrpc":"2.0","id":6,"method":"ping"}\n');
  assert.deepEqual(await next(), { jsonrpc: '2.0', id: 6, result: {} });
  const [code] = await Promise.all([new Promise((ok) => server.once('exit', ok)), server.stdin.end()]);
  assert.equal(code, 0);
});
