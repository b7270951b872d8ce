// search_screen_history round trips through the official MCP client against
// one `kavio mcp`, beside `kavio search WORD --json` as a new process each
// time (and `kavio --version`, its process start alone) in the same run, on
// a history such as search_bench's generated one.
//
//   node bench/mcp_bench.mjs --home /tmp/kavio-search-corpus-1000000 [--runs 50] [--kavio build/cli/kavio] WORD...
//
// Needs the SDK of tests/web (scripts/install-deps installs it).
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  if (at < 0) return fallback;
  const [, value] = args.splice(at, 2);
  return value;
};
const KAVIO = resolve(option('--kavio', join(here, '../build/cli/kavio')));
const home = option('--home');
const runs = Number(option('--runs', '50'));
const words = args;
if (!home || !words.length) {
  console.error('usage: node bench/mcp_bench.mjs --home KAVIO_HOME [--runs N] [--kavio PATH] WORD...');
  process.exit(2);
}
const sdk = createRequire(join(here, '../tests/web/package.json'));
const { Client } = await import(sdk.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StdioClientTransport } = await import(sdk.resolve('@modelcontextprotocol/sdk/client/stdio.js'));

const env = { ...process.env, KAVIO_HOME: home, KAVIO_LOG_LEVEL: 'error' };
const client = new Client({ name: 'mcp-bench', version: '1' });
await client.connect(new StdioClientTransport({ command: KAVIO, args: ['mcp'], env, stderr: 'inherit' }));

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const frames = execFileSync('sqlite3', [join(home, 'kavio.db'), 'SELECT count(*) FROM frames'], { encoding: 'utf8' }).trim();
console.log(`history: ${frames} frames at ${home}; ${runs} runs per word, interleaved, limit 10`);

const start = [];
for (let i = 0; i < runs; ++i) {
  const t0 = process.hrtime.bigint();
  execFileSync(KAVIO, ['--version'], { env });
  start.push(ms(t0));
}
const startP50 = quantile(start, 0.5);
console.log(`process start (kavio --version): p50 ${startP50.toFixed(1)} ms, p95 ${quantile(start, 0.95).toFixed(1)} ms`);

for (const word of words) {
  const viaMcp = [];
  const viaCli = [];
  await client.callTool({ name: 'search_screen_history', arguments: { query: word, limit: 10 } });  // warm
  for (let i = 0; i < runs; ++i) {
    let t0 = process.hrtime.bigint();
    const r = await client.callTool({ name: 'search_screen_history', arguments: { query: word, limit: 10 } });
    viaMcp.push(ms(t0));
    if (r.isError) throw new Error(JSON.stringify(r));
    t0 = process.hrtime.bigint();
    execFileSync(KAVIO, ['search', word, '--limit', '10', '--json'], { env, maxBuffer: 1 << 26 });
    viaCli.push(ms(t0));
  }
  const m50 = quantile(viaMcp, 0.5), m95 = quantile(viaMcp, 0.95);
  const c50 = quantile(viaCli, 0.5), c95 = quantile(viaCli, 0.95);
  const net50 = Math.max(0.01, c50 - startP50), net95 = Math.max(0.01, c95 - startP50);
  console.log(`"${word}": mcp p50 ${m50.toFixed(2)} ms, p95 ${m95.toFixed(2)} ms | kavio search --json p50 ` +
    `${c50.toFixed(1)} ms, p95 ${c95.toFixed(1)} ms, minus process start ${net50.toFixed(2)} / ${net95.toFixed(2)} ms | ` +
    `ratio ${(m50 / net50).toFixed(2)}x p50, ${(m95 / net95).toFixed(2)}x p95`);
}
await client.close();
