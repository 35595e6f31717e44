// The update flow as the user meets it: the double offers a release signed at test time with the key the e2e build
// trusts, the chrome's notice shows it, "Later" hides it until the tray's "Check for updates" brings it back, and
// with an upload under way "Update now" asks first; "Update when transfers finish" downloads, waits and installs
// once the transfers census is empty. The legacy chrome's notice goes from available through installing to done.
// Each client runs from a copy of itself, since an install replaces the running program file.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { expect } from '../lib/expect.js';
import { exe, makeMachine, openBrowser, root, screen, startClient, startFarm, users } from '../lib/harness.js';
import { legacySignIn, treeOf } from '../lib/session.js';
import { openWire } from '../lib/wire.js';

const KEY = join(root, 'tests/fixtures/update-key/minisign.key');
const ARTEFACT = '/updates/artefact';
const COMPLETE = '/api/v2/uploads/complete/page';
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

/** A copy of the client under the machine's home, and a release of other bytes signed for it. */
function releaseFor(machine) {
  mkdirSync(join(machine.home, 'bin'));
  const program = join(machine.home, 'bin', 'vlx-desktop-e2e');
  copyFileSync(exe, program);
  chmodSync(program, 0o755);
  const file = join(machine.home, 'vlx-desktop-9.0.0');
  const bytes = Buffer.alloc(192 * 1024 + 5);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131 + 7) % 251;
  writeFileSync(file, bytes);
  execFileSync('minisign', ['-S', '-s', KEY, '-m', file, '-x', `${file}.minisig`, '-t', 'velmora test release'], { stdio: 'ignore' });
  const signature = readFileSync(`${file}.minisig`).toString('base64');
  return {
    program,
    original: readFileSync(program),
    bytes,
    offer: { version: '9.0.0', notes: 'Faster uploads', pub_date: '2026-12-01T10:00:00Z', file, signature, serve: 'whole' },
  };
}

/** A command sent from the page as its command library sends it. */
const pageCall = (page, name, args = {}) =>
  page.evaluate(
    async ([name, args]) => {
      const response = await fetch(`/ipc/${encodeURIComponent(name)}`, {
        method: 'POST',
        headers: { 'x-vlx-shell-token': sessionStorage.getItem('vlx.shell.token'), 'content-type': 'application/json' },
        body: JSON.stringify(args),
      });
      const text = await response.text();
      if (response.status !== 200) throw new Error(`${name}: ${text}`);
      return text === '' ? null : JSON.parse(text);
    },
    [name, args],
  );

const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');

async function session(machine, program, body) {
  const client = await startClient(machine, { program });
  const wire = openWire(client);
  let browser;
  try {
    browser = await openBrowser(client.url);
    await wire.listening;
    await body(browser.page, wire, client);
    assert.deepEqual(browser.problems, [], 'the page reported problems');
  } finally {
    wire.close();
    await browser?.close();
    await client.stop();
  }
}

describe('update flow', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  it('v2: offers the version, hides it on "Later", brings it back from the tray, and waits for an upload before installing', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      const release = releaseFor(machine);
      await farm.control('updates', release.offer);
      const upload = join(machine.home, 'take.bin');
      writeFileSync(upload, Buffer.alloc(120_000, 7));

      await session(machine, release.program, async (page, wire) => {
        await legacySignIn(page, users.v2, { remember: false });
        await page.waitForURL('**/jobs');
        assert.equal(await treeOf(page), 'v2');

        const rail = page.getByRole('region', { name: 'Notices' });
        const notice = rail.locator('[data-notice="app-update"]');
        await expect(notice).toContainText('Update available — v9.0.0');
        assert.equal(await notice.locator('.v2-mono').textContent(), '9.0.0');
        assert.equal(await notice.locator('[data-i18n-missing]').count(), 0);
        await screen(page, 'update-v2-available');

        await notice.getByRole('button', { name: 'Later' }).click();
        await expect(notice).toBeHidden();
        await screen(page, 'update-v2-later');

        // The tray's item clears the "Later" and checks at once.
        const asked = (await farm.control('updates/requests')).length;
        await wire.test('menu', { id: 'lifecycle.updates' });
        await expect(notice).toContainText('Update available — v9.0.0');
        assert.ok((await farm.control('updates/requests')).length > asked, 'the tray asked for a check');

        // An upload whose bytes went up and whose completion the double holds: the census counts it until then.
        await farm.control('hold', { method: 'POST', path: COMPLETE });
        await pageCall(page, 'upload_start', {
          entries: [{ path: upload, rel: 'hold/take.bin', size: 120_000 }],
          onProgress: '__CHANNEL__:71',
          onPrepare: '__CHANNEL__:72',
        });
        await until('the upload to wait for its completion', async () => (await farm.control('held'))[`POST ${COMPLETE}`] === 1);
        assert.equal((await pageCall(page, 'transfers_census')).ups, 1);
        await expect(notice).toContainText('Updating now stops 1 VLX Spaces upload');

        // Keyboard: "Update now" asks; the dialog opens on its default, Escape closes it and focus comes back.
        const now = notice.getByRole('button', { name: 'Update now' });
        assert.equal(await now.getAttribute('aria-haspopup'), 'dialog');
        await now.focus();
        await page.keyboard.press('Enter');
        const dialog = page.getByRole('alertdialog', { name: 'Update now?' });
        await expect(dialog).toBeVisible();
        await expect(dialog).toContainText('Update available — v9.0.0 — transfers are running. If you update now:');
        await expect(dialog).toContainText('Stops — finished files are kept');
        await expect(dialog).toContainText('1 VLX Spaces upload');
        assert.equal(await focusedText(page), 'Update when transfers finish');
        await screen(page, 'update-v2-ask');
        await page.keyboard.press('Escape');
        await expect(dialog).toBeHidden();
        assert.equal(await focusedText(page), 'Update now');
        assert.equal((await farm.control('calls'))[`GET ${ARTEFACT}`] ?? 0, 0, 'closing the question downloads nothing');

        await page.keyboard.press('Enter');
        await expect(dialog).toBeVisible();
        await page.keyboard.press('Enter'); // on "Update when transfers finish"
        await expect(dialog).toBeHidden();
        await expect(notice).toContainText('Update when transfers finish');
        assert.equal(await notice.getByRole('button').count(), 0, '"Update now" is not offered while waiting');
        await screen(page, 'update-v2-waiting');
        assert.equal((await farm.control('calls'))[`GET ${ARTEFACT}`], 1, 'downloaded once');
        assert.ok(readFileSync(release.program).equals(release.original), 'nothing installed while the upload runs');

        await farm.control('release', { method: 'POST', path: COMPLETE });
        await expect(notice).toContainText('Update v9.0.0 installed — restart Velmora to apply.', 30_000);
        assert.ok(readFileSync(release.program).equals(release.bytes), 'the new program landed once the census was empty');
        assert.equal((await pageCall(page, 'transfers_census')).ups, 0);
        await screen(page, 'update-v2-done');
      });
    } finally {
      machine.remove();
    }
  });

  it('legacy: the notice goes from available through installing to done, and the tray brings back a dismissed one', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      const release = releaseFor(machine);
      await farm.control('updates', release.offer);
      await session(machine, release.program, async (page, wire) => {
        await legacySignIn(page, users.legacy, { remember: false });
        await page.waitForURL('**/spaces');
        assert.equal(await treeOf(page), 'legacy');

        const notice = page.locator('[data-notice="app-update"]');
        await expect(notice).toContainText('Update available — v9.0.0');
        await expect(notice).toContainText('Faster uploads');
        await screen(page, 'update-legacy-available');

        await notice.getByRole('button', { name: 'Dismiss' }).click();
        await expect(notice).toBeHidden();
        await wire.test('menu', { id: 'lifecycle.updates' });
        await expect(notice).toContainText('Update available — v9.0.0');
        // The tray's check also answers in the notices list.
        await page.getByRole('button', { name: 'Notifications' }).click();
        const list = page.getByRole('region', { name: 'Notifications' });
        await expect(list).toContainText('Update available — v9.0.0. Use the notice at the top to install.');
        await page.getByRole('button', { name: 'Notifications' }).click();
        await expect(list).toBeHidden();

        // The artefact is held at the double: the notice shows the download under way and cannot be dismissed.
        await farm.control('hold', { method: 'GET', path: ARTEFACT });
        await notice.getByRole('button', { name: 'Update now' }).click();
        await expect(notice).toContainText('Downloading update v9.0.0… 0%');
        assert.equal(await notice.getByRole('button').count(), 0);
        await until('the download to reach the double', async () => (await farm.control('held'))[`GET ${ARTEFACT}`] === 1);
        await screen(page, 'update-legacy-installing');
        await farm.control('release', { method: 'GET', path: ARTEFACT });

        await expect(notice).toContainText('Update v9.0.0 installed — restart Velmora to apply.');
        assert.ok(readFileSync(release.program).equals(release.bytes), 'the new program landed');
        await screen(page, 'update-legacy-done');
      });
    } finally {
      machine.remove();
    }
  });
});
