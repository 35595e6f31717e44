// Uploads of local files from the legacy layout: a picked folder goes up whole and byte-exact, followed in the
// BACKGROUND TASKS panel; a scene that cannot be checked brings the asset warning first; a file storage refuses
// brings the missing-files question, and its retry sends that file alone; a drop of local files reaches the page
// as drag events with their paths and never navigates away.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { expect } from '../lib/expect.js';
import { makeMachine, screen, startFarm, users } from '../lib/harness.js';
import { legacySignIn, openSpaces, withClient } from '../lib/session.js';
import { openWire } from '../lib/wire.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The legacy Spaces screen's Upload button, then the dialog's button that opens the (scripted) picker.
async function legacyUpload(page, button) {
  await page.getByRole('button', { name: 'Upload', exact: true }).click();
  await page.getByRole('dialog', { name: 'Upload your assets' }).getByRole('button', { name: button }).click();
}

/** The stored object's bytes, read back through a URL the double signs for the test. */
async function storedBytes(farm, key) {
  const { url } = await farm.control('s3/url', { method: 'GET', key });
  const response = await fetch(url);
  assert.equal(response.status, 200, `GET ${key}`);
  return Buffer.from(await response.arrayBuffer());
}

async function keysEndingIn(farm, endings) {
  const until = Date.now() + 20_000;
  for (;;) {
    const keys = await farm.control('s3/objects');
    const found = endings.map((e) => keys.find((k) => k.endsWith(e)));
    if (found.every(Boolean)) return found;
    if (Date.now() > until) throw new Error(`stored keys: ${JSON.stringify(keys)}`);
    await sleep(100);
  }
}

describe('uploads', () => {
  let farm;
  let files;
  before(async () => {
    farm = await startFarm();
    files = mkdtempSync(join(tmpdir(), 'vlx-e2e-upload-'));
  });
  after(async () => {
    await farm?.stop();
    rmSync(files, { recursive: true, force: true });
  });

  it('a picked folder uploads byte-exact; a binary scene asks first; a refused file is asked about and retried; a drop reaches the page', async () => {
    await farm.reset();
    const folder = join(files, 'shot_010');
    mkdirSync(join(folder, 'tex'), { recursive: true });
    const content = {
      'notes.txt': Buffer.from('first pass — lighting only\n'),
      'tex/wood.png': randomBytes(300 * 1024 + 7),
      'tex/empty.tx': Buffer.alloc(0),
    };
    for (const [rel, bytes] of Object.entries(content)) writeFileSync(join(folder, rel), bytes);
    const scene = join(files, 'hero.max');
    const sceneBytes = randomBytes(4096);
    writeFileSync(scene, sceneBytes);

    const machine = makeMachine();
    try {
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        try {
          await legacySignIn(page, users.legacy, { remember: false });
          await page.waitForURL('**/spaces');

          await wire.test('pick', { paths: [folder] });
          await legacyUpload(page, 'ADD FOLDERS');
          const panel = page.getByRole('region', { name: /BACKGROUND TASKS/ });
          await expect(panel).toBeVisible();
          await expect(panel.getByText('Uploading 1 folder')).toBeVisible();
          await expect(panel.getByText('Uploaded 3 files')).toBeVisible();
          await screen(page, 'legacy-upload-done');

          const keys = await keysEndingIn(farm, ['/shot_010/notes.txt', '/shot_010/tex/wood.png', '/shot_010/tex/empty.tx']);
          const rels = Object.keys(content);
          for (let i = 0; i < keys.length; i += 1) {
            assert.ok((await storedBytes(farm, keys[i])).equals(content[rels[i]]), `${keys[i]} holds the file's bytes`);
          }

          // A binary scene cannot be read for its assets: the warning asks before anything is sent.
          await wire.test('pick', { paths: [scene] });
          await legacyUpload(page, 'ADD FILES');
          const warning = page.getByRole('dialog', { name: 'Scene needs the plugin to verify assets' });
          await expect(warning).toBeVisible();
          await expect(warning.getByText('hero.max')).toBeVisible();
          await screen(page, 'legacy-upload-scene-warning');
          const before = await farm.control('s3/objects');
          assert.equal(before.filter((k) => k.endsWith('/hero.max')).length, 0);
          await warning.getByRole('button', { name: 'UPLOAD ANYWAY' }).click();
          await expect(warning).toBeHidden();
          const [sceneKey] = await keysEndingIn(farm, ['/hero.max']);
          assert.ok((await storedBytes(farm, sceneKey)).equals(sceneBytes));
          await expect(panel.getByText('Uploaded 1 files')).toBeVisible();

          // A file the storage keeps refusing: the run ends partial and the missing-files question names it;
          // once storage takes it again, RETRY FAILED sends that file alone.
          const prefix = keys[0].slice(0, -'shot_010/notes.txt'.length);
          const second = join(files, 'shot_020');
          mkdirSync(join(second, 'tex'), { recursive: true });
          const notes = Buffer.from('second pass\n');
          const wood = randomBytes(64 * 1024);
          writeFileSync(join(second, 'notes.txt'), notes);
          writeFileSync(join(second, 'tex', 'wood.jpg'), wood);
          const refusedKey = `${prefix}shot_020/tex/wood.jpg`;
          await farm.control('s3/fault', { key: refusedKey, kind: 'status', status: 503, count: 1000 });
          await wire.test('pick', { paths: [second] });
          await legacyUpload(page, 'ADD FOLDERS');
          const missing = page.getByRole('dialog', { name: "1 file didn't upload" });
          // Every attempt of the engine is refused first (eight, with waits of a few seconds in all).
          await missing.waitFor({ state: 'visible', timeout: 60_000 });
          await expect(missing.getByText('shot_020/tex/wood.jpg')).toBeVisible();
          await screen(page, 'legacy-upload-missing-files');
          await farm.control('s3/fault', { key: refusedKey, clear: true });
          const putsBefore = (await farm.control('s3/counters')).puts;
          await missing.getByRole('button', { name: 'RETRY FAILED' }).click();
          await expect(missing).toBeHidden();
          const [woodKey] = await keysEndingIn(farm, ['/shot_020/tex/wood.jpg']);
          assert.ok((await storedBytes(farm, woodKey)).equals(wood));
          const putsAfter = (await farm.control('s3/counters')).puts;
          const notesKey = `${prefix}shot_020/notes.txt`;
          assert.equal(putsAfter[notesKey] ?? 0, putsBefore[notesKey] ?? 0, 'the file that went up is not sent again');
          await expect(panel.getByText('Uploaded 2 files')).toBeVisible();

          // A drop of local files: the page hears it with the paths and stays where it is.
          await wire.listening;
          await wire.test('drop', { paths: [folder, scene] });
          const until = Date.now() + 10_000;
          while (!wire.events.some((e) => e.event === 'drag-drop')) {
            if (Date.now() > until) throw new Error(`no drop event: ${JSON.stringify(wire.events.map((e) => e.event))}`);
            await sleep(50);
          }
          const names = wire.events.map((e) => e.event).filter((n) => n.startsWith('drag-'));
          assert.deepEqual(names, ['drag-enter', 'drag-over', 'drag-drop']);
          assert.deepEqual(wire.events.find((e) => e.event === 'drag-drop').payload.paths, [folder, scene]);
          assert.equal(new URL(page.url()).pathname, '/spaces');
        } finally {
          wire.close();
        }
      });
    } finally {
      machine.remove();
    }
  });

  it('v2: the partial-upload question names the folder; a re-send that lands every file leaves no partial upload behind', async () => {
    await farm.reset();
    const folder = join(files, 'shot_030');
    mkdirSync(join(folder, 'tex'), { recursive: true });
    writeFileSync(join(folder, 'notes.txt'), Buffer.from('third pass\n'));
    const wood = randomBytes(64 * 1024);
    writeFileSync(join(folder, 'tex', 'wood.jpg'), wood);
    const refusedKey = 'users/42/shot_030/tex/wood.jpg';
    await farm.control('s3/fault', { key: refusedKey, kind: 'status', status: 503, count: 1000 });
    const machine = makeMachine();
    try {
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        try {
          await openSpaces(page, users.v2);
          await wire.test('pick', { paths: [folder] });
          await page.getByRole('button', { name: 'Upload', exact: true }).click();
          await page.getByRole('dialog', { name: 'Upload your assets' }).getByRole('button', { name: 'Add folders' }).click();
          const question = page.getByRole('dialog', { name: "1 file didn't upload" });
          await question.waitFor({ state: 'visible', timeout: 90_000 });
          await expect(question).toContainText('1 of 2 files of shot_030 made it. Re-send only the files below.');
          await screen(page, 'v2-upload-partial-question');
          // Put off: Transfers counts the partial upload.
          await question.getByRole('button', { name: 'Later' }).click();
          await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'Transfers' }).click();
          await page.waitForURL('**/transfers');
          await expect(page.locator('.v2-transfers__answer')).toContainText('1 upload missing files');

          await farm.control('s3/fault', { key: refusedKey, clear: true });
          await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'VLX Spaces' }).click();
          await page.waitForURL('**/spaces');
          // The status line leads back to the question put off; its Re-send sends the file again.
          await page.locator('.v2-spaces__status').getByRole('button', { name: "1 file didn't upload" }).click();
          await question.getByRole('button', { name: 'Re-send 1 failed file' }).click();
          await keysEndingIn(farm, ['/shot_030/tex/wood.jpg']);
          await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'Transfers' }).click();
          await page.waitForURL('**/transfers');
          // One history row for the folder, finished complete by the re-send and answering to its run.
          const rows = async () => (await wire.call('transfers_list', { filter: { kinds: ['upload'], limit: 20 } })).value;
          for (let i = 0; i < 100 && (await rows()).some((r) => r.state !== 'complete'); i++) await sleep(100);
          const listed = await rows();
          assert.equal(listed.length, 1, JSON.stringify(listed));
          assert.equal(listed[0].state, 'complete');
          await expect(page.locator('.v2-transfers__answer', { hasText: 'missing files' })).toHaveCount(0);
          await expect(page.locator('[data-phase="partial"]')).toHaveCount(0);
          await screen(page, 'v2-upload-resent-transfers');
        } finally {
          wire.close();
        }
      });
    } finally {
      machine.remove();
    }
  });
});
