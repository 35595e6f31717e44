// The realtime channel over the browser shell: an update the farm publishes reaches the page's job feed, and the
// hub's forced sign-out, or a session the service refuses even after a refresh, brings the page to sign-in with
// the reason shown.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { expect } from '../lib/expect.js';
import { makeMachine, startFarm, users } from '../lib/harness.js';
import { legacySignIn, withClient } from '../lib/session.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, probe, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Keeps a copy of every channel message the page's own event stream carries, as the page receives it.
function recordChannelMessages() {
  const seen = [];
  window.__vlxChannelMessages = seen;
  const fetched = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const response = await fetched(input, init);
    const url = typeof input === 'string' ? input : input.url;
    if (!new URL(url, location.href).pathname.endsWith('/ipc/events') || !response.body) return response;
    const [forPage, forTest] = response.body.tee();
    void (async () => {
      const decoder = new TextDecoder();
      let buffered = '';
      try {
        for await (const chunk of forTest) {
          buffered += decoder.decode(chunk, { stream: true });
          let end;
          while ((end = buffered.indexOf('\n\n')) >= 0) {
            const block = buffered.slice(0, end);
            buffered = buffered.slice(end + 2);
            const lines = block.split('\n');
            if (!lines.includes('event: channel')) continue;
            const data = lines.filter((l) => l.startsWith('data:')).map((l) => l.slice(5).replace(/^ /, ''));
            const frame = JSON.parse(data.join('\n'));
            if (frame.message !== undefined) seen.push(frame.message);
          }
        }
      } catch {
        // the page went away
      }
    })();
    return new Response(forPage, { status: response.status, statusText: response.statusText, headers: response.headers });
  };
}

describe('realtime channel', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  const hubStreams = async () => (await farm.control('realtime/streams')).streams.length;

  async function signedInWithStream(page) {
    await legacySignIn(page, users.v2, { remember: true });
    await page.waitForURL('**/jobs');
    // The client started signed out, so its session waits out one poll window before it asks for a hub token.
    await until('the hub stream', hubStreams, 90_000);
  }

  it('delivers a published update to the page, and a forced sign-out shows sign-in with reason "force"', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      await withClient(machine, async (page) => {
        await page.addInitScript(recordChannelMessages);
        await page.reload();
        await signedInWithStream(page);

        const { seq } = await farm.control('realtime/publish', {
          name: 'RENDER_JOB_UPDATE',
          to: 'hub',
          data: { job_id: 4242001, status: 'InRendering', percent: 40 },
        });
        const job = await until('the update on the page', () =>
          page.evaluate((s) => window.__vlxChannelMessages.find((m) => m.kind === 'job' && m.seq === s), seq),
        );
        assert.equal(job.backendJobId, 4242001);
        assert.equal(job.status, 'InRendering');

        await farm.control('realtime/publish', { name: 'FORCE_LOGOUT', to: 'hub', data: {} });
        await page.waitForURL(/\/login\?reason=force$/);
        await expect(page.getByRole('status')).toBeVisible();
      });
    } finally {
      machine.remove();
    }
  });

  it('signs out with reason "expired" when the hub token is refused again after a refresh', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      await withClient(machine, async (page) => {
        await signedInWithStream(page);
        // The next hub token request is refused, and so is its retry after the refresh, which itself succeeds:
        // the session is refused, not merely out of date. The dropped stream makes the client ask.
        await farm.control('fail', { method: 'POST', path: '/api/v2/realtime/mercure-token', status: 401, count: 2 });
        await farm.control('realtime/drop', {});
        await page.waitForURL(/\/login\?reason=expired$/);
        // The sign-in screen then asks for the session state itself. Only the hub token was refused here: the
        // service still knows the session, so the check finds it signed in and the jobs come back.
        await page.waitForURL('**/jobs');
      });
    } finally {
      machine.remove();
    }
  });
});
