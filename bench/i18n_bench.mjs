// What the nine other languages cost the page: the front end built as it ships and built with English alone, the two
// in the same run from the same sources, then
//   - the main script's size (bytes, and gzip), each build's against English alone (goal at most 1.05x);
//   - page load to the first screen drawn (the v2 jobs screen's heading, signed in), in en-US and in de-DE for the shipping build
//     and in en-US for English alone, the median of --runs loads each, against English alone (goal at most 1.05x).
// The pages are served by the real e2e client (its commands, its events) through a small proxy that hands out the
// build under test in place of the client's own files, so that one client serves both builds.
//
// usage: node bench/i18n_bench.mjs [--exe build/release/vlx-desktop-e2e] [--runs 9]
// Needs frontend/node_modules and e2e/node_modules (npm ci in each) and Debian's Chromium; the service double listens
// on the browser tests' fixed port.
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { gzipSync } from 'node:zlib';

const { values } = parseArgs({ options: { exe: { type: 'string' }, runs: { type: 'string', default: '9' } } });
if (values.exe) process.env.VLX_E2E_EXE = resolve(values.exe);
const { makeMachine, openBrowser, root, startClient, startFarm, users } = await import('../e2e/lib/harness.js');
const { legacySignIn } = await import('../e2e/lib/session.js');
const { openWire } = await import('../e2e/lib/wire.js');
const RUNS = Math.max(1, Number(values.runs));

const work = mkdtempSync(join(tmpdir(), 'vlx-i18n-bench-'));

/** Builds a copy of frontend/ into <work>/<name>/dist; `englishOnly` drops every other language's files first. */
function build(name, englishOnly) {
  const copy = join(work, name);
  cpSync(join(root, 'frontend'), copy, { recursive: true, filter: (src) => !/\/(node_modules|dist)(\/|$)/.test(src) });
  symlinkSync(join(root, 'frontend', 'node_modules'), join(copy, 'node_modules'));
  if (englishOnly) {
    const i18n = join(copy, 'src', 'i18n');
    for (const dir of [join(i18n, 'locales'), join(i18n, 'portal', 'messages')]) {
      for (const tag of readdirSync(dir)) if (tag !== 'en-US') rmSync(join(dir, tag), { recursive: true });
    }
    const accounts = join(i18n, 'portal', 'data', 'locales');
    for (const file of readdirSync(accounts)) if (file !== 'en-US.json') rmSync(join(accounts, file));
  }
  const out = join(copy, 'dist');
  execFileSync('npx', ['vite', 'build', '--logLevel', 'error', '--outDir', out], { cwd: copy, stdio: ['ignore', 'ignore', 'inherit'] });
  return out;
}

/** The entry script index.html loads, and its sizes. */
function mainScript(dist) {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const src = html.match(/<script[^>]+type="module"[^>]+src="([^"]+)"/)?.[1];
  if (!src) throw new Error(`no module script in ${dist}/index.html`);
  const bytes = readFileSync(join(dist, src.replace(/^\//, '')));
  return { bytes: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.woff': 'font/woff', '.png': 'image/png', '.json': 'application/json' };

/**
 * A proxy in front of the client: the page's own files come from `dist.current` (any path that is not the client's
 * command, event or shell route falls back to index.html, as the client's own asset route does), the rest goes to
 * the client with the Host and Origin it expects.
 */
function startProxy(clientOrigin, dist) {
  const target = new URL(clientOrigin);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(req.url.split('?')[0]);
    if (!path.startsWith('/ipc/')) {
      const file = join(dist.current, path);
      const chosen = path !== '/' && existsSync(file) && extname(file) ? file : join(dist.current, 'index.html');
      res.writeHead(200, { 'content-type': TYPES[extname(chosen)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(readFileSync(chosen));
      return;
    }
    const headers = { ...req.headers, host: target.host };
    if (headers.origin) headers.origin = target.origin;
    if (headers.referer) headers.referer = target.origin + '/';
    const upstream = request({ host: target.hostname, port: target.port, method: req.method, path: req.url, headers }, (answer) => {
      res.writeHead(answer.statusCode ?? 502, answer.headers);
      // The event stream's head is the page's sign that it may send its calls: it must not wait for a first event.
      res.flushHeaders();
      answer.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done({ origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() })));
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** One load in a fresh tab: navigation start to the v2 jobs screen's heading drawn. */
async function loadTime(browser, url) {
  const page = await browser.page.context().newPage();
  await page.goto(url);
  await page.locator('html[data-ui="v2"] main h1').first().waitFor({ state: 'visible' });
  const ms = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now()))));
  await page.close();
  return ms;
}

console.log('building the front end twice: as it ships, and with English alone…');
const shipping = build('shipping', false);
const english = build('english', true);
const sizeAll = mainScript(shipping);
const sizeEn = mainScript(english);

const farm = await startFarm();
const machine = makeMachine();
const client = await startClient(machine);
const dist = { current: shipping };
const proxy = await startProxy(client.origin, dist);
const wire = openWire(client);
const token = new URL(client.url).hash;
const browser = await openBrowser(`${proxy.origin}/${token}`);
try {
  // Signed in and remembered with a v2 account, every load opens the v2 jobs screen.
  await legacySignIn(browser.page, users.v2, { remember: true });
  await browser.page.waitForURL('**/jobs');
  const page = `${proxy.origin}/jobs${token}`;
  // The three take turns, load after load, so that a machine getting busier or quieter weighs on each alike; the
  // first round warms the proxy and the client and is not counted.
  const configs = [
    { dist: english, tag: 'en-US', times: [] },
    { dist: shipping, tag: 'en-US', times: [] },
    { dist: shipping, tag: 'de-DE', times: [] },
  ];
  for (let round = 0; round <= RUNS; round++) {
    for (const c of configs) {
      dist.current = c.dist;
      await wire.call('ui_locale_set', { tag: c.tag });
      const ms = await loadTime(browser, page);
      if (round > 0) c.times.push(ms);
    }
  }
  const [onlyEn, allEn, allDe] = configs.map((c) => median(c.times));

  const ratio = (a, b) => (a / b).toFixed(3);
  console.log(`\nmain script          bytes      gzip`);
  console.log(`  English alone   ${String(sizeEn.bytes).padStart(9)} ${String(sizeEn.gzip).padStart(9)}`);
  console.log(`  as it ships     ${String(sizeAll.bytes).padStart(9)} ${String(sizeAll.gzip).padStart(9)}   ${ratio(sizeAll.bytes, sizeEn.bytes)}x (gzip ${ratio(sizeAll.gzip, sizeEn.gzip)}x) English alone (goal <= 1.05x)`);
  console.log(`\nfirst screen drawn (median of ${RUNS} loads)`);
  console.log(`  English alone, en-US   ${onlyEn.toFixed(1)} ms`);
  console.log(`  as it ships,   en-US   ${allEn.toFixed(1)} ms   ${ratio(allEn, onlyEn)}x English alone (goal <= 1.05x)`);
  console.log(`  as it ships,   de-DE   ${allDe.toFixed(1)} ms   ${ratio(allDe, onlyEn)}x English alone (goal <= 1.05x)`);
  if (browser.problems.length) console.log(`\nthe page reported: ${browser.problems.join('; ')}`);
} finally {
  wire.close();
  await browser.close();
  proxy.close();
  await client.stop();
  machine.remove();
  await farm.stop();
  rmSync(work, { recursive: true, force: true });
}
