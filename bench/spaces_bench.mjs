// The storage space screen with a big folder: 10,000 objects in one folder (ten listing pages seeded in the service
// double), in Chromium on /spaces. For each page, the time from the listing answer reaching the page to the sorted
// list painted listing every row so far (the screen renders the rows in view), summed over the ten pages; beside a
// bare page that sorts the same rows with Intl.Collator into one table and paints it. Prints both times, their ratio (goal at most 3) and the longest
// main-thread task the screen saw meanwhile.
//
// usage: node bench/spaces_bench.mjs [--exe build/release/vlx-desktop-e2e] [--objects 10000]
// Needs e2e/node_modules (cd e2e && npm ci) and Debian's Chromium; the double listens on the browser tests' fixed
// port, so take the same lock: flock /work/briefs/e2e.lock node bench/spaces_bench.mjs
import { parseArgs } from 'node:util';
import { resolve } from 'node:path';

const { values } = parseArgs({
  options: {
    exe: { type: 'string' },
    objects: { type: 'string', default: '10000' },
  },
});
if (values.exe) process.env.VLX_E2E_EXE = resolve(values.exe);
const { makeMachine, openBrowser, startClient, startFarm, users } = await import('../e2e/lib/harness.js');
const { openSpaces } = await import('../e2e/lib/session.js');

const OBJECTS = Number(values.objects);
const ROOT = 'users/42/';
const FOLDER = 'big';

// Names whose natural order differs from their byte order and from the order they were seeded in, so the sort
// has real work: mixed case, numbers of different widths, a few kinds of file.
const kinds = ['exr', 'png', 'max', 'txt'];
const names = Array.from({ length: OBJECTS }, (_, i) => {
  const n = (i * 7919) % OBJECTS;
  return `${n % 3 === 0 ? 'Shot' : 'shot'}_${n}_v${n % 17}.${kinds[n % kinds.length]}`;
});

const farm = await startFarm();
const machine = makeMachine();
let client;
let browser;
try {
  await farm.control('s3/objects', {
    objects: names.map((name, i) => ({ key: `${ROOT}${FOLDER}/${name}`, size: 1000 + i })),
  });
  client = await startClient(machine);
  browser = await openBrowser(client.url);
  const { page } = browser;
  await openSpaces(page, users.v2);
  await page.getByRole('button', { name: 'List', exact: true }).click();
  await page.locator('.v2-spaces__table').waitFor();

  // Every listing answer's arrival, the body read, as the page's command library gets it.
  await page.evaluate(() => {
    window.__answers = [];
    window.__longest = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({ type: 'longtask' });
    const original = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      const response = await original(input, init);
      if (!String(input).includes('/ipc/spaces_list')) return response;
      const body = await response.text();
      window.__answers.push(performance.now());
      return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
    };
  });

  // Resolves once the table lists `n` rows and a frame has been painted after it. A table that renders only the
  // rows in view says how many it lists in aria-rowcount (the header row included).
  const paintedWith = (n) =>
    page.evaluate(
      (want) =>
        new Promise((done) => {
          const listed = () => {
            const table = document.querySelector('.v2-spaces__table');
            if (!table) return 0;
            const count = table.getAttribute('aria-rowcount');
            return count === null ? table.querySelectorAll('tbody tr').length : Number(count) - 1;
          };
          const check = () => {
            if (listed() >= want) {
              requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0));
            } else requestAnimationFrame(check);
          };
          check();
        }),
      n,
    );

  const pages = Math.ceil(OBJECTS / 1000);
  const spans = [];
  const opened = paintedWith(Math.min(1000, OBJECTS));
  await page.locator('.v2-spaces__table').getByRole('button', { name: FOLDER, exact: true }).click();
  let paintedAt = await opened;
  for (let p = 1; ; p++) {
    const answers = await page.evaluate(() => window.__answers);
    spans.push(paintedAt - answers[answers.length - 1]);
    if (p >= pages) break;
    const next = paintedWith(Math.min((p + 1) * 1000, OBJECTS));
    await page.getByRole('button', { name: 'Load more' }).click();
    paintedAt = await next;
  }
  const shownKeys = await page.locator('.v2-spaces__table tbody tr[data-key], .v2-spaces__table tbody [data-key]').evaluateAll((els) => els.map((e) => e.dataset.key));
  const listedRows = await page.locator('.v2-spaces__table').evaluate((t) => (t.hasAttribute('aria-rowcount') ? Number(t.getAttribute('aria-rowcount')) - 1 : t.querySelectorAll('tbody tr').length));
  const longest = await page.evaluate(() => window.__longest);

  // The bare page: the same rows sorted with Intl.Collator into one table, painted once.
  const bare = await browser.page.context().newPage();
  await bare.setContent('<!doctype html><html><body><table><tbody id="rows"></tbody></table></body></html>');
  const bareMs = await bare.evaluate(
    (rows) =>
      new Promise((done) => {
        const start = performance.now();
        const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
        const sorted = rows.slice().sort((a, b) => collator.compare(a.name, b.name));
        const body = document.getElementById('rows');
        const frag = document.createDocumentFragment();
        for (const r of sorted) {
          const tr = document.createElement('tr');
          const name = document.createElement('td');
          name.textContent = r.name;
          const size = document.createElement('td');
          size.textContent = `${(r.size / 1000).toFixed(1)} KB`;
          tr.append(name, size);
          frag.append(tr);
        }
        body.append(frag);
        requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
      }),
    names.map((name, i) => ({ name, size: 1000 + i })),
  );
  await bare.close();

  const screenMs = spans.reduce((a, b) => a + b, 0);
  console.log(`objects ${OBJECTS} in one folder, ${pages} listing pages`);
  console.log(`per page, answer to painted ${spans.map((s) => s.toFixed(0)).join(', ')} ms`);
  console.log(`/spaces, answers to painted ${screenMs.toFixed(0)} ms`);
  console.log(`bare sort + one table       ${bareMs.toFixed(0)} ms`);
  console.log(`ratio                       ${(screenMs / bareMs).toFixed(2)} (goal <= 3)`);
  console.log(`longest main-thread task    ${longest.toFixed(0)} ms`);
  console.log(`rows listed                 ${listedRows}`);
  console.log(`rows rendered               ${shownKeys.length}`);
  if (browser.problems.length) console.log(`page problems: ${browser.problems.join('; ')}`);
} finally {
  await browser?.close().catch(() => {});
  await client?.stop();
  await farm.stop();
  machine.remove();
}
