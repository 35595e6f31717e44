// The Transfers screen against real downloads and uploads of the service double's storage: a folder download that
// moves, is held by Pause all (header, rail notice, status bar) and ends under "Done today"; an upload paused on its
// own row; Cancel; a download that failed on the storage's refusals and completes with "Retry download"; the side
// bar's badge; and ?transfer= bringing its row into view. Runs are started over the page wire, as the Spaces screen
// would start them.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { expect } from '../lib/expect.js';
import { checkAccessibility, makeMachine, screen, startFarm, users } from '../lib/harness.js';
import { go, legacySignIn, withClient } from '../lib/session.js';
import { openWire } from '../lib/wire.js';

const SPACE = 'users/42/';


let channelId = 7000;
const channel = () => `__CHANNEL__:${++channelId}`;

async function seedFolder(farm, folder, files) {
  for (const [name, size] of files) await farm.control('s3/object', { key: `${SPACE}${folder}/${name}`, seed: size, size });
}

async function startFolderDownload(wire, prefix, destFolder) {
  const id = await wire.call('download_transfer_id', { prefix, destFolder });
  assert.equal(id.ok, true, JSON.stringify(id.value));
  const started = await wire.call('download_start', { prefix, destFolder, onProgress: channel(), transferId: id.value });
  assert.equal(started.ok, true, JSON.stringify(started.value));
  return id.value;
}

const rowOf = (page, engineId) => page.locator(`[data-transfer][data-engine="${engineId}"]`);

async function signedInOnTransfers(page) {
  await legacySignIn(page, users.v2, { remember: true });
  await page.waitForURL('**/jobs');
  await go(page, '/transfers');
  await expect(page.getByRole('heading', { name: 'Transfers', level: 1 })).toBeVisible();
}

describe('transfers screen', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  it('a folder download moves, Pause all holds it everywhere, and it ends under Done today', async () => {
    await farm.reset();
    const files = [
      ['a.exr', 600_000],
      ['b.exr', 400_000],
    ];
    await seedFolder(farm, 'shots', files);
    // Slow enough to be seen moving and paused; lifted once the pause was checked.
    for (const [name] of files) await farm.control('s3/fault', { key: `${SPACE}shots/${name}`, kind: 'throttle', bytes_per_sec: 40_000, method: 'GET', count: 50 });
    const machine = makeMachine();
    const dest = join(machine.home, 'Downloads', 'shots');
    mkdirSync(join(machine.home, 'Downloads'), { recursive: true });
    try {
      await withClient(machine, async (page, client) => {
        await signedInOnTransfers(page);
        await expect(page.getByText('Nothing is uploading or downloading').first()).toBeVisible();
        // How transfers work: closing the window hides it in the tray, which Settings can turn off.
        await expect(page.getByText('Can be turned off in Settings — then closing the window quits.')).toBeVisible();
        await expect(page.locator('.v2-transfers__how').getByRole('button', { name: 'Settings', exact: true })).toBeVisible();
        await screen(page, 'v2-transfers-empty');

        const wire = openWire(client);
        const id = await startFolderDownload(wire, `${SPACE}shots/`, dest);
        assert.match(id, /^fold-[0-9a-f]{16}$/);
        // The link of a transfer brings its row into view with a highlight.
        await go(page, `/transfers?transfer=${id}`);
        const row = rowOf(page, id);
        await expect(row).toBeVisible();
        await expect(row).toContainText('Downloading');
        await expect(row).toContainText('Folder download');
        // While something moves, the header says closing the window keeps transferring, with the way to change it.
        const change = page.locator('.v2-transfers__line').getByRole('button', { name: 'Change in Settings' });
        await expect(change).toBeVisible();
        assert.equal(await change.getAttribute('title'), 'Settings › Preferences: closing the window hides it in the tray');
        await expect(row).toContainText('shots');
        await expect(page.locator(`[data-engine="${id}"].v2-transfers__row--focus`)).toHaveCount(1);
        await expect(page.locator('[data-badge="transfers"]')).toHaveText('1');
        await expect(page.locator('[data-transfers-summary]')).toContainText('1 downloading');
        await screen(page, 'v2-transfers-moving');
        await checkAccessibility(page, 'transfers, a download moving');

        await page.getByRole('button', { name: 'Pause all' }).click();
        await expect(page.locator(`[data-engine="${id}"][data-phase="paused"]`)).toHaveCount(1);
        await expect(row).toContainText('Paused by the one shared switch');
        await expect(page.getByRole('button', { name: 'Resume all' }).first()).toBeVisible();
        await expect(page.locator('[data-notice="transfers-paused"]')).toContainText('All transfers are paused');
        await expect(page.locator('[data-transfers-summary]')).toContainText('1 paused');
        assert.equal((await wire.call('upload_paused')).value, true);
        await screen(page, 'v2-transfers-paused');

        for (const [name] of files) await farm.control('s3/fault', { key: `${SPACE}shots/${name}`, clear: true });
        // The rail notice's own button lifts the switch.
        await page.locator('[data-notice="transfers-paused"]').getByRole('button', { name: 'Resume all' }).click();
        await expect(page.locator('[data-notice="transfers-paused"]')).toHaveCount(0);
        const done = page.locator('.v2-transfers__done');
        await expect(done).toContainText('Done today (1)', 30_000);
        await expect(done).toContainText('shots');
        await expect(done).toContainText('Folder download');
        await expect(done).toContainText('2 files on this computer');
        await expect(page.locator('.v2-transfers__answer')).toContainText('Nothing is uploading or downloading · 1 done today');
        await expect(page.locator('[data-badge="transfers"]')).toHaveCount(0);
        for (const [name, size] of files) assert.equal(readFileSync(join(dest, name)).length, size);
        await screen(page, 'v2-transfers-done-today');
        await checkAccessibility(page, 'transfers, done today');
      });
    } finally {
      machine.remove();
    }
  });

  it('pauses one upload on its row, cancels a download, and retries a download the storage refused', async () => {
    await farm.reset();
    const machine = makeMachine();
    const local = join(machine.home, 'scene');
    mkdirSync(local, { recursive: true });
    writeFileSync(join(local, 'big.bin'), Buffer.alloc(3_000_000, 7));
    mkdirSync(join(machine.home, 'Downloads'), { recursive: true });
    const slowFiles = Array.from({ length: 12 }, (_, i) => [`s${i}.exr`, 100_000]);
    await seedFolder(farm, 'slow', slowFiles);
    await seedFolder(farm, 'refused', [
      ['r1.exr', 50_000],
      ['r2.exr', 60_000],
    ]);
    try {
      await withClient(machine, async (page, client) => {
        await signedInOnTransfers(page);
        const wire = openWire(client);

        // An upload held back by a slow storage, paused on its own row.
        await farm.control('s3/fault', { key: `${SPACE}scene/big.bin`, kind: 'throttle', bytes_per_sec: 30_000, method: 'PUT', count: 50 });
        const up = await wire.call('upload_start', { entries: [{ path: join(local, 'big.bin'), rel: 'scene/big.bin' }], onProgress: channel(), onPrepare: channel() });
        assert.equal(up.ok, true, JSON.stringify(up.value));
        const upRow = page.locator('[data-transfer][data-kind="upload"]');
        await expect(upRow).toContainText('Uploading', 20_000);
        await upRow.getByRole('button', { name: 'Pause this transfer' }).click();
        await expect(page.locator('[data-kind="upload"][data-phase="paused"]')).toHaveCount(1);
        await expect(upRow.getByRole('button', { name: 'Resume' })).toBeVisible();
        await screen(page, 'v2-transfers-upload-paused');
        await upRow.getByRole('button', { name: 'Resume' }).click();
        await expect(page.locator('[data-kind="upload"][data-phase="uploading"]')).toHaveCount(1);
        await expect(upRow.getByRole('button', { name: 'Pause this transfer' })).toBeVisible();

        // A moving download, cancelled.
        // A run notices its cancel between files: many small slow files end it early.
        for (const [name] of slowFiles) await farm.control('s3/fault', { key: `${SPACE}slow/${name}`, kind: 'throttle', bytes_per_sec: 50_000, method: 'GET', count: 50 });
        const slow = await startFolderDownload(wire, `${SPACE}slow/`, join(machine.home, 'Downloads', 'slow'));
        const slowRow = rowOf(page, slow);
        await expect(slowRow).toContainText('Downloading', 20_000);
        await slowRow.getByRole('button', { name: 'Cancel' }).click();
        await expect(page.locator(`[data-engine="${slow}"][data-phase="running"]`)).toHaveCount(0, 30_000);
        const arrived = slowFiles.filter(([name]) => existsSync(join(machine.home, 'Downloads', 'slow', name)));
        assert.ok(arrived.length < slowFiles.length, `all ${slowFiles.length} files arrived after Cancel`);

        // A download whose files the storage refuses fails, then completes with Retry download once it heals.
        for (const name of ['r1.exr', 'r2.exr']) await farm.control('s3/fault', { key: `${SPACE}refused/${name}`, kind: 'status', status: 403, method: 'GET', count: 50 });
        const dest = join(machine.home, 'Downloads', 'refused');
        const refused = await startFolderDownload(wire, `${SPACE}refused/`, dest);
        const refusedRow = rowOf(page, refused);
        await expect(page.locator(`[data-engine="${refused}"][data-phase="failed"]`)).toHaveCount(1, 30_000);
        await expect(refusedRow).toContainText('Failed');
        await screen(page, 'v2-transfers-failed');
        await checkAccessibility(page, 'transfers, a failed download and an upload');
        for (const name of ['r1.exr', 'r2.exr']) await farm.control('s3/fault', { key: `${SPACE}refused/${name}`, clear: true });
        await refusedRow.getByRole('button', { name: 'Retry download' }).click();
        // Complete, it leaves the Downloads section for the "Done today" group (closed while other work goes on).
        await expect(refusedRow).toHaveCount(0, 30_000);
        await page.getByRole('button', { name: /^Done today/ }).click();
        await expect(page.locator('.v2-transfers__done')).toContainText('refused');
        assert.equal(readFileSync(join(dest, 'r1.exr')).length, 50_000);
        assert.equal(readFileSync(join(dest, 'r2.exr')).length, 60_000);
        await expect(page.getByRole('alert').filter({ hasText: 'Something went wrong' })).toHaveCount(0);
      });
    } finally {
      machine.remove();
    }
  });

  it('?job= brings the output download of that job into view; after 90 s offline it shows "Offline"', async () => {
    await farm.reset();
    await seedFolder(farm, 'VelmoraOutput/12', [['frame_0001.exr', 2_000_000]]);
    await farm.control('s3/fault', { key: `${SPACE}VelmoraOutput/12/frame_0001.exr`, kind: 'throttle', bytes_per_sec: 20_000, method: 'GET', count: 50 });
    const machine = makeMachine();
    mkdirSync(join(machine.home, 'Downloads'), { recursive: true });
    try {
      await withClient(machine, async (page, client) => {
        // The page's clock: the 30 s connectivity checks and the 5 s tick move only when the test says so.
        await page.clock.install();
        await page.reload();
        await signedInOnTransfers(page);
        const wire = openWire(client);
        const prefix = `${SPACE}VelmoraOutput/12/`;
        const started = await wire.call('download_start', { prefix, destFolder: join(machine.home, 'Downloads', '12_street'), onProgress: channel(), transferId: 'out-12' });
        assert.equal(started.ok, true, JSON.stringify(started.value));
        await go(page, '/transfers?job=12');
        const row = rowOf(page, 'out-12');
        await expect(row).toContainText('Output · job #12');
        await expect(row).toContainText('street');
        await expect(page.locator('[data-engine="out-12"].v2-transfers__row--focus')).toHaveCount(1);
        await expect(row.getByRole('button', { name: 'Open job #12' })).toBeVisible();

        await farm.control('fail', { method: 'GET', path: '/api/v2/auth/profile', status: 0, count: 1000 });
        for (let i = 0; i < 3; i += 1) {
          const before = await farm.control('calls');
          await page.clock.fastForward(30_000);
          // Each check must have reached the service before the next one is due.
          for (let n = 0; n < 100; n += 1) {
            const now = await farm.control('calls');
            if ((now['GET /api/v2/auth/profile'] ?? 0) > (before['GET /api/v2/auth/profile'] ?? 0)) break;
            await new Promise((r) => setTimeout(r, 100));
          }
        }
        await expect(page.locator('[data-notice="api-unreachable"]')).toBeVisible();
        // Sixty seconds offline: the download is still shown moving.
        await page.clock.fastForward(60_000);
        await expect(page.locator('[data-engine="out-12"][data-phase="running"]')).toHaveCount(1);
        await expect(row.getByRole('button', { name: 'Open job #12' })).toBeDisabled();
        await page.clock.fastForward(31_000);
        await expect(page.locator('[data-engine="out-12"][data-phase="net"]')).toHaveCount(1);
        await expect(row).toContainText('Offline');
        await expect(row).toContainText('Stopped at');
        await expect(page.locator('.v2-transfers__answer')).toContainText('1 stopped (offline)');
        await screen(page, 'v2-transfers-offline');
        await farm.control('fail', { method: 'GET', path: '/api/v2/auth/profile', status: 0, count: 0 });
        await wire.call('download_cancel', { jobId: 'out-12' });
      });
    } finally {
      machine.remove();
    }
  });
});
