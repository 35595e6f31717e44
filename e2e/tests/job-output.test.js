// A job's output on this computer, against real downloads from the service double's storage: "Download output"
// from the list (byte-exact, "Downloading… n/m", then "On this computer"), a live event moving a row and a terminal
// one settling it, "Download output to another folder…" with a scripted pick, the frames a render check names
// downloaded in batches, the legacy layout's "already downloading" notice and the legacy /download screen.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { expect } from '../lib/expect.js';
import { makeMachine, renderJob, screen, startFarm, users } from '../lib/harness.js';
import { go, legacySignIn, withClient } from '../lib/session.js';
import { openWire } from '../lib/wire.js';



let channelId = 9100;
const channel = () => `__CHANNEL__:${++channelId}`;

/** Stores `files` ([name, bytes]) under `prefix` and slows their GETs so a run can be seen moving. */
async function seedOutput(farm, prefix, files, bytesPerSec) {
  for (const [name, bytes] of files) {
    await farm.control('s3/object', { key: `${prefix}${name}`, data: bytes.toString('base64') });
    if (bytesPerSec) await farm.control('s3/fault', { key: `${prefix}${name}`, kind: 'throttle', bytes_per_sec: bytesPerSec, method: 'GET', count: 50 });
  }
}

const clearFaults = async (farm, prefix, files) => {
  for (const [name] of files) await farm.control('s3/fault', { key: `${prefix}${name}`, clear: true });
};

/** The one folder of job `id` under `root` ("<id>" or "<id>_<scene>"). */
function jobFolder(root, id) {
  const names = existsSync(root) ? readdirSync(root).filter((n) => n === String(id) || n.startsWith(`${id}_`)) : [];
  assert.equal(names.length, 1, `one folder of job ${id} under ${root}: ${names}`);
  return join(root, names[0]);
}

function assertSameFiles(dir, files) {
  for (const [name, bytes] of files) assert.ok(readFileSync(join(dir, name)).equals(bytes), `${name} byte for byte`);
}

// The client asks for its hub token at start; signed in only later, it tries again after a poll window (30 s).
async function waitForStream(farm) {
  for (let i = 0; i < 600; i++) {
    if ((await farm.control('realtime/streams')).streams.length > 0) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('no realtime stream opened');
}

describe('job output', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  it('downloads a job output from its row, follows live events and downloads it to another folder', async () => {
    await farm.reset();
    const prefix = 'users/42/VelmoraOutput/1234570/';
    const files = [
      ['street_0001.exr', randomBytes(150_000)],
      ['street_0002.exr', randomBytes(120_000)],
      ['street_0003.exr', randomBytes(90_000)],
    ];
    await seedOutput(farm, prefix, files, 40_000);
    await farm.control('render-jobs', {
      recent: [renderJob(1234567, 'ReadyForRender'), renderJob(1234568, 'InRendering', { render_progress: 40 }), renderJob(1234570, 'JobCompleted', { scene_name: 'street.max', credits_used: 3 })],
    });
    const machine = makeMachine();
    const root = join(machine.home, 'Renders');
    const other = join(machine.home, 'Elsewhere');
    mkdirSync(root, { recursive: true });
    mkdirSync(other, { recursive: true });
    // A job beyond the page whose output is already here.
    mkdirSync(join(root, '1000001_archive'));
    writeFileSync(join(root, '1000001_archive', 'archive_0001.exr'), randomBytes(2048));
    try {
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');
        assert.equal((await wire.call('auto_download_config_set', { enabled: false, destFolder: root })).ok, true);
        await page.keyboard.press('F5');
        const list = page.locator('#v2-job-list');
        const done = list.locator('[data-job-id="1234570"]');
        await expect(done.getByRole('button', { name: 'Download output' })).toBeVisible();

        await done.getByRole('button', { name: 'Download output' }).click();
        await expect(done).toContainText(/Downloading… \d\/3/);
        await screen(page, 'v2-jobs-output-downloading');
        await clearFaults(farm, prefix, files);
        await expect(done.locator('.v2-job__local')).toContainText('On this computer', 30_000);
        await expect(done).toContainText('Open folder');
        assertSameFiles(jobFolder(root, 1234570), files);
        await screen(page, 'v2-jobs-output-here');

        // The older job folder: counted by the local chip, listed under it and under a search that names it.
        const chips = page.getByRole('toolbar', { name: 'Filter the jobs' });
        await expect(chips.getByRole('button', { name: 'On this computer 2' })).toBeVisible();
        await chips.getByRole('button', { name: /^On this computer/ }).click();
        await expect(list.getByRole('listitem')).toHaveCount(1);
        const olderGroup = page.locator('.v2-jobs__older');
        await expect(olderGroup.getByRole('heading', { name: '1 older job folder on this computer' })).toBeVisible();
        await expect(olderGroup.locator('[data-older-job="1000001"]')).toContainText('1000001_archive');
        await expect(olderGroup.locator('[data-older-job="1000001"]')).toContainText('1 file · 2');
        await screen(page, 'v2-jobs-older-folders');
        await chips.getByRole('button', { name: /^All/ }).click();
        await expect(olderGroup).toHaveCount(0);
        const search = page.getByRole('searchbox', { name: 'Search by scene name or job ID' });
        await search.fill('archive');
        await expect(page.getByText('There are older matches below.')).toBeVisible();
        await expect(olderGroup.getByRole('heading', { name: '1 older job folder on this computer matching “archive”' })).toBeVisible();
        await search.fill('');

        // A live event moves the queued row to rendering; a terminal one settles it on the farm's status.
        await waitForStream(farm);
        const queued = list.locator('[data-job-id="1234567"]');
        await farm.control('realtime/publish', { data: { job_id: 1234567, status: 'InRendering', percent: 55, frame: 3, total_frames: 10 } });
        await expect(list.locator('[data-job-id="1234567"][data-stage="rendering"]')).toHaveCount(1);
        await expect(queued).toContainText('55 %');
        await expect(queued).toContainText('3/10 frames done');
        await expect(page.getByText('2 jobs rendering')).toBeVisible();
        await screen(page, 'v2-jobs-live-moved');
        await farm.control('render-jobs', {
          recent: [renderJob(1234567, 'JobCompleted', { credits_used: 1 }), renderJob(1234568, 'InRendering', { render_progress: 40 }), renderJob(1234570, 'JobCompleted', { scene_name: 'street.max', credits_used: 3 })],
        });
        await farm.control('realtime/publish', { data: { job_id: 1234567, status: 'JobCompleted', percent: 100, frame: 10, total_frames: 10 } });
        await expect(list.locator('[data-job-id="1234567"][data-stage="completed"]')).toHaveCount(1);
        await expect(queued).toContainText('1.0000 credits');
        await expect(list.getByRole('listitem')).toHaveCount(3);

        // Another folder: the picked folder joined with the job's folder name, the same bytes again.
        await go(page, '/jobs/1234570');
        // The output tab counts what the job wrote on the farm.
        await expect(page.locator('[data-farm-files]')).toContainText('3 files');
        // The output cards stand side by side.
        const tops = await page.locator('.v2-detail__cards > .v2-card').evaluateAll((cards) => cards.map((c) => c.getBoundingClientRect().top));
        assert.deepEqual(tops, [tops[0], tops[0]]);
        const more = page.getByRole('button', { name: 'More actions · street.max' });
        // "Copy summary for support" puts the job's one-line summary on the clipboard.
        await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
        await more.click();
        await page.getByRole('menuitem', { name: 'Copy summary for support' }).click();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '#1234570 — street.max — 3ds Max 2024 · V-Ray 6 — Completed');
        // A cancelled pick starts nothing.
        await wire.test('pick', { paths: null });
        await more.click();
        await screen(page, 'v2-job-more-menu');
        // A two-line item puts its hint under its label.
        const web = page.getByRole('menuitem', { name: /^Open on the web/ });
        assert.equal(await web.evaluate((item) => getComputedStyle(item).flexDirection), 'column');
        await page.getByRole('menuitem', { name: 'Download output to another folder…' }).click();
        await wire.test('pick', { paths: [other] });
        await more.click();
        await page.getByRole('menuitem', { name: 'Download output to another folder…' }).click();
        const target = join(other, '1234570_street');
        for (let i = 0; i < 300 && !(files.every(([n]) => existsSync(join(target, n))) && readdirSync(other).length === 1); i++) await new Promise((r) => setTimeout(r, 100));
        assert.deepEqual(readdirSync(other), ['1234570_street']);
        const wait = async () => {
          for (let i = 0; i < 300; i++) {
            try {
              assertSameFiles(target, files);
              return;
            } catch {
              await new Promise((r) => setTimeout(r, 100));
            }
          }
          assertSameFiles(target, files);
        };
        await wait();
        await screen(page, 'v2-job-output-elsewhere');
        wire.close();
      });
    } finally {
      machine.remove();
    }
  });

  it('downloads the 450 frames a render check names in batches of 200, 200 and 50', async () => {
    await farm.reset();
    const id = 1234580;
    const frames = Array.from({ length: 450 }, (_, i) => i + 1);
    const prefix = `users/42/VelmoraOutput/${id}/`;
    const name = (f) => `beauty_${String(f).padStart(4, '0')}.png`;
    await farm.control('s3/objects', {
      objects: [...frames.map((f) => ({ key: `${prefix}${name(f)}`, size: 16 })), { key: `${prefix}beauty_0451.png.part`, size: 16 }],
    });
    await farm.control('render-jobs', { recent: [renderJob(id, 'JobCompleted', { scene_name: 'hall.max', FrameRangeEnd: '450', credits_used: 8 })] });
    await farm.control('render/resources', {
      jobs: {
        [id]: {
          'qc-report': {
            report: {
              verdict: 'FAIL',
              display: { level: 4, fact_level: 4 },
              findings: [{ detector_id: 'A01', class: 'FAIL', available: true, display_level_reached: 4, display_level_allowed: 5, frames }],
              sampling: { N: 450, n_checked: 450 },
            },
          },
        },
      },
    });
    const machine = makeMachine();
    const root = join(machine.home, 'Renders');
    mkdirSync(root, { recursive: true });
    try {
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');
        assert.equal((await wire.call('auto_download_config_set', { enabled: false, destFolder: root })).ok, true);
        const batches = [];
        page.on('request', (req) => {
          if (req.method() === 'POST' && new URL(req.url()).pathname === '/ipc/download_keys') batches.push(JSON.parse(req.postData()).keys);
        });
        await go(page, `/jobs/${id}`);
        const all = page.getByRole('button', { name: 'Download these 450 frames' });
        await expect(all).toBeVisible();
        await screen(page, 'v2-job-render-check-450');
        // Scrolled past the header, a sticky line keeps the job in view.
        await page.evaluate(() => document.getElementById('v2-content-column').scrollTo(0, 100_000));
        const sticky = page.locator('[data-sticky-header]');
        await expect(sticky).toContainText(`#${id}`);
        await expect(sticky).toContainText('Completed');
        // It stays pinned to the top of the scrolled column.
        const below = await page.evaluate(() => {
          const column = document.getElementById('v2-content-column');
          const line = document.querySelector('[data-sticky-header]');
          return line.getBoundingClientRect().top - (column.getBoundingClientRect().top + column.clientTop);
        });
        assert.equal(below, 0);
        await screen(page, 'v2-job-sticky-header');
        await page.evaluate(() => document.getElementById('v2-content-column').scrollTo(0, 0));
        await all.click();
        const dirOf = () => {
          try {
            return jobFolder(root, id);
          } catch {
            return null;
          }
        };
        for (let i = 0; i < 600 && !(dirOf() && readdirSync(dirOf()).filter((n) => n.endsWith('.png')).length === 450); i++) await new Promise((r) => setTimeout(r, 100));
        assert.deepEqual(batches.map((b) => b.length), [200, 200, 50]);
        assert.deepEqual(batches.flat(), frames.map((f) => `${prefix}${name(f)}`));
        const signed = await farm.control('downloads/signed');
        assert.equal(Object.keys(signed).length, 450);
        assert.ok(Object.values(signed).every((s) => s.get === 1));
        assert.deepEqual(readdirSync(dirOf()).filter((n) => n.endsWith('.png')).sort(), frames.map(name));
        await expect(all).toBeVisible();
        wire.close();
      });
    } finally {
      machine.remove();
    }
  });

  it('legacy: a second start of a running output download says it is already downloading', async () => {
    await farm.reset();
    const id = 1234590;
    const prefix = `users/43/VelmoraOutput/${id}/`;
    const files = [['lobby_0001.exr', randomBytes(200_000)]];
    await seedOutput(farm, prefix, files, 20_000);
    await farm.control('render-jobs', { recent: [renderJob(id, 'JobCompleted', { scene_name: 'lobby.max', credits_used: 2 })] });
    const machine = makeMachine();
    const root = join(machine.home, 'Renders');
    mkdirSync(root, { recursive: true });
    try {
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        await legacySignIn(page, users.legacy, { remember: true });
        await page.waitForURL('**/spaces');
        assert.equal((await wire.call('auto_download_config_set', { enabled: false, destFolder: root })).ok, true);
        // Another start of the same job's output is already running (as the auto-download would run it).
        const dir = await wire.call('job_output_dir', { backendJobId: id, sceneName: 'lobby.max' });
        assert.equal(dir.ok, true, JSON.stringify(dir.value));
        const started = await wire.call('download_start', { prefix, destFolder: dir.value.dir, onProgress: channel(), transferId: `out-${id}` });
        assert.equal(started.ok, true, JSON.stringify(started.value));

        await go(page, '/jobs');
        const button = page.getByRole('button', { name: 'Download Output' });
        await expect(button).toBeVisible();
        await button.click();
        await page.getByRole('button', { name: 'Notifications' }).click();
        const panel = page.getByRole('region', { name: 'Notifications' });
        await expect(panel).toContainText(`output for #${id} is already downloading — try again after it finishes or is cancelled`);
        await screen(page, 'legacy-jobs-already-downloading');
        // It leaves no failure behind: the button offers a plain download again.
        await page.keyboard.press('Escape');
        await expect(page.getByRole('button', { name: 'Download Output' })).toBeVisible();
        await clearFaults(farm, prefix, files);
        await wire.call('download_cancel', { jobId: `out-${id}` });
        wire.close();
      });
    } finally {
      machine.remove();
    }
  });

  it('legacy DOWNLOAD tab with no folder named downloads the whole storage space', async () => {
    await farm.reset();
    const files = [
      ['top.txt', randomBytes(2_000)],
      ['shots/a.exr', randomBytes(50_000)],
    ];
    await seedOutput(farm, 'users/43/', files);
    const machine = makeMachine();
    const dest = join(machine.home, 'Whole');
    mkdirSync(dest, { recursive: true });
    try {
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        await legacySignIn(page, users.legacy, { remember: true });
        await page.waitForURL('**/spaces');
        await page.getByRole('link', { name: 'DOWNLOAD' }).click();
        await expect(page.getByRole('heading', { name: 'Download your VLXSpaces' })).toBeVisible();
        await wire.test('pick', { paths: [dest] });
        await page.getByRole('button', { name: 'Choose destination…' }).click();
        await expect(page.getByText(`Saving to: ${dest}`)).toBeVisible();
        await page.getByRole('button', { name: 'Start download' }).click();
        await expect(page.locator('.legacy-download__texts')).toContainText('✓ Complete', 30_000);
        await expect(page.locator('.legacy-download__texts')).toContainText('2/2 files');
        assert.equal((await page.locator('.legacy-error').count()), 0);
        assertSameFiles(dest, files);
        await screen(page, 'legacy-download-whole-space');
        wire.close();
      });
    } finally {
      machine.remove();
    }
  });

  it('legacy /download: progress, Cancel, and Download again to the end', async () => {
    await farm.reset();
    const prefix = 'users/43/shots/';
    const files = [
      ['a.exr', randomBytes(300_000)],
      ['b.exr', randomBytes(200_000)],
    ];
    await seedOutput(farm, prefix, files, 30_000);
    const machine = makeMachine();
    const dest = join(machine.home, 'Picked');
    mkdirSync(dest, { recursive: true });
    try {
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        await legacySignIn(page, users.legacy, { remember: true });
        await page.waitForURL('**/spaces');
        await go(page, `/download?prefix=${encodeURIComponent(prefix)}&label=shots`);
        await expect(page.getByRole('heading', { name: 'Download shots' })).toBeVisible();
        const start = page.getByRole('button', { name: 'Start download' });
        await expect(start).toBeDisabled();
        await wire.test('pick', { paths: [dest] });
        await page.getByRole('button', { name: 'Choose destination…' }).click();
        await expect(page.getByText(`Saving to: ${dest}`)).toBeVisible();
        await screen(page, 'legacy-download-chosen');

        await start.click();
        await expect(page.getByRole('button', { name: 'Downloading…' })).toBeVisible();
        await expect(page.locator('.legacy-download__texts')).toContainText(/\/2 files/);
        await screen(page, 'legacy-download-running');
        await page.getByRole('button', { name: 'Cancel' }).click();
        const again = page.getByRole('button', { name: 'Download again' });
        await expect(again).toBeVisible();
        await screen(page, 'legacy-download-cancelled');

        await clearFaults(farm, prefix, files);
        await again.click();
        // The cancelled run lets go of the folder a moment later (it finishes the piece it was writing); a start
        // before that is refused with the screen's own text, and the next one goes.
        const refused = page.getByText('Another download is already saving into this folder. Try again after it finishes or is cancelled, or choose another folder.');
        for (let i = 0; i < 60; i++) {
          await page.getByRole('button', { name: 'Start download' }).click();
          await expect(page.locator('.legacy-download__texts, .legacy-error')).toBeVisible();
          if ((await refused.count()) === 0) break;
          await new Promise((r) => setTimeout(r, 500));
        }
        await expect(page.locator('.legacy-download__texts')).toContainText('✓ Complete', 30_000);
        await expect(page.locator('.legacy-download__texts')).toContainText('2/2 files');
        await expect(page.getByRole('button', { name: 'Download again' })).toBeVisible();
        assertSameFiles(dest, files);
        await screen(page, 'legacy-download-complete');
        await page.getByRole('button', { name: 'Download again' }).click();
        await expect(page.getByRole('button', { name: 'Start download' })).toBeVisible();
        wire.close();
      });
    } finally {
      machine.remove();
    }
  });
});
