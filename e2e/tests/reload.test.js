// Quick reloads: every load of the page must get its files and its first answers promptly, so that the start-up
// wait never runs out for want of a connection and a v2 account is never shown the legacy interface.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { makeMachine, startFarm, users } from '../lib/harness.js';
import { legacySignIn, treeOf, withClient } from '../lib/session.js';

const LOADS = 20;
const FIRST_SCREEN_MS = 5_000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('reloads', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  it('twenty quick reloads each show the first screen promptly', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      await withClient(machine, async (page) => {
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');

        // Requests still unanswered when a load is over name what the page was kept waiting for.
        const open = new Map();
        page.on('request', (r) => open.set(r, new URL(r.url()).pathname));
        page.on('requestfinished', (r) => open.delete(r));
        page.on('requestfailed', (r) => open.delete(r));

        // Loading the address again, as a reload does; unlike Playwright's reload it may cut a load short.
        const here = page.url();
        const slow = [];
        for (let load = 0; load < LOADS; load++) {
          // Each load is cut short once, at a different moment, the way a person pressing F5 twice does: the
          // page that goes away leaves its event stream and its calls behind.
          await page.goto(here, { waitUntil: 'commit' });
          await sleep([0, 40, 120, 250][load % 4]);
          await page.goto(here, { waitUntil: 'commit' });
          try {
            await page
              .getByRole('navigation', { name: 'Main navigation' })
              .or(page.getByRole('heading', { name: 'Welcome,' }))
              .first()
              .waitFor({ state: 'visible', timeout: FIRST_SCREEN_MS });
          } catch {
            slow.push(`load ${load}: no first screen after ${FIRST_SCREEN_MS} ms; waiting for ${[...new Set(open.values())].join(', ')}`);
            continue;
          }
          assert.equal(await treeOf(page), 'v2', `load ${load} showed a v2 account the legacy interface`);
        }
        assert.deepEqual(slow, []);
      });
    } finally {
      machine.remove();
    }
  });
});
