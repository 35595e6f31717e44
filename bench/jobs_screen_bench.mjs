// The jobs screen under a realtime burst: 5,000 job messages over 300 jobs published to the service double's hub at
// full rate, first with no screen (a bare subscriber of the page wire: the time until every job's last message
// reached the page side), then with Chromium showing /jobs (the time until the list shows every job's last state).
// Prints both times, their ratio (goal at most 1.5) and the longest main-thread task the page saw meanwhile.
//
// usage: node bench/jobs_screen_bench.mjs [--exe build/release/vlx-desktop-e2e] [--messages 5000] [--jobs 300]
// Needs e2e/node_modules (cd e2e && npm ci) and Debian's Chromium; the double listens on the browser tests' fixed
// port, so take the same lock: flock /work/briefs/e2e.lock node bench/jobs_screen_bench.mjs
import { parseArgs } from 'node:util';
import { resolve } from 'node:path';

const { values } = parseArgs({
  options: {
    exe: { type: 'string' },
    messages: { type: 'string', default: '5000' },
    jobs: { type: 'string', default: '300' },
    parallel: { type: 'string', default: '16' },
  },
});
if (values.exe) process.env.VLX_E2E_EXE = resolve(values.exe);
const { makeMachine, openBrowser, startClient, startFarm, users } = await import('../e2e/lib/harness.js');
const { legacySignIn } = await import('../e2e/lib/session.js');
const { openWire } = await import('../e2e/lib/wire.js');

const MESSAGES = Number(values.messages);
const JOBS = Number(values.jobs);
const PARALLEL = Number(values.parallel);
const FIRST_JOB = 2_000_000;
const FINAL_PCT = 77;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, probe, timeoutMs = 120_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(5);
  }
}

/** The burst: message k goes to job k mod JOBS; each job's last message carries FINAL_PCT, earlier ones less. */
function burst(seqBase) {
  const last = new Map();
  for (let k = 0; k < MESSAGES; k++) last.set(k % JOBS, k);
  return Array.from({ length: MESSAGES }, (_, k) => {
    const job = k % JOBS;
    return {
      job_id: FIRST_JOB + job,
      seq: seqBase + k + 1,
      status: 'InRendering',
      percent: last.get(job) === k ? FINAL_PCT : Math.min(FINAL_PCT - 1, Math.floor(k / JOBS) * 4),
      frame: k,
      total_frames: MESSAGES,
      ts: Math.floor(Date.now() / 1000),
    };
  });
}

/** Publishes every message, PARALLEL at a time, as fast as the double takes them; resolves with the start time. */
async function publish(farm, messages) {
  const started = Date.now();
  let next = 0;
  await Promise.all(
    Array.from({ length: PARALLEL }, async () => {
      while (next < messages.length) {
        const data = messages[next++];
        await farm.control('realtime/publish', { data, to: 'hub' });
      }
    }),
  );
  return { started, published: Date.now() };
}

const farm = await startFarm();
const machine = makeMachine();
let client;
let browser;
try {
  // Sign in once with "Remember me", then start again: the restored session opens its hub stream at start.
  client = await startClient(machine);
  browser = await openBrowser(client.url);
  await legacySignIn(browser.page, users.v2, { remember: true });
  await browser.page.waitForURL('**/jobs');
  await browser.close();
  await client.stop();
  const numbers = async () => (await farm.control('realtime/streams')).streams.map((s) => s.number);
  const before = Math.max(0, ...(await numbers()));
  client = await startClient(machine);
  await until('the hub stream', async () => (await numbers()).some((n) => n > before), 60_000);

  // No screen: a bare subscriber of the page wire, the page's own road for these messages.
  const wire = openWire(client);
  const channel = 880001;
  const subscribed = await wire.call('realtime_subscribe', { onEvent: `__CHANNEL__:${channel}` });
  if (!subscribed.ok) throw new Error(`realtime_subscribe: ${JSON.stringify(subscribed.value)}`);
  const first = burst(1_000_000);
  const want = new Map();
  for (const m of first) want.set(m.job_id, m.seq);
  const bare = await publish(farm, first);
  const bareDone = await until('the bare subscriber', () => {
    const got = new Map();
    for (const f of wire.frames(channel)) {
      const m = f.message;
      if (m?.kind === 'job' && (got.get(m.backendJobId) ?? 0) < m.seq) got.set(m.backendJobId, m.seq);
    }
    for (const [id, seq] of want) if (got.get(id) !== seq) return null;
    return Date.now();
  });
  wire.close();

  // The screen: Chromium on /jobs, the list showing every job's last state.
  browser = await openBrowser(client.url);
  const { page } = browser;
  await page.waitForURL('**/jobs');
  await page.locator('#v2-job-list, .v2-firstrun').first().waitFor();
  // The page's feed is open once the store holds the first burst's jobs.
  await page.waitForFunction((n) => document.querySelectorAll('#v2-job-list [data-job-id]').length >= n, JOBS, { timeout: 60_000 });
  // The first burst ended on FINAL_PCT for every job: move them all off it first, unmeasured.
  await publish(
    farm,
    Array.from({ length: JOBS }, (_, j) => ({ job_id: FIRST_JOB + j, seq: 1_500_000 + j, status: 'InRendering', percent: 1, frame: 0, total_frames: MESSAGES })),
  );
  await page.waitForFunction(
    (n) => [...document.querySelectorAll('#v2-job-list .v2-progress__pct')].filter((e) => e.textContent === '1 %').length >= n,
    JOBS,
    { timeout: 60_000 },
  );
  const shownAt = page.evaluate(
    ({ n, pct }) =>
      new Promise((done) => {
        const longest = { ms: 0 };
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) longest.ms = Math.max(longest.ms, e.duration);
        }).observe({ type: 'longtask' });
        const all = () => {
          const rows = document.querySelectorAll('#v2-job-list [data-job-id]');
          if (rows.length < n) return false;
          for (const r of rows) if (r.querySelector('.v2-progress__pct')?.textContent !== `${pct} %`) return false;
          return true;
        };
        const seen = new MutationObserver(() => {
          if (!all()) return;
          seen.disconnect();
          // Let a long task that is still running end before reading the longest one.
          setTimeout(() => done({ at: Date.now(), longestTaskMs: longest.ms }), 50);
        });
        seen.observe(document.getElementById('v2-job-list'), { subtree: true, childList: true, characterData: true, attributes: true });
      }),
    { n: JOBS, pct: FINAL_PCT },
  );
  await sleep(200);
  const second = burst(2_000_000);
  const screen = await publish(farm, second);
  const shown = await shownAt;

  const bareMs = bareDone - bare.started;
  const screenMs = shown.at - screen.started;
  console.log(`messages ${MESSAGES} over ${JOBS} jobs, ${PARALLEL} publishers`);
  console.log(`publishing took          ${bare.published - bare.started} ms (no screen), ${screen.published - screen.started} ms (screen)`);
  console.log(`no screen, all arrived   ${bareMs} ms`);
  console.log(`/jobs, all shown         ${screenMs} ms`);
  console.log(`ratio                    ${(screenMs / bareMs).toFixed(2)} (goal <= 1.5)`);
  // The double takes the messages at a few hundred a second, so both times are mostly publishing: what each side
  // still needed once the last message was out shows the screen's own share.
  console.log(`after the last publish   ${bareDone - bare.published} ms (no screen), ${shown.at - screen.published} ms (screen)`);
  console.log(`longest main-thread task ${shown.longestTaskMs.toFixed(0)} ms`);
  if (browser.problems.length) console.log(`page problems: ${browser.problems.join('; ')}`);
} finally {
  await browser?.close().catch(() => {});
  await client?.stop();
  await farm.stop();
  machine.remove();
}
