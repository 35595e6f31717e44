// The v2 bell: a render job that fails while the client runs becomes a bell item in the status bar, with its scene
// and the failure reason the farm reports, and opening the panel marks it read.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { expect } from '../lib/expect.js';
import { checkAccessibility, makeMachine, screen, startFarm, users } from '../lib/harness.js';
import { legacySignIn, withClient } from '../lib/session.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitForStream(farm) {
  for (let i = 0; i < 900; i++) {
    if ((await farm.control('realtime/streams')).streams.length > 0) return;
    await sleep(100);
  }
  throw new Error('no realtime stream opened');
}

const JOB = 7300001;
// Service text with markup in it: the page shows it as text.
const SCENE = 'shot_<b>010</b> & co.ma';

describe('v2 bell', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  it('shows a failed job with its scene and reason, and marks it read on opening', async () => {
    await farm.reset();
    await farm.control('render-jobs', { recent: [{ id: JOB, scene_name: SCENE, job_status: 'InRendering' }] });
    await farm.control('render/resources', {
      jobs: { [JOB]: { 'failure-reason': { is_failed: true, code: 'out_of_memory' } } },
    });
    const machine = makeMachine();
    try {
      await withClient(machine, async (page) => {
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');
        const bell = page.getByRole('contentinfo').getByRole('button', { name: /^Notifications/ });
        await expect(bell).toBeVisible();
        assert.equal(await bell.getAttribute('aria-label'), 'Notifications');

        await waitForStream(farm);
        await farm.control('realtime/publish', {
          data: { job_id: JOB, status: 'JobFailed', ts: Math.floor(Date.now() / 1000) },
        });
        await expect(page.getByRole('button', { name: 'Notifications, 1 unread' })).toBeVisible(30_000);

        await page.getByRole('button', { name: 'Notifications, 1 unread' }).click();
        const panel = page.getByRole('dialog', { name: 'Notifications' });
        await expect(panel.getByText(`Render job #${JOB} failed`)).toBeVisible();
        // Enrichment may land after the first item: the panel follows "bell-changed".
        await expect(panel.getByText(SCENE, { exact: true })).toBeVisible(20_000);
        await expect(panel.getByText('The scene needed more memory than a render node has.')).toBeVisible(20_000);
        await expect(panel.getByRole('link', { name: 'Open job' })).toBeVisible();
        assert.equal(await panel.locator('b').count(), 0, 'the scene name was read as markup');
        await screen(page, 'v2-bell-panel');
        await checkAccessibility(page, 'the bell panel');

        // Read on opening: once closed, the list comes back without unread items.
        await page.keyboard.press('Escape');
        await expect(panel).toBeHidden();
        await expect(page.getByRole('button', { name: 'Notifications', exact: true })).toBeVisible();
        await page.getByRole('button', { name: 'Notifications', exact: true }).click();
        await panel.getByRole('link', { name: 'Open job' }).click();
        await page.waitForURL(`**/jobs/${JOB}`);
      });
    } finally {
      machine.remove();
    }
  });
});
