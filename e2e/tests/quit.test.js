// Quitting with a transfer in flight: the exit is stopped, the v2 page is asked ("lifecycle-quit-ask"), it
// acknowledges at once so no native dialog follows, "Keep running" keeps the client, and "Quit anyway" ends it with
// exit code 0. The transfer is a run registered through the e2e build's /__test/transfer: the page cannot start
// one yet.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { expect } from '../lib/expect.js';
import { makeMachine, openBrowser, screen, startClient, startFarm, users } from '../lib/harness.js';
import { legacySignIn, treeOf, withClient } from '../lib/session.js';
import { openWire } from '../lib/wire.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function askOf(wire, seq) {
  const until = Date.now() + 10_000;
  for (;;) {
    const ask = wire.events.find((e) => e.event === 'lifecycle-quit-ask' && e.payload.seq === seq);
    if (ask) return ask.payload;
    if (Date.now() > until) {
      throw new Error(`no quit ask ${seq}; events: ${JSON.stringify(wire.events)}; desktop: ${JSON.stringify(await wire.test('desktop'))}`);
    }
    await sleep(50);
  }
}

describe('quit with a transfer in flight', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  it('asks in the page, keeps running when told so, and quits with code 0 once confirmed', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      // A remembered v2 sign-in: the next start knows the interface language, so the guard asks the page (a start
      // with no language known asks with the native dialog alone).
      await withClient(machine, async (page) => {
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');
      });
      const client = await startClient(machine);
      const wire = openWire(client);
      let browser;
      try {
        browser = await openBrowser(client.url);
        const { page } = browser;
        await page.waitForURL('**/jobs');
        assert.equal(await treeOf(page), 'v2');
        await wire.listening;

        await wire.test('transfer', { id: 'e2e-download', running: true });
        await wire.test('exit', { code: 0 });
        assert.deepEqual(await askOf(wire, 1), { seq: 1, census: { plugin: [], ups: 0, downs: 1, autos: 0 } });
        const dialog = page.getByRole('alertdialog', { name: 'Quit Velmora?' });
        await expect(dialog).toBeVisible();
        await expect(dialog).toContainText('1 transfers in progress. If you quit now:');
        await expect(dialog).toContainText('1 download');
        await screen(page, 'v2-quit-ask');

        // The page acknowledged the ask, so the back end's fallback (after 1.5 s) raises no dialog of its own.
        await sleep(2_000);
        assert.deepEqual((await wire.test('desktop')).dialogs, [], 'no native dialog was shown');

        await dialog.getByRole('button', { name: 'Keep running' }).click();
        await expect(dialog).toBeHidden();
        assert.equal(await Promise.race([client.exited, sleep(500).then(() => 'running')]), 'running');

        // The tray's exit item asks again, with the next number; confirming it ends the client.
        await wire.test('menu', { id: 'lifecycle.exit' });
        await askOf(wire, 2);
        await expect(dialog).toBeVisible();
        assert.deepEqual(browser.problems, [], 'the page reported problems');
        await dialog.getByRole('button', { name: 'Quit anyway' }).click();
        assert.equal(await client.exited, 0);
      } finally {
        wire.close();
        await browser?.close();
        await client.stop();
      }
    } finally {
      machine.remove();
    }
  });
});
