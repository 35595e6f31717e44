// The storage space screen against the service double's storage: rank order, "+" counts until the last page, the
// filter, the view choice across a restart, a typed path making nested folders, an upload from a scripted pick
// landing byte-exact, a folder download opening Transfers, keyboard use; the legacy screen's create and delete.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { crc32 } from 'node:zlib';

import { expect } from '../lib/expect.js';
import { makeMachine, screen, startFarm, users } from '../lib/harness.js';
import { legacySignIn, withClient } from '../lib/session.js';
import { openWire } from '../lib/wire.js';

const V2_ROOT = 'users/42/';
const LEGACY_ROOT = 'users/43/';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, probe, timeoutMs = 20_000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const keysOf = (page, scope) => page.locator(`${scope} [data-key]`).evaluateAll((items) => items.map((el) => el.dataset.key));

describe('spaces screen', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  it('lists a folder in rank order, counts "+" until the last page, filters, keeps the view across a restart, makes nested folders, uploads and downloads', async () => {
    await farm.reset();
    const shotBytes = randomBytes(70_000);
    await farm.control('s3/objects', {
      objects: [
        { key: `${V2_ROOT}VelmoraOutput/1234567/beauty.exr`, size: 10 },
        { key: `${V2_ROOT}VelmoraOutput/99/old.exr`, size: 10 },
        { key: `${V2_ROOT}VelmoraOutput/misc/x.txt`, size: 1 },
        { key: `${V2_ROOT}autopackage/pkg.zip`, size: 10 },
        { key: `${V2_ROOT}Alpha/readme.txt`, size: 3 },
        { key: `${V2_ROOT}city.max`, size: 2048 },
        { key: `${V2_ROOT}a10.png`, size: 5 },
        { key: `${V2_ROOT}a9.png`, size: 5 },
        { key: `${V2_ROOT}notes <img src=x onerror=alert(1)>.txt`, size: 1 },
        ...Array.from({ length: 1050 }, (_, i) => ({ key: `${V2_ROOT}big/frame_${String(i).padStart(4, '0')}.exr`, size: 1000 })),
      ],
    });
    await farm.control('render-jobs', {
      recent: [
        {
          id: 1234567,
          scene_name: 'tower_<i>night</i>.max',
          scene_source: 'project',
          job_status: 'InRendering',
          render_progress: 40,
          render_software_display: '3ds Max 2024',
          FrameRangeStart: '1',
          FrameRangeEnd: '10',
          created_at: new Date().toISOString(),
        },
      ],
    });
    await farm.control('s3/object', { key: `${V2_ROOT}shots/plate.exr`, data: shotBytes.toString('base64') });

    const machine = makeMachine();
    const dest = mkdtempSync(join(tmpdir(), 'vlx-e2e-spaces-dest-'));
    const local = mkdtempSync(join(tmpdir(), 'vlx-e2e-spaces-src-'));
    const uploadBytes = randomBytes(300_000);
    writeFileSync(join(local, 'upload.bin'), uploadBytes);
    writeFileSync(join(local, 'tower.max'), randomBytes(4096));
    try {
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');
        await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'VLX Spaces' }).click();
        await page.waitForURL('**/spaces');

        // The root: grid by default, system folders first, then folders, scenes, the rest; names in natural order.
        const grid = page.locator('.v2-spaces__grid');
        await expect(grid).toBeVisible();
        assert.deepEqual(await keysOf(page, '.v2-spaces__grid'), [
          `${V2_ROOT}VelmoraOutput/`,
          `${V2_ROOT}autopackage/`,
          `${V2_ROOT}Alpha/`,
          `${V2_ROOT}big/`,
          `${V2_ROOT}shots/`,
          `${V2_ROOT}city.max`,
          `${V2_ROOT}a9.png`,
          `${V2_ROOT}a10.png`,
          `${V2_ROOT}notes <img src=x onerror=alert(1)>.txt`,
        ]);
        await expect(page.locator('.v2-spaces__answer')).toHaveText('5 folders · 4 files');
        // A name from the storage is text, never markup.
        await expect(grid.getByText('notes <img src=x onerror=alert(1)>.txt')).toBeVisible();
        await expect(grid).toContainText('Render job output — one folder per job');
        await expect(page.locator('.v2-spaces__footer')).toContainText('Drag files or folders here from the file manager to upload');
        await screen(page, 'spaces-root-grid');

        // The output folder as jobs: a job of the account's newest names its folder; digits alone open on the web.
        await grid.getByRole('button', { name: 'VelmoraOutput', exact: true }).click();
        await page.waitForURL('**/spaces?path=VelmoraOutput');
        await expect(page.locator('.v2-spaces__answer')).toHaveText('3 folders · one per render job');
        const output = page.locator('.v2-spaces__output');
        await expect(output.locator(`[data-key="${V2_ROOT}VelmoraOutput/1234567/"]`)).toContainText('tower_<i>night</i>.max #1234567');
        await expect(output.locator(`[data-key="${V2_ROOT}VelmoraOutput/1234567/"]`).getByRole('button', { name: 'Open job' })).toBeVisible();
        await expect(output.locator(`[data-key="${V2_ROOT}VelmoraOutput/99/"]`)).toContainText("Not in the App's list");
        await expect(output.getByRole('button', { name: 'Open on the web' })).toHaveCount(1);
        await screen(page, 'spaces-output');
        await page.getByRole('link', { name: 'VLX Spaces' }).last().click();
        await page.waitForURL(/\/spaces$/);

        // The filter keeps what contains the text; nothing matching offers to clear it.
        const filter = page.getByRole('searchbox', { name: 'Filter this folder' });
        await filter.fill('  PNG ');
        await expect(page.locator('.v2-spaces__footer')).toContainText('2 of 9 items match “PNG”');
        assert.deepEqual(await keysOf(page, '.v2-spaces__grid'), [`${V2_ROOT}a9.png`, `${V2_ROOT}a10.png`]);
        await filter.fill('nothing-here');
        await expect(page.getByRole('heading', { name: 'Nothing matches' })).toBeVisible();
        await page.getByRole('button', { name: 'Clear the filter' }).click();
        await expect(page.locator('.v2-spaces__grid [data-key]')).toHaveCount(9);

        // The list view at the root, stored for the next start.
        await page.getByRole('button', { name: 'List', exact: true }).click();
        await expect(page.locator('.v2-spaces__table')).toBeVisible();
        await screen(page, 'spaces-root-list');

        // Two pages: "+" after each count until the second is in.
        await page.locator('.v2-spaces__table').getByRole('button', { name: 'big', exact: true }).click();
        await page.waitForURL('**/spaces?path=big');
        await expect(page.locator('.v2-spaces__answer')).toHaveText('1,000+ files');
        await page.getByRole('button', { name: 'Load more' }).click();
        await expect(page.locator('.v2-spaces__answer')).toHaveText('1,050 files');
        await expect(page.getByRole('button', { name: 'Load more' })).toBeHidden();
        // Only the rows in view are rendered: the table says it lists all 1,050, and scrolling down reaches the last.
        const bigTable = page.locator('.v2-spaces__table');
        assert.equal(await bigTable.getAttribute('aria-rowcount'), '1051');
        await expect(bigTable.getByRole('checkbox', { name: 'Select frame_1049.exr' })).toHaveCount(0);
        await page.locator('.v2-spaces__toolbar').hover();
        await page.mouse.wheel(0, 60_000);
        await expect(bigTable.getByRole('checkbox', { name: 'Select frame_1049.exr' })).toBeVisible();

        // Keyboard: one tab stop over the items; the hint names no delete key; Enter opens a folder.
        await page.getByRole('link', { name: 'VLX Spaces' }).last().click();
        await page.waitForURL(/\/spaces$/);
        const first = page.getByRole('checkbox', { name: 'Select VelmoraOutput' });
        await first.focus();
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('ArrowDown');
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Select Alpha');
        await page.keyboard.press('Space');
        assert.equal(await page.getByRole('checkbox', { name: 'Select Alpha' }).isChecked(), true);
        const hint = page.locator('.v2-spaces__keys');
        await expect(hint).toContainText('move between items');
        assert.ok(!/delete|Delete|⌘⌫/.test(await hint.innerText()), 'the hint names no delete key');
        await screen(page, 'spaces-keyboard');
        await page.keyboard.press('Enter');
        await page.waitForURL('**/spaces?path=Alpha');
        await waitFor('focus on the listing', () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') === 'Select readme.txt'));
        await page.keyboard.press('Shift+F10');
        await expect(page.getByRole('menu', { name: 'Actions for readme.txt' })).toBeVisible();
        await page.keyboard.press('Escape');
        await expect(page.getByRole('menu')).toBeHidden();

        // A typed Windows path becomes three nested folders.
        await page.getByRole('button', { name: 'Create Folder' }).click();
        const field = page.getByLabel('Folder name or Path:');
        await field.fill('D:\\projects\\\\a\\');
        await expect(page.locator('.v2-spaces__preview')).toHaveText('Will create: Alpha/D/projects/a · 3 nested folders');
        await screen(page, 'spaces-create-folder');
        await page.getByRole('button', { name: 'Create folder', exact: true }).click();
        await expect(page.getByRole('dialog')).toBeHidden();
        await expect(page.locator('.v2-spaces__table').getByRole('button', { name: 'D', exact: true })).toBeVisible();
        const stored = await farm.control('s3/objects');
        assert.ok(stored.includes(`${V2_ROOT}Alpha/D/projects/a/`), JSON.stringify(stored.filter((k) => k.includes('/D/'))));

        // An upload from a scripted pick lands byte-exact in the folder, then the guide shows.
        await page.getByRole('link', { name: 'VLX Spaces' }).last().click();
        await page.waitForURL(/\/spaces$/);
        await page.locator('.v2-spaces__table').getByRole('button', { name: 'shots', exact: true }).click();
        await page.waitForURL('**/spaces?path=shots');
        await expect(page.locator('.v2-spaces__table').getByText('plate.exr')).toBeVisible();
        await wire.test('pick', { paths: [join(local, 'upload.bin')] });
        await page.getByRole('button', { name: 'Upload', exact: true }).click();
        await expect(page.getByRole('dialog', { name: 'Upload your assets' })).toBeVisible();
        await expect(page.getByRole('dialog')).toContainText('Your selected folder’s structure is preserved.');
        await screen(page, 'spaces-upload-dialog');
        // The signing call is held: the status line says the upload goes into this folder until it is released.
        const signing = { method: 'POST', path: '/api/v2/uploads/sign-batch' };
        await farm.control('hold', { ...signing, count: 1 });
        await page.getByRole('button', { name: 'Add files' }).click();
        const line = page.locator('.v2-spaces__status');
        await expect(line).toContainText('Uploading into this folder.');
        await expect(line).toContainText('until it says “Upload done”');
        await screen(page, 'spaces-uploading');
        await farm.control('release', signing);
        await expect(page.getByRole('heading', { name: 'Upload finished — you can close the laptop' })).toBeVisible(30_000);
        const object = await waitFor('the uploaded object', async () => {
          const res = await fetch(`http://127.0.0.1:18480/__control/s3/object?key=${encodeURIComponent(`${V2_ROOT}shots/upload.bin`)}`);
          return res.ok ? res.json() : undefined;
        });
        assert.equal(object.size, uploadBytes.length);
        const sum = Buffer.alloc(4);
        sum.writeUInt32BE(crc32(uploadBytes) >>> 0);
        assert.equal(object.crc32, sum.toString('base64'));
        await expect(page.locator('.v2-spaces__table').getByText('upload.bin')).toBeVisible();
        // The guide promises two ways and names both, though no scene lies in this folder.
        const guide = page.locator('.v2-spaces__guide');
        await expect(guide).toContainText('create one in either of two ways:');
        await expect(guide.locator('.v2-spaces__guide-ways > li')).toHaveCount(2);
        await expect(guide.getByRole('heading', { name: /Submit from the plugin in your 3D app/ })).toBeVisible();
        await expect(guide.getByRole('heading', { name: 'Create the job on the web' })).toBeVisible();
        await screen(page, 'spaces-after-upload-guide');
        await page.getByRole('button', { name: 'Hide the guide — keep one line' }).click();
        await expect(page.locator('.v2-spaces__status--complete')).toContainText('no render job yet.');

        // A binary scene brings the asset warning; cancelling uploads nothing.
        await wire.test('pick', { paths: [join(local, 'tower.max')] });
        await page.getByRole('button', { name: 'Upload', exact: true }).click();
        await page.getByRole('button', { name: 'Add files' }).click();
        const warning = page.getByRole('dialog', { name: 'Scene needs the plugin to verify assets' });
        await expect(warning).toContainText('1 3ds Max scene in this upload');
        await expect(warning).toContainText('tower.max');
        await expect(warning).toContainText('3ds Max has no Linux version — submit from a Windows computer with 3ds Max and the Velmora plugin.');
        await screen(page, 'spaces-asset-warning');
        await warning.getByRole('button', { name: 'Cancel' }).click();
        await expect(warning).toBeHidden();
        assert.ok(!(await farm.control('s3/objects')).includes(`${V2_ROOT}shots/tower.max`));

        // A folder download asks where, then opens Transfers on its row; the bytes arrive.
        await page.getByRole('link', { name: 'VLX Spaces' }).last().click();
        await page.waitForURL(/\/spaces$/);
        await wire.test('pick', { paths: [dest] });
        await page.getByRole('button', { name: 'Actions for shots' }).click();
        await page.getByRole('menuitem', { name: 'Download…' }).click();
        await page.waitForURL(/\/transfers\?transfer=fold-[0-9a-f]{16}$/);
        const landed = await waitFor('the downloaded file', () => {
          const path = [join(dest, 'shots', 'plate.exr'), join(dest, 'plate.exr')].find((p) => existsSync(p) && readFileSync(p).length === shotBytes.length);
          return path ? readFileSync(path) : undefined;
        });
        assert.ok(landed.equals(shotBytes));
        // The page writes the screen it shows after it rendered it; a small download can land before that write,
        // so the window is closed only once Transfers is the screen stored for the next start.
        await waitFor('Transfers stored as the last screen', async () => (await wire.call('last_screen_get')).value === '/transfers');
        wire.close();
      });

      // The view chosen at the root is kept; another folder keeps its default.
      await withClient(machine, async (page) => {
        await page.waitForURL('**/transfers');
        await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'VLX Spaces' }).click();
        await page.waitForURL(/\/spaces$/);
        await expect(page.locator('.v2-spaces__table')).toBeVisible();
        await page.locator('.v2-spaces__table').getByRole('button', { name: 'shots', exact: true }).click();
        await expect(page.locator('.v2-spaces__table')).toBeVisible();
      });
    } finally {
      machine.remove();
      rmSync(dest, { recursive: true, force: true });
      rmSync(local, { recursive: true, force: true });
    }
  });

  it('legacy: browses, creates a folder, deletes it after confirming and uploads into the folder shown', async () => {
    await farm.reset();
    await farm.control('s3/objects', { objects: [{ key: `${LEGACY_ROOT}old/keep.txt`, size: 4 }, { key: `${LEGACY_ROOT}scene.ma`, size: 2000 }] });
    const machine = makeMachine();
    const local = mkdtempSync(join(tmpdir(), 'vlx-e2e-spaces-src-'));
    writeFileSync(join(local, 'notes.txt'), 'legacy upload\n');
    try {
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        await legacySignIn(page, users.legacy, { remember: false });
        await page.waitForURL('**/spaces');
        await expect(page.locator('.legacy-spaces__item')).toHaveCount(2);
        await expect(page.locator('.legacy-spaces__footer')).toContainText('2 items');
        await screen(page, 'legacy-spaces');

        await page.getByRole('button', { name: 'Create Folder' }).click();
        await page.getByLabel('Folder name or Path:').fill('renders');
        await page.getByRole('button', { name: 'CREATE FOLDER', exact: true }).click();
        await expect(page.getByRole('link', { name: 'renders' })).toBeVisible();
        assert.ok((await farm.control('s3/objects')).includes(`${LEGACY_ROOT}renders/`));

        await page.getByRole('button', { name: 'Delete renders' }).click();
        await expect(page.getByRole('dialog', { name: 'Delete folder?' })).toContainText('everything inside it');
        await screen(page, 'legacy-spaces-delete');
        await page.getByRole('button', { name: 'CANCEL' }).click();
        assert.ok((await farm.control('s3/objects')).includes(`${LEGACY_ROOT}renders/`), 'cancel keeps the folder');
        await page.getByRole('button', { name: 'Delete renders' }).click();
        await page.getByRole('button', { name: 'DELETE', exact: true }).click();
        await expect(page.getByRole('link', { name: 'renders' })).toBeHidden();
        assert.ok(!(await farm.control('s3/objects')).includes(`${LEGACY_ROOT}renders/`));

        // An upload from the legacy dialog lands in the folder shown.
        await page.getByRole('link', { name: 'old' }).click();
        await page.waitForURL('**/spaces?path=old');
        await wire.test('pick', { paths: [join(local, 'notes.txt')] });
        await page.getByRole('button', { name: 'Upload', exact: true }).click();
        await page.getByRole('button', { name: 'ADD FILES' }).click();
        await waitFor('the legacy upload', async () => (await farm.control('s3/objects')).includes(`${LEGACY_ROOT}old/notes.txt`));
        await page.getByRole('link', { name: 'Home' }).click();
        await page.waitForURL(/\/spaces$/);

        await page.getByRole('link', { name: 'old' }).click();
        await page.waitForURL('**/spaces?path=old');
        await expect(page.getByText('keep.txt')).toBeVisible();
        await expect(page.getByRole('navigation', { name: 'Folder path' })).toContainText('Home / old');
        wire.close();
      });
    } finally {
      machine.remove();
      rmSync(local, { recursive: true, force: true });
    }
  });
});
