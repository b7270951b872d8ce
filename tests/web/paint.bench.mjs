// The time from an arrow key on the timeline to the new picture painted, in
// headless Debian chromium, against a running `kavio serve` (web_bench starts
// one on its history and runs this):
//
//   node tests/web/paint.bench.mjs --address http://127.0.0.1:PORT/?code=... --day yyyy-MM-dd [--presses N]
//
// Each press is timed from the key event's own time stamp to the first
// animation frame after the new picture has loaded (the frame it is painted
// in), measured inside the page. Taps come 150 ms after the last paint, as a
// person tapping the key; a second run presses again as soon as it is painted.
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { execFileSync } from 'node:child_process';

const here = dirname(fileURLToPath(import.meta.url));
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const address = option('--address');
const day = option('--day');
const presses = Number(option('--presses', '100'));
const CHROMIUM = process.env.KAVIO_CHROMIUM || '/usr/bin/chromium';
if (!address || !day) {
  console.error('usage: paint.bench.mjs --address URL --day yyyy-MM-dd [--presses N]');
  process.exit(2);
}
if (!existsSync(CHROMIUM)) {
  console.error(`no Chromium at ${CHROMIUM} (scripts/install-deps installs Debian's chromium)`);
  process.exit(1);
}
if (!existsSync(join(here, 'node_modules', 'puppeteer-core'))) {
  execFileSync('npm', ['ci', '--no-audit', '--no-fund'], { cwd: here, stdio: 'inherit' });
}
const { default: puppeteer } = await import('puppeteer-core');

const profile = mkdtempSync(join(tmpdir(), 'kavio-paint-bench-'));
const browser = await puppeteer.launch({
  executablePath: CHROMIUM,
  headless: true,
  userDataDir: profile,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1000 });
  const loadStart = Date.now();
  await page.goto(`${address}#/timeline?day=${day}`, { waitUntil: 'networkidle0', timeout: 120000 });
  await page.waitForFunction(() => {
    const img = document.getElementById('picture');
    return img && img.complete && img.naturalWidth > 0;
  }, { timeout: 60000 });
  const frames = Number((await page.$eval('#frame-count', (n) => n.textContent)).split(' ')[0]);
  console.log(`  timeline of ${day} (${frames} frames) loaded and painted in ${Date.now() - loadStart} ms`);

  // Armed before each press (and awaited), so the picture it waits for is
  // the one after the key.
  await page.evaluate(() => {
    document.addEventListener('keydown', (event) => { window.kavioKeyAt = event.timeStamp; }, true);
    window.kavioArm = () => { window.kavioBefore = document.getElementById('picture').dataset.frameId; };
    window.kavioPainted = () => new Promise((resolve) => {
      const img = document.getElementById('picture');
      const check = () => {
        const id = img.dataset.frameId;
        if (id !== window.kavioBefore && img.complete && img.naturalWidth > 0 && img.src.includes(encodeURIComponent(id))) {
          requestAnimationFrame(() => resolve(performance.now() - window.kavioKeyAt));
        } else {
          requestAnimationFrame(check);
        }
      };
      check();
    });
  });

  const stats = (v) => {
    const s = [...v].sort((a, b) => a - b);
    return { median: s[Math.floor(s.length / 2)], p95: s[Math.min(s.length - 1, Math.ceil(0.95 * s.length) - 1)], max: s[s.length - 1] };
  };
  for (const [label, rest] of [['tapping (150 ms after each paint)', 150], ['pressing again at once', 0]]) {
    const times = [];
    for (let i = 0; i < presses; i += 1) {
      await page.evaluate(() => window.kavioArm());
      await page.keyboard.press('ArrowRight');
      times.push(await page.evaluate(() => window.kavioPainted()));
      if (rest) await new Promise((r) => setTimeout(r, rest));
    }
    const s = stats(times);
    console.log(`  ${label.padEnd(36)} ${presses} presses: median ${s.median.toFixed(1)} ms, p95 ${s.p95.toFixed(1)} ms, max ${s.max.toFixed(1)} ms`);
  }
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
