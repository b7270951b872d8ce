// The web timeline in headless Chromium, against the real `kavio serve` on a
// history this test builds: screenshots with known words imported with
// `kavio import` (text recognised by Tesseract) and moved to known hours of
// two days. Screenshots of every page go to the artifacts folder.
//
//   node tests/web/timeline.test.mjs --kavio build/cli/kavio --artifacts build/test-artifacts/web
//
// Exit status 77 (a skip for ctest) when Debian's chromium is not installed;
// everything else that goes wrong fails.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const here = dirname(fileURLToPath(import.meta.url));
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const KAVIO = resolve(option('--kavio', join(here, '../../build/cli/kavio')));
const ARTIFACTS = resolve(option('--artifacts', join(here, '../../build/test-artifacts/web')));
const CHROMIUM = process.env.KAVIO_CHROMIUM || '/usr/bin/chromium';

if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: no Chromium at ${CHROMIUM} (scripts/install-deps installs Debian's chromium)`);
  process.exit(77);
}
if (!existsSync(join(here, 'node_modules', 'puppeteer-core'))) {
  execFileSync('npm', ['ci', '--no-audit', '--no-fund'], { cwd: here, stdio: 'inherit' });
}
const { default: puppeteer } = await import('puppeteer-core');

const home = mkdtempSync(join(tmpdir(), 'kavio-web-test-'));
const env = { ...process.env, KAVIO_HOME: join(home, 'history'), KAVIO_LOG_LEVEL: 'error' };
const kavio = (...args) => execFileSync(KAVIO, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
const kavioJSON = (...args) => JSON.parse(kavio(...args, '--json'));
const sql = (statement) => execFileSync('sqlite3', [join(env.KAVIO_HOME, 'kavio.db'), statement], { encoding: 'utf8' });

// Batches of screenshots: each becomes one segment at its hour. Every
// picture has its own title (its file name) and words.
const DAY1 = '2025-03-03';
const DAY2 = '2025-03-04';
const batches = [
  { day: DAY1, time: '09:05:00', shots: [['harbor-notes', 'Harbor schedule ferry timetable'], ['harbor-map', 'Harbor lighthouse map']] },
  { day: DAY1, time: '15:40:00', shots: [['budget-draft', 'Quarterly budget spreadsheet']] },
  { day: DAY2, time: '08:10:00', shots: [['morning-mail', 'Inbox morning newsletter'], ['invoice-acme', 'Invoice Zephyrine Acme Corporation'], ['calendar', 'Calendar standup meeting']] },
  { day: DAY2, time: '11:30:00', shots: [['recipe-page', 'Recipe lemon tart pastry']] },
  { day: DAY2, time: '16:45:00', shots: [['travel-plan', 'Travel itinerary Zephyrine station'], ['packing-list', 'Packing list umbrella']] },
  { day: DAY2, time: '12:20:00', display: 2, shots: [['second-screen', 'Dashboard second monitor gauges']] },
];
// The address of a browser's frame, as capture stores it.
const TRAVEL_URL = 'https://rail.example.com/trips/zephyrine';
const frames = [];  // {id, title, day, text}
let server;
let browser;
let page;
let opening;  // the printed one-time address
let base;     // the timeline's address without a secret

function screenshotFile(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}

before(async () => {
  const images = join(home, 'images');
  mkdirSync(images, { recursive: true });
  for (const batch of batches) {
    const files = batch.shots.map(([name, words], i) => {
      const file = join(images, `${name}.png`);
      execFileSync('convert', ['-size', '1280x720', `xc:${i % 2 ? '#f4f1e8' : '#ffffff'}`, '-font', 'DejaVu-Sans',
        '-pointsize', '52', '-fill', '#202020', '-annotate', '+80+200', words,
        '-fill', '#3060c0', '-draw', `rectangle 80,300 ${300 + 180 * i},420`, file]);
      return file;
    });
    const imported = kavioJSON('import', '--codec', 'h264', '--display', String(batch.display || 1), ...files);
    // Move the batch to its hour: rows only, the segment file keeps its name.
    const [start] = sql(`SELECT startTimestamp FROM video_chunks WHERE id = '${imported.chunkId}'`).trim().split('\n');
    const target = Math.floor(new Date(`${batch.day}T${batch.time}`).getTime() / 1000);
    const shift = target - Number(start);
    sql(`UPDATE video_chunks SET startTimestamp = startTimestamp + ${shift}, endTimestamp = endTimestamp + ${shift} WHERE id = '${imported.chunkId}'`);
    sql(`UPDATE frames SET timestamp = timestamp + ${shift} WHERE videoChunkId = '${imported.chunkId}'`);
    imported.frameIds.forEach((id, i) => frames.push({ id, title: `${batch.shots[i][0]}.png`, day: batch.day, display: batch.display || 1, text: batch.shots[i][1] }));
  }
  sql(`UPDATE frames SET url = '${TRAVEL_URL}' WHERE id = '${frames.find((f) => f.title === 'travel-plan.png').id}'`);

  server = spawn(KAVIO, ['serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await new Promise((resolveLine, reject) => {
    server.once('exit', (code) => reject(new Error(`kavio serve ended with ${code}`)));
    createInterface({ input: server.stdout }).once('line', resolveLine);
  });
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/\?code=[0-9a-f]{32}$/);
  opening = address;
  base = `${new URL(address).origin}/`;

  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: join(home, 'chromium'),
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1000 });
  page.on('pageerror', (error) => console.error('page error:', error.message));
});

after(async () => {
  await browser?.close();
  browser = undefined;
  server?.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
});

const text = (selector) => page.$eval(selector, (node) => node.textContent);
const pictureFrame = () => page.$eval('#picture', (img) => img.dataset.frameId);
// The large picture is the one of `id` and has been decoded.
const waitForPicture = (id) => page.waitForFunction((want) => {
  const img = document.getElementById('picture');
  return img && img.dataset.frameId === want && img.complete && img.naturalWidth > 0 && img.src.includes(encodeURIComponent(want));
}, { timeout: 10000 }, id);

test('the printed address opens the timeline once, for a session cookie, and leaves no secret in the address', async () => {
  const response = await page.goto(opening, { waitUntil: 'networkidle0' });
  assert.equal(page.url(), base);
  assert.equal(response.status(), 200);
  assert.equal(response.request().redirectChain()[0].response().status(), 303);
  const cookies = await page.cookies();
  assert.equal(cookies.length, 1);
  assert.equal(cookies[0].name, `kavio_session_${new URL(base).port}`);
  assert.equal(cookies[0].httpOnly, true);
  assert.equal(cookies[0].sameSite, 'Strict');
  assert.equal(cookies[0].session, true);
  assert.equal(await page.evaluate(() => document.cookie), '', 'no script of the page reads the session');
  await page.waitForSelector('#frame-count');
  // Another browser profile (another person) gets nothing from the spent address.
  const other = await browser.createBrowserContext();
  const stranger = await other.newPage();
  const refused = await stranger.goto(opening);
  assert.equal(refused.status(), 403);
  assert.equal((await stranger.goto(base)).status(), 403);
  await other.close();
  // The next page is then a document of its own, not a change of fragment.
  await page.goto('about:blank');
});

test('the timeline shows the day\'s thumbnails and the arrow keys scrub through its frames', async () => {
  await page.goto(`${base}#/timeline?day=${DAY2}`, { waitUntil: 'networkidle0' });
  const day = frames.filter((f) => f.day === DAY2 && f.display === 1);
  assert.equal(await text('#frame-count'), `${day.length} frames`);
  // Three batches at three hours: three slots with thumbnails, gaps between.
  await page.waitForFunction(() => [...document.querySelectorAll('#strip .slot img')].every((img) => img.complete && img.naturalWidth > 0));
  const thumbs = await page.$$eval('#strip .slot img', (imgs) => imgs.map((img) => img.dataset.frameId));
  assert.deepEqual(thumbs, [day[0].id, day[3].id, day[4].id]);
  assert.ok(await page.$$eval('#strip .slot.gap', (gaps) => gaps.length) > 0, 'hours without frames are gaps');

  assert.equal(await text('#frame-title'), `Imported \u2014 ${day[0].title}`);
  await waitForPicture(day[0].id);
  await page.screenshot({ path: screenshotFile('timeline.png') });
  for (let i = 1; i < day.length; i += 1) {
    await page.keyboard.press('ArrowRight');
    await waitForPicture(day[i].id);
    assert.equal(await text('#frame-title'), `Imported \u2014 ${day[i].title}`);
    // The address of a browser's frame is shown with it.
    const meta = await text('#frame-meta');
    assert.equal(meta.includes(TRAVEL_URL), day[i].title === 'travel-plan.png', meta);
  }
  await page.keyboard.press('ArrowLeft');
  await waitForPicture(day[day.length - 2].id);
  assert.equal(await text('#frame-title'), `Imported \u2014 ${day[day.length - 2].title}`);
  assert.ok(page.url().includes(`frame=${encodeURIComponent(day[day.length - 2].id)}`), 'the address keeps the frame');
  await page.screenshot({ path: screenshotFile('timeline-scrubbed.png') });

  // The second display has a strip of its own; a click on it shows that
  // display at the time clicked.
  const second = frames.find((f) => f.display === 2);
  assert.deepEqual(await page.$$eval('.strip.other[data-display="2"] .slot img', (imgs) => imgs.map((img) => img.dataset.frameId)), [second.id]);
  await page.click('.strip.other[data-display="2"]');
  await waitForPicture(second.id);
  assert.equal(await text('#frame-title'), `Imported \u2014 ${second.title}`);
  assert.equal(await text('#frame-count'), '1 frame');
  await page.screenshot({ path: screenshotFile('timeline-second-display.png') });

  // The previous day is one click away and holds its own frames.
  await page.click('#previous-day');
  await page.waitForFunction((want) => document.getElementById('frame-count')?.textContent === want, {}, '3 frames');
  await waitForPicture(frames[0].id);
});

test('a search shows the frames that hold the word and opens the one clicked in the timeline', async () => {
  await page.goto(`${base}#/search`, { waitUntil: 'networkidle0' });
  await page.waitForSelector('#search-form');
  await page.type('#search-form input[name="text"]', 'zephyrine');
  await page.click('#search-form button[type="submit"]');
  await page.waitForSelector('#results .result');
  const expected = frames.filter((f) => /zephyrine/i.test(f.text)).map((f) => f.id).sort();
  const shown = (await page.$$eval('#results .result', (cards) => cards.map((c) => c.dataset.frameId))).sort();
  assert.deepEqual(shown, expected);
  assert.match(await text('#search-summary'), /^2 matches/);
  const marks = await page.$$eval('#results mark', (nodes) => nodes.map((n) => n.textContent.toLowerCase()));
  assert.ok(marks.length >= 2 && marks.every((m) => m.startsWith('zephyrine')), `highlighted: ${marks}`);
  await page.waitForFunction(() => [...document.querySelectorAll('#results img')].every((img) => img.complete && img.naturalWidth > 0));
  await page.screenshot({ path: screenshotFile('search.png') });

  // Newest or oldest first, when asked (the invoice came in the morning, the trip in the afternoon).
  const byTime = frames.filter((f) => /zephyrine/i.test(f.text)).map((f) => f.id);
  for (const [order, want] of [['newest', [...byTime].reverse()], ['oldest', byTime]]) {
    await page.select('#search-form select[name="sort"]', order);
    await page.click('#search-form button[type="submit"]');
    await page.waitForFunction((ids) => JSON.stringify([...document.querySelectorAll('#results .result')].map((c) => c.dataset.frameId)) === JSON.stringify(ids), {}, want);
  }
  await page.select('#search-form select[name="sort"]', '');

  // A domain narrows the search to the frames of that site.
  await page.type('#search-form input[name="domain"]', 'rail.example.com');
  await page.click('#search-form button[type="submit"]');
  const target = frames.find((f) => f.title === 'travel-plan.png');
  await page.waitForFunction(() => document.getElementById('search-summary')?.textContent.startsWith('1 match'));
  assert.deepEqual(await page.$$eval('#results .result', (cards) => cards.map((c) => c.dataset.frameId)), [target.id]);
  assert.ok((await text('#results .result .meta')).includes(TRAVEL_URL));
  await page.click(`#results .result[data-frame-id="${target.id}"]`);
  await waitForPicture(target.id);
  assert.equal(await text('#frame-title'), `Imported \u2014 ${target.title}`);
  assert.equal(await page.$eval('#day', (input) => input.value), target.day);
  await page.screenshot({ path: screenshotFile('search-opened.png') });
});

test('a frame shows its full picture, its recognised text and its address', async () => {
  const target = frames.find((f) => f.title === 'invoice-acme.png');
  await page.goto(`${base}#/frame/${target.id}`, { waitUntil: 'networkidle0' });
  await page.waitForFunction(() => {
    const img = document.getElementById('frame-image');
    return img && img.complete && img.naturalWidth === 1280;
  });
  assert.match(await text('#frame-text'), /Invoice/);
  assert.equal(await text('#frame-title'), `Imported \u2014 ${target.title}`);
  assert.ok(await page.$('#previous-frame'), 'a previous frame on the display');
  await page.screenshot({ path: screenshotFile('frame.png'), fullPage: true });

  const travel = frames.find((f) => f.title === 'travel-plan.png');
  await page.goto(`${base}#/frame/${travel.id}`, { waitUntil: 'networkidle0' });
  await page.waitForSelector('#frame-page-url');
  assert.equal(await text('#frame-page-url'), TRAVEL_URL);
});

test('an exclusion added on the status page is one of `kavio exclusions`', async () => {
  await page.goto(`${base}#/status`, { waitUntil: 'networkidle0' });
  await page.waitForSelector('#recording-state');
  assert.equal(await text('#recording-state'), 'Not recording');
  await page.select('#add-exclusion select[name="kind"]', 'domain');
  await page.type('#add-exclusion input[name="value"]', 'https://Private.Example.org/inbox');
  await page.click('#add-exclusion button[type="submit"]');
  await page.waitForSelector('#excluded-domains li[data-value="private.example.org"]');
  assert.ok(kavioJSON('exclusions').domains.includes('private.example.org'));

  await page.select('#add-exclusion select[name="kind"]', 'app');
  await page.type('#add-exclusion input[name="value"]', 'gimp');
  await page.click('#add-exclusion button[type="submit"]');
  await page.waitForSelector('#excluded-apps li[data-value="gimp"]');
  assert.ok(kavioJSON('exclusions').apps.some((a) => a.bundleIdentifier === 'gimp' && !a.isDefault));
  await page.screenshot({ path: screenshotFile('status.png'), fullPage: true });

  await page.click('#excluded-apps li[data-value="gimp"] button');
  await page.waitForFunction(() => !document.querySelector('#excluded-apps li[data-value="gimp"]'));
  assert.ok(!kavioJSON('exclusions').apps.some((a) => a.bundleIdentifier === 'gimp'));
});

// Pictures and answers of the history are never written to the browser's
// disk cache (where they would outlive retention and exclusions); the
// page's own files are, which shows the cache was in use.
test('nothing of the history is in Chromium\'s disk cache', async () => {
  await browser.close();
  browser = undefined;
  const files = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else files.push(path);
    }
  };
  const cache = join(home, 'chromium', 'Default', 'Cache');
  assert.ok(existsSync(cache), 'the profile has a disk cache');
  walk(cache);
  const contents = files.map((file) => readFileSync(file).toString('latin1'));
  assert.ok(contents.some((text) => text.includes(`${base}assets/app.js`)), 'the page\'s script is cached');
  const kept = contents.filter((text) => text.includes(`${base}api/`));
  assert.equal(kept.length, 0, `entries of the API in the cache: ${kept.map((t) => t.match(/http:\/\/[^\s\0]*api\/[^\s\0]*/)?.[0])}`);
});
