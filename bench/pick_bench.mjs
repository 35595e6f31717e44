// A big folder pick on the storage space screen: a generated tree of 100,000 files in a temp folder, picked through
// the e2e build's scripted picker and sent with "Add folders", in Chromium on /spaces. Measures the time from the
// scan's last message (the walk's answer reaching the page) to `upload_start` being sent, beside a bare loop in the
// same page that parses the same answer and makes the same entries into one request body. Prints both times, their
// ratio (goal at most 2) and the longest main-thread task the screen saw meanwhile. The `upload_start` request is
// kept from the back end, so the 100,000 files are not uploaded to the double.
//
// usage: node bench/pick_bench.mjs [--exe build/release/vlx-desktop-e2e] [--scale 1] [--dir /tmp]
// --scale 0.1 makes a tree of 10,000 files for a quick run. Needs e2e/node_modules (cd e2e && npm ci) and Debian's
// Chromium; the double listens on the browser tests' fixed port, so take the same lock:
// flock /work/briefs/e2e.lock node bench/pick_bench.mjs
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';

const { values } = parseArgs({
  options: {
    exe: { type: 'string' },
    scale: { type: 'string', default: '1' },
    dir: { type: 'string', default: tmpdir() },
  },
});
if (values.exe) process.env.VLX_E2E_EXE = resolve(values.exe);
const { makeMachine, openBrowser, startClient, startFarm, users } = await import('../e2e/lib/harness.js');
const { openSpaces } = await import('../e2e/lib/session.js');
const { openWire } = await import('../e2e/lib/wire.js');

const FILES = Math.max(1, Math.round(100_000 * Number(values.scale)));
const PER_FOLDER = 100;

// The tree: shots/sNNN/takeNN/frame_NNNN.exr, a hundred small files per leaf folder, no scenes (a scene would stop
// the upload at the asset warning).
const base = mkdtempSync(join(values.dir, 'vlx-pick-bench-'));
const picked = join(base, 'shots');
const made = Date.now();
for (let i = 0; i < FILES; i++) {
  const leaf = Math.floor(i / PER_FOLDER);
  const folder = join(picked, `s${String(Math.floor(leaf / 10)).padStart(3, '0')}`, `take${String(leaf % 10).padStart(2, '0')}`);
  if (i % PER_FOLDER === 0) mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, `frame_${String(i % PER_FOLDER).padStart(4, '0')}.exr`), 'x');
}
console.log(`tree of ${FILES} files made in ${Date.now() - made} ms`);

const farm = await startFarm();
const machine = makeMachine();
let client;
let browser;
try {
  client = await startClient(machine);
  browser = await openBrowser(client.url);
  const { page } = browser;
  await openSpaces(page, users.v2);
  await page.locator('.v2-spaces__answer').waitFor();

  // The walk's answer, its body read, as the page's command library gets it; and the moment `upload_start` goes
  // out, its body built. That request is held here, never answered.
  await page.evaluate(() => {
    window.__pick = { longest: 0 };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__pick.longest = Math.max(window.__pick.longest, e.duration);
    }).observe({ type: 'longtask' });
    const original = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      const url = String(input);
      if (url.includes('/ipc/upload_start')) {
        window.__pick.sent = performance.now();
        window.__pick.sentBytes = String(init?.body ?? '').length;
        return new Promise(() => {});
      }
      const response = await original(input, init);
      if (!url.includes('/ipc/enumerate_dir_files')) return response;
      const body = await response.text();
      window.__pick.scanned = performance.now();
      window.__pick.body = body;
      return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
    };
  });

  const wire = openWire(client);
  await wire.test('pick', { paths: [picked] });
  wire.close();
  await page.getByRole('button', { name: 'Upload', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Upload your assets' });
  await dialog.waitFor();
  await dialog.getByRole('button', { name: 'Add folders' }).click();
  await page.waitForFunction(() => window.__pick.sent !== undefined, null, { timeout: 600_000, polling: 100 });
  await page.waitForTimeout(100);
  const screen = await page.evaluate(() => ({
    ms: window.__pick.sent - window.__pick.scanned,
    longest: window.__pick.longest,
    bytes: window.__pick.sentBytes,
  }));

  // The bare loop, in the same page: parse the same answer, make the same entries, build the request body.
  const bare = await page.evaluate((dir) => {
    const start = performance.now();
    const listed = JSON.parse(window.__pick.body);
    const parent = dir.slice(0, dir.lastIndexOf('/') + 1);
    const entries = [];
    for (const file of listed) {
      const entry = { path: file.path, rel: file.path.slice(parent.length) };
      if (typeof file.size === 'number') entry.size = file.size;
      entries.push(entry);
    }
    const body = JSON.stringify({ entries, onProgress: '__CHANNEL__:1', onPrepare: '__CHANNEL__:2' });
    return { ms: performance.now() - start, entries: entries.length, bytes: body.length };
  }, picked);

  console.log(`pick of ${bare.entries} files (upload_start body ${screen.bytes} bytes, bare ${bare.bytes})`);
  console.log(`/spaces, last scan message to upload_start sent ${screen.ms.toFixed(0)} ms`);
  console.log(`bare loop making the same entries             ${bare.ms.toFixed(0)} ms`);
  console.log(`ratio                                         ${(screen.ms / bare.ms).toFixed(2)} (goal <= 2)`);
  console.log(`longest main-thread task                      ${screen.longest.toFixed(0)} ms`);
  if (browser.problems.length) console.log(`page problems: ${browser.problems.join('; ')}`);
} finally {
  await browser?.close().catch(() => {});
  await client?.stop();
  await farm.stop();
  machine.remove();
  rmSync(base, { recursive: true, force: true });
}
