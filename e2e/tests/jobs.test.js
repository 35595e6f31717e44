// The jobs screen and the job page against the service double's render rows: stages, credits, chips and counts,
// search, keyboard use, the not-on-the-page view, the scene analysis, and the assistant's empty page.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { expect } from '../lib/expect.js';
import { makeMachine, renderJob, screen, startFarm, users } from '../lib/harness.js';
import { go, legacySignIn, withClient } from '../lib/session.js';
import { openWire } from '../lib/wire.js';

const today = new Date().toISOString();



const renderCalls = (calls) => Object.entries(calls).filter(([k]) => k.includes('/render/'));

describe('jobs screen', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  it('lists the farm jobs by stage, filters and searches them, and opens the job page', async () => {
    await farm.reset();
    await farm.control('render-jobs', {
      recent: [
        renderJob(1234567, 'ReadyForRender'),
        renderJob(1234568, 'InRendering', { render_progress: 40, credits_used: 1.25 }),
        renderJob(1234569, 'JobFailed', { render_progress: 37, credits_used: 0, scene_name: 'kitchen_<b>bold</b>.max' }),
        renderJob(1234570, 'JobCompleted', { credits_used: 12.5, gcpu_type: 'GPU' }),
      ],
    });
    await farm.control('render/resources', {
      jobs: {
        1234568: { 'analysis-result': { has_analysis: true, error: [], warning: [{ message: 'Texture <i>x</i> is 16k' }], info: [{ m: 'Scene read in 2 s' }] } },
        1234570: {
          'qc-report': {
            report: {
              verdict: 'FAIL',
              display: { level: 4, fact_level: 4 },
              findings: [{ detector_id: 'A01', class: 'FAIL', available: true, display_level_reached: 4, display_level_allowed: 5, frames: [5, 3] }],
              sampling: { N: 250, n_checked: 40 },
            },
          },
        },
      },
    });
    const machine = makeMachine();
    await withClient(machine, async (page) => {
      await legacySignIn(page, users.v2, { remember: true });
      await page.waitForURL('**/jobs');
      const list = page.locator('#v2-job-list');
      await expect(list.getByRole('listitem')).toHaveCount(4);
      const rows = await list.getByRole('listitem').evaluateAll((items) => items.map((li) => [li.dataset.jobId, li.dataset.stage]));
      assert.deepEqual(rows, [
        ['1234570', 'completed'],
        ['1234569', 'failed'],
        ['1234568', 'rendering'],
        ['1234567', 'queued'],
      ]);
      const failed = list.locator('[data-job-id="1234569"]');
      await expect(failed).toContainText('Stopped at 37 %');
      await expect(failed).toContainText('Not charged');
      // A scene name from the service is text, never markup.
      assert.equal(await failed.getAttribute('aria-label'), 'kitchen_<b>bold</b>.max · #1234569');
      assert.equal((await failed.locator('.v2-job__name').innerText()).replace(/\s/g, ''), 'kitchen_<b>bold</b>.max');
      assert.equal(await failed.locator('b').count(), 0);
      await expect(list.locator('[data-job-id="1234570"]')).toContainText('12.5000 credits');
      await expect(list.locator('[data-job-id="1234570"]')).toContainText('Render check: Some frames are missing from your sequence');
      await expect(list.locator('[data-job-id="1234568"]')).toContainText('40 %');
      // Times read HH:MM on a 24-hour clock, as on the job page.
      const at = new Date(today);
      const hhmm = `${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`;
      await expect(list.locator('[data-job-id="1234570"]')).toContainText(`today ${hhmm}`);
      assert.doesNotMatch(await list.locator('[data-job-id="1234570"]').innerText(), /\d{2}:\d{2}\s?[AP]M/);
      await expect(page.getByText('1 job rendering')).toBeVisible();

      const chips = page.getByRole('toolbar', { name: 'Filter the jobs' });
      await expect(chips.getByRole('button', { name: 'All 4' })).toBeVisible();
      await expect(chips.getByRole('button', { name: 'Running 2' })).toBeVisible();
      await expect(chips.getByRole('button', { name: 'Error 1' })).toBeVisible();
      await screen(page, 'v2-jobs-list');

      // Chips by keyboard: arrows wrap, Home and End go to the ends.
      await chips.getByRole('button', { name: /^All/ }).focus();
      await page.keyboard.press('ArrowRight');
      await expect(chips.locator('[aria-pressed="true"]')).toContainText('Running');
      await expect(list.getByRole('listitem')).toHaveCount(2);
      await page.keyboard.press('End');
      await expect(chips.locator('[aria-pressed="true"]')).toContainText('On this computer');
      await page.keyboard.press('ArrowRight');
      await expect(chips.locator('[aria-pressed="true"]')).toContainText('All');

      const search = page.getByRole('searchbox', { name: 'Search by scene name or job ID' });
      await search.fill('#1234569');
      await expect(list.getByRole('listitem')).toHaveCount(1);
      await search.fill('#7654321');
      await expect(page.getByRole('button', { name: 'Open job #7654321 on the web' })).toBeVisible();
      await search.fill('#765432');
      await expect(page.getByRole('button', { name: 'Search the full history on the web' })).toBeVisible();
      await screen(page, 'v2-jobs-no-match');
      await page.getByRole('button', { name: 'Clear search' }).click();
      await expect(list.getByRole('listitem')).toHaveCount(4);

      // A failed job opens on "Why it stopped".
      await list.locator('[data-job-id="1234569"]').getByRole('button', { name: 'Details' }).click();
      await page.waitForURL('**/jobs/1234569');
      await expect(page.locator('[role="tab"][aria-selected="true"]')).toHaveText('Why it stopped');
      await screen(page, 'v2-job-failed');

      // A rendering job opens on its output; the analysis tab shows the double's scene analysis as text.
      await go(page, '/jobs/1234568');
      await expect(page.locator('[role="tab"][aria-selected="true"]')).toHaveText('Output');
      await page.getByRole('tab', { name: 'Scene analysis' }).click();
      await expect(page.getByText('Texture <i>x</i> is 16k')).toBeVisible();
      await expect(page.getByText('Scene read in 2 s')).toBeVisible();
      await screen(page, 'v2-job-analysis');

      // The default tab by stage, and a tab asked for in the address only when the job has it.
      for (const [path, tab] of [
        ['/jobs/1234567', 'Scene analysis'],
        ['/jobs/1234570', 'Output'],
        ['/jobs/1234568?tab=why', 'Output'],
        ['/jobs/1234569?tab=output', 'Output'],
      ]) {
        await go(page, path);
        await expect(page.locator('[role="tab"][aria-selected="true"]')).toHaveText(tab);
      }

      for (const id of ['0', '12a', '1234567890123']) {
        await go(page, `/jobs/${id}`);
        await expect(page.getByText('Job details could not be loaded on this page.')).toBeVisible();
      }
      await screen(page, 'v2-job-not-on-page');

      const before = renderCalls(await farm.control('calls'));
      await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'AI Assistant' }).click();
      await page.waitForURL('**/assistant');
      await expect(page.locator('[data-v2-pending="/assistant"]')).toHaveCount(1);
      await page.waitForTimeout(500);
      assert.deepEqual(renderCalls(await farm.control('calls')), before);
    });
  });

  it('the job page: progress facts, what lies here with the figures of the transfer history, the ways of the render check to the output, files by camera', async () => {
    await farm.reset();
    const submitted = new Date(Date.now() - 75 * 60_000).toISOString();
    const done = 1234572;
    const prefix = `users/42/VelmoraOutput/${done}/`;
    await farm.control('render-jobs', {
      recent: [
        renderJob(1234571, 'InRendering', { render_progress: 40, created_at: submitted, camera_v2: ['CamA', 'CamB'] }),
        renderJob(done, 'JobCompleted', { scene_name: 'yard.max', credits_used: 2 }),
      ],
    });
    await farm.control('render/resources', {
      jobs: {
        [done]: {
          'qc-report': {
            report: {
              verdict: 'FAIL',
              display: { level: 4, fact_level: 4 },
              findings: [{ detector_id: 'A01', class: 'FAIL', available: true, display_level_reached: 4, display_level_allowed: 5, frames: [2] }],
              sampling: { N: 250, n_checked: 40 },
            },
          },
        },
      },
    });
    await farm.control('s3/object', { key: `${prefix}yard_0001.exr`, data: Buffer.alloc(40_000, 1).toString('base64') });
    await farm.control('s3/object', { key: `${prefix}yard_0002.exr`, data: Buffer.alloc(30_000, 2).toString('base64') });
    const machine = makeMachine();
    const root = join(machine.home, 'Renders');
    mkdirSync(root, { recursive: true });
    try {
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        // The folder is set before the page first reads it (it reads it once, on the jobs screen).
        assert.equal((await wire.call('auto_download_config_set', { enabled: false, destFolder: root })).ok, true);
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');

        // A rendering job: its time since submit, no finish-time estimate, the line of what lies here, its cameras.
        await go(page, '/jobs/1234571');
        const facts = page.locator('[data-progress-facts]');
        await expect(facts).toContainText('1 h 15 min since submit');
        await expect(facts).toContainText('No finish-time estimate — the farm reports % only.');
        await expect(page.locator('[data-receipt]')).toHaveCount(0);
        await expect(page.locator('[data-local-text]')).toHaveText('No frames on this computer yet');
        const cameras = page.getByRole('region', { name: 'Files by camera' });
        await expect(cameras).toContainText('Each camera is its own set of frames in the same output folder. Today the App does not count files per camera on this computer.');
        await expect(cameras.getByRole('listitem')).toHaveCount(2);
        assert.deepEqual(await cameras.getByRole('listitem').allInnerTexts(), ['CamA', 'CamB']);
        await screen(page, 'v2-job-rendering-facts');
        await page.getByRole('tab', { name: 'Scene analysis' }).click();
        await expect(page.locator('[data-receipt]')).toContainText(/On this computer\s+No frames on this computer yet/);

        // A completed job whose render check names a frame: with nothing here, the card leads to VLX Spaces.
        await go(page, `/jobs/${done}`);
        const card = page.getByRole('region', { name: 'Render check' });
        await expect(card.getByRole('button', { name: 'Download this frame' })).toBeVisible();
        await expect(card.getByRole('button', { name: 'Open Output' })).toHaveCount(0);
        const spaces = card.getByRole('button', { name: 'Open in VLX Spaces' });
        assert.equal(await spaces.getAttribute('title'), 'Opens the job’s output folder in VLX Spaces — this frame is in it');
        await screen(page, 'v2-job-render-check-spaces');
        await spaces.click();
        await page.waitForURL((url) => url.pathname === '/spaces' && url.search === `?path=${encodeURIComponent(`VelmoraOutput/${done}`)}`);
        await expect(page.getByText('yard_0002.exr')).toBeVisible();

        // A download the storage refuses one file of: the page shows where it stopped, also after a reload.
        await farm.control('s3/fault', { key: `${prefix}yard_0002.exr`, kind: 'status', status: 403, method: 'GET', count: 1000 });
        await go(page, `/jobs/${done}`);
        await page.getByRole('button', { name: 'Download output' }).first().click();
        const receipt = page.locator('[data-receipt]');
        await expect(receipt).toContainText(`output for #${done}: 1 file failed to download · stopped at`, 60_000);
        await expect(receipt).toContainText('1/2 files');
        await expect(page.getByRole('button', { name: 'Retry download' }).first()).toBeVisible();
        await screen(page, 'v2-job-download-failed');
        await page.reload();
        await expect(receipt).toContainText(`output for #${done}: 1 file failed to download · stopped at`, 30_000);
        await expect(receipt).toContainText('1/2 files');
        // Part of the output is here now: the card opens it.
        await expect(card.getByRole('button', { name: 'Open Output' })).toBeVisible();
        await expect(card.getByRole('button', { name: 'Open in VLX Spaces' })).toHaveCount(0);
        await screen(page, 'v2-job-download-failed-reloaded');
        await farm.control('s3/fault', { key: `${prefix}yard_0002.exr`, clear: true });
        wire.close();
      });
    } finally {
      machine.remove();
    }
  });

  it('a truly empty account shows the first-run panel', async () => {
    await farm.reset();
    const machine = makeMachine();
    await withClient(machine, async (page) => {
      await legacySignIn(page, users.v2, { remember: true });
      await page.waitForURL('**/jobs');
      await expect(page.getByRole('heading', { name: 'Three steps to your first frame' })).toBeVisible();
      await screen(page, 'v2-jobs-first-run');
    });
  });
});
