// The Plugins screens against fixture installs of Maya and Blender under the machine's own file-system root and the
// service double's plug-in registry: the empty page, a scan, install, the farm's window and its "anyway" dialog,
// uninstall, the auto-update switch, the locked verbs offline, the first-run panel's way in, and the legacy PLUGIN
// tab with its inline confirmations and notices.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { endProcess, installApp, installs, publishBundle, publishNothing, runProcess } from '../lib/dcc.js';
import { eventually, expect, expectFocusOn } from '../lib/expect.js';
import { makeMachine, screen, startFarm, users } from '../lib/harness.js';
import { legacySignIn, withClient } from '../lib/session.js';

const mayaFolder = (machine, year) => join(machine.home, 'maya', String(year), 'modules', 'VelmoraSubmit-maya');
const blenderFolder = (machine, mm) => join(machine.home, '.config', 'blender', mm, 'extensions', 'user_default', 'vlx');

const rowOf = (page, key) => page.locator(`[data-plugins-row="${key}"]`);
const itemOf = (page, key) => page.locator(`[data-plugins-item="${key}"]`);
const autoSwitch = (page) => page.getByRole('switch', { name: /Keep plugins up to date automatically/ });
const scanButton = (page) => page.getByRole('button', { name: 'Scan now', exact: true });

/** Whether `locator` is drawn as the page's one emphasised action. */
const emphasised = (locator) => locator.evaluate((el) => el.classList.contains('v2-button--primary'));

/** Texts of `locator` that do not show whole (cut off at their box's edge). */
const clipped = (locator) =>
  locator.evaluateAll((els) => els.filter((el) => el.scrollWidth > el.clientWidth).map((el) => el.textContent));



/** Presses Tab until `locator` has focus (at most `limit` times). */
async function tabTo(page, locator, limit = 40) {
  for (let i = 0; i < limit; i += 1) {
    if (await locator.evaluate((el) => el === document.activeElement)) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`Tab never reached ${locator}`);
}

async function openPlugins(page) {
  await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'Plugins' }).click();
  await page.waitForURL('**/dcc-setup');
  await expect(page.getByRole('heading', { name: 'Plugins', level: 1 })).toBeVisible();
}

/** Scan now, and wait until the scan has ended ("Scanning…" shows for at least 600 ms). */
async function scanNow(page) {
  const scanning = page.getByRole('status').filter({ hasText: 'Scanning…' });
  await scanButton(page).click();
  await expect(scanning).toBeVisible();
  await expect(scanning).toBeHidden();
  await eventually(async () => assert.equal(await scanButton(page).isEnabled(), true));
}

describe('plugins screen', () => {
  let farm;
  let bundles;
  before(async () => {
    farm = await startFarm();
    bundles = mkdtempSync(join(tmpdir(), 'vlx-e2e-bundles-'));
  });
  after(async () => {
    await farm?.stop();
    if (bundles) rmSync(bundles, { recursive: true, force: true });
  });

  it('finds nothing on an empty machine, then the fixture installs; installs, refuses an unsupported version unless confirmed, uninstalls', async () => {
    await farm.reset();
    await publishBundle(farm, bundles, 'maya', '1.4.0');
    await publishBundle(farm, bundles, 'blender', '1.4.0');
    const machine = makeMachine();
    try {
      await withClient(machine, async (page) => {
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');
        await openPlugins(page);

        // Nothing found: Scan now is the emphasised action, and the farm line names every app of Linux.
        await expect(page.getByText('No 3D apps detected yet')).toBeVisible();
        await expect(page.getByRole('heading', { name: 'The plugin needs a 3D app on this computer' })).toBeVisible();
        await expect(page.locator('.v2-plugins__empty')).toContainText('Farm accepts: Blender 4.2 – 5.2 · Maya 2022 – 2027 · Cinema 4D 2023 – 2027 · Houdini 19.5 – 21.9');
        assert.equal(await emphasised(scanButton(page)), true);
        await scanNow(page);
        await expect(page.getByText('No 3D apps detected yet')).toBeVisible();
        assert.equal(await page.locator('.v2-plugins__attention').count(), 0);
        assert.equal(await page.locator('.v2-plugins__help').count(), 0);
        await screen(page, 'plugins-empty');

        // The auto-update switch, off: the scan below installs nothing by itself. It stays off across a reload.
        assert.equal(await autoSwitch(page).isChecked(), true);
        await autoSwitch(page).click();
        assert.equal(await autoSwitch(page).isChecked(), false);
        await page.reload();
        await expect(page.getByRole('heading', { name: 'Plugins', level: 1 })).toBeVisible();
        await expect(scanButton(page)).toBeVisible();
        await eventually(async () => assert.equal(await autoSwitch(page).isChecked(), false));

        installApp(machine, installs.maya(2025));
        installApp(machine, installs.maya(2020));
        installApp(machine, installs.blender('4.2.3'));
        await scanNow(page);
        await expect(page.getByText('3 versions across 2 apps detected · 2 not installed')).toBeVisible();
        const maya = rowOf(page, 'maya@2025');
        const blender = rowOf(page, 'blender@4.2');
        await expect(maya).toContainText('Not installed');
        await expect(maya).toContainText('usr/autodesk/maya2025');
        await expect(maya).toContainText('Auto-update is off: press Install to install it.');
        await expect(blender).toContainText('4.2.3 · ');
        await expect(blender).toContainText('Not installed');
        // The paths and renderers show whole, however narrow the card (a path keeps its last segments).
        assert.deepEqual(await clipped(page.locator('.v2-plugins__path, .v2-plugins__renderers')), []);
        await expect(page.getByRole('heading', { name: 'Maya', level: 2 })).toBeVisible();
        await expect(page.getByRole('heading', { name: 'Blender', level: 2 })).toBeVisible();
        await expect(page.locator('.v2-plugins__unsupported')).toContainText('Not supported on the farm: Maya 2020 (farm accepts Maya 2022 – 2027)');
        // Two candidates with auto-update off: Update all is the emphasised action.
        const updateAll = page.getByRole('button', { name: 'Update all (2)' });
        await expect(updateAll).toBeVisible();
        assert.equal(await emphasised(updateAll), true);
        await screen(page, 'plugins-found');

        await maya.getByRole('button', { name: 'Install' }).click();
        await expect(maya.getByLabel('Up to date')).toBeVisible();
        await expect(maya).toContainText('v1.4.0');
        assert.equal(existsSync(join(mayaFolder(machine, 2025), 'scripts', 'vlx_maya.py')), true);
        await expect(page.getByText('3 versions across 2 apps detected · 1 up to date · 1 not installed')).toBeVisible();
        await expect(updateAll).toBeHidden();
        await screen(page, 'plugins-installed');

        // A version outside the farm's window: its install asks first, and Skip leaves everything as it was.
        const requestsBefore = (await farm.control('plugin-bundle/requests')).length;
        await page.getByRole('button', { name: 'Show 1…' }).click();
        const old = rowOf(page, 'maya@2020');
        await expect(old).toContainText('The plugin needs Maya 2022 or newer — installed on this version, it may not run.');
        const anyway = old.getByRole('button', { name: 'Install anyway' });
        await anyway.click();
        const dialog = page.getByRole('dialog', { name: "Maya 2020 isn't on the farm's supported list. Install the plugin anyway?" });
        await expect(dialog).toBeVisible();
        await expect(dialog.getByText('The plugin needs Maya 2022 or newer — installed on this version, it may not run.')).toBeVisible();
        await expectFocusOn(dialog.getByRole('button', { name: 'Skip' }), 'Skip has focus');
        await screen(page, 'plugins-anyway-dialog');
        await dialog.getByRole('button', { name: 'Skip' }).click();
        await expect(dialog).toBeHidden();
        await expectFocusOn(anyway, 'focus back on Install anyway');
        await expect(old).toContainText('Install anyway');
        assert.equal((await farm.control('plugin-bundle/requests')).length, requestsBefore, 'Skip downloaded nothing');
        assert.equal(existsSync(mayaFolder(machine, 2020)), false);

        // Install anyway: the plug-in lands below its own floor, where the row can only lose it again.
        await anyway.click();
        await dialog.getByRole('button', { name: 'Install anyway' }).click();
        await expect(old).toContainText('v1.4.0');
        await expect(old).toContainText('The plugin needs Maya 2022 or newer — this version cannot submit through it.');
        assert.equal(existsSync(join(mayaFolder(machine, 2020), 'scripts', 'vlx_maya.py')), true);
        await expect(page.locator('.v2-plugins__unsupported')).toContainText('Not supported on the farm: Maya 2020 (farm accepts Maya 2022 – 2027) · 1 has the plugin installed');
        await old.getByRole('button', { name: 'Uninstall' }).click();
        const removeOld = page.getByRole('dialog', { name: 'Remove the Velmora plugin for Maya 2020?' });
        await expect(removeOld).toContainText('Auto-manage will not reinstall it. Close Maya first.');
        await expect(removeOld).toContainText('After removal this version stays in the “Not supported on the farm” line.');
        await removeOld.getByRole('button', { name: 'Uninstall' }).click();
        await expect(removeOld).toBeHidden();
        await expect(old.getByRole('button', { name: 'Install anyway' })).toBeVisible();
        assert.equal(existsSync(mayaFolder(machine, 2020)), false);

        // Uninstall, from the row's menu, through its dialog.
        await maya.getByRole('button', { name: 'More actions: Maya 2025' }).click();
        await page.getByRole('menuitem', { name: 'Uninstall' }).click();
        const remove = page.getByRole('dialog', { name: 'Remove the Velmora plugin for Maya 2025?' });
        await expect(remove).toBeVisible();
        await expect(remove).toContainText("Auto-manage will not reinstall it because the version is switched to Don't manage. Close Maya first.");
        await expect(remove).toContainText('After removal the row reads “Not managed” — press “Manage this version” when you want the App to install it again.');
        await expectFocusOn(remove.getByRole('button', { name: 'Cancel' }), 'Cancel has focus');
        await screen(page, 'plugins-uninstall-dialog');
        await remove.getByRole('button', { name: 'Uninstall' }).click();
        await expect(remove).toBeHidden();
        await expect(maya).toContainText('Not managed');
        await expect(maya).toContainText('Auto-manage is off for this version and it is not installed.');
        await expect(maya.getByRole('button', { name: 'Manage this version' })).toBeVisible();
        assert.equal(existsSync(mayaFolder(machine, 2025)), false);
        await screen(page, 'plugins-uninstalled');
      });
    } finally {
      machine.remove();
    }
  });
  it("the first-run panel's Update opens the Plugins screen on that row; the row's menu and dialogs by keyboard", async () => {
    await farm.reset();
    await publishBundle(farm, bundles, 'maya', '1.3.0');
    await publishBundle(farm, bundles, 'blender', '1.3.0');
    const machine = makeMachine();
    installApp(machine, installs.maya(2025));
    installApp(machine, installs.blender('4.2.3'));
    try {
      await withClient(machine, async (page) => {
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');
        const panel = page.locator('.v2-firstrun');
        await expect(page.getByRole('heading', { name: 'Three steps to your first frame' })).toBeVisible();
        await expect(panel).toContainText('0 versions on this computer');
        await expect(panel).toContainText('Jobs you submit from Maya, Cinema 4D or Blender show up here');

        // Auto-update off, a scan, and Update all installs both.
        await openPlugins(page);
        await autoSwitch(page).click();
        assert.equal(await autoSwitch(page).isChecked(), false);
        // Ctrl+R scans in place of reloading the page.
        await page.evaluate(() => (window.vlxSamePage = true));
        await page.keyboard.press('Control+r');
        await expect(rowOf(page, 'maya@2025')).toContainText('Not installed');
        assert.equal(await page.evaluate(() => window.vlxSamePage), true, 'the page was not reloaded');
        await page.getByRole('button', { name: 'Update all (2)' }).click();
        await expect(rowOf(page, 'maya@2025').getByLabel('Up to date')).toBeVisible();
        await expect(rowOf(page, 'blender@4.2').getByLabel('Up to date')).toBeVisible();
        await expect(page.getByText('2 versions across 2 apps detected · 2 up to date')).toBeVisible();
        assert.equal(existsSync(join(blenderFolder(machine, '4.2'), 'scripts', 'vlx_blender.py')), true);

        await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'Render jobs' }).click();
        await page.waitForURL('**/jobs');
        await expect(panel).toContainText('2 versions on this computer');
        await expect(panel.locator('.v2-firstrun__apps li')).toHaveCount(2);
        assert.equal(await panel.locator('.v2-firstrun__apps').getByRole('button').count(), 0, 'nothing to do for up-to-date plugins');
      });

      // A newer release: the next start finds both out of date.
      await publishBundle(farm, bundles, 'maya', '1.4.0');
      await publishBundle(farm, bundles, 'blender', '1.4.0');
      await withClient(machine, async (page) => {
        await page.waitForURL('**/jobs');
        const panel = page.locator('.v2-firstrun');
        await expect(panel).toContainText('2 versions to check · 2 on this computer');
        const apps = panel.locator('.v2-firstrun__apps li');
        await expect(apps.nth(0)).toContainText('Blender 4.2');
        await expect(apps.nth(1)).toContainText('Maya 2025');
        await expect(apps.nth(1).getByRole('button', { name: 'Update' })).toBeVisible();
        await screen(page, 'plugins-first-run-updates');

        await apps.nth(1).getByRole('button', { name: 'Update' }).click();
        await page.waitForURL('**/dcc-setup?focus=maya%402025');
        // The focused row's item comes first, highlighted and explained; its row in the card is highlighted too.
        const items = page.locator('[data-plugins-item]');
        await expect(items).toHaveCount(2);
        assert.equal(await items.nth(0).getAttribute('data-plugins-item'), 'maya@2025');
        await expect(page.locator('.v2-plugins__item--focus[data-plugins-item="maya@2025"]')).toHaveCount(1);
        const maya = itemOf(page, 'maya@2025');
        await expect(maya).toContainText('v1.4.0 is out — this computer has v1.3.0.');
        await expect(maya).toContainText('If Maya is open, the new version waits until you close it.');
        await expect(itemOf(page, 'blender@4.2')).toContainText('v1.4.0 is out — this computer has v1.3.0.');
        assert.equal(await itemOf(page, 'blender@4.2').locator('.v2-plugins__why').count(), 0, 'only the focused item explains itself');
        await expect(page.locator('.v2-plugins__row--focus[data-plugins-row="maya@2025"]')).toHaveCount(1);
        await expect(rowOf(page, 'maya@2025')).toContainText('Update available v1.3.0 → v1.4.0');
        // A row with a wide state keeps its name readable: the state, verb and menu move under it instead.
        const nameWidths = await page.locator('.v2-plugins__row-name').evaluateAll((els) => els.map((el) => Math.round(el.getBoundingClientRect().width)));
        assert.ok(nameWidths.every((w) => w >= 180), `names squeezed: ${nameWidths}`);
        await screen(page, 'plugins-focus-maya');

        // By keyboard: the focused item's Update, then the row's menu and the uninstall dialog.
        const update = maya.getByRole('button', { name: 'Update' });
        await tabTo(page, update);
        await page.keyboard.press('Enter');
        await expect(rowOf(page, 'maya@2025').getByLabel('Up to date')).toBeVisible();
        await expect(rowOf(page, 'maya@2025')).toContainText('v1.4.0');
        await expect(items).toHaveCount(1);

        const menuButton = rowOf(page, 'maya@2025').getByRole('button', { name: 'More actions: Maya 2025' });
        await tabTo(page, menuButton);
        await page.keyboard.press('Enter');
        await expectFocusOn(page.getByRole('menuitem', { name: 'Reinstall' }), 'the menu opens on its first item');
        await page.keyboard.press('ArrowUp');
        await expectFocusOn(page.getByRole('menuitem', { name: 'Uninstall' }), 'Up wraps to the last item');
        await page.keyboard.press('Enter');
        const remove = page.getByRole('dialog', { name: 'Remove the Velmora plugin for Maya 2025?' });
        await expect(remove).toBeVisible();
        await expectFocusOn(remove.getByRole('button', { name: 'Cancel' }), 'Cancel has focus');
        await screen(page, 'plugins-uninstall-dialog-keyboard');
        await page.keyboard.press('Escape');
        await expect(remove).toBeHidden();
        await expectFocusOn(menuButton, 'Escape gives focus back to the menu button');
        assert.equal(existsSync(mayaFolder(machine, 2025)), true, 'Escape removed nothing');

        // Enter on Cancel closes the dialog the same way.
        await page.keyboard.press('ArrowUp');
        await expectFocusOn(page.getByRole('menuitem', { name: 'Uninstall' }), 'Up on the button opens the menu on its last item');
        await page.keyboard.press('Enter');
        await expect(remove).toBeVisible();
        await expectFocusOn(remove.getByRole('button', { name: 'Cancel' }), 'Cancel has focus');
        await page.keyboard.press('Enter');
        await expect(remove).toBeHidden();
        await expectFocusOn(menuButton, 'Cancel gives focus back to the menu button');
        await expect(rowOf(page, 'maya@2025').getByLabel('Up to date')).toBeVisible();
      });
    } finally {
      machine.remove();
    }
  });
  it('offline, the verbs that download are locked with the reason, while scans and managing still work', async () => {
    await farm.reset();
    await publishBundle(farm, bundles, 'maya', '1.4.0');
    await publishBundle(farm, bundles, 'blender', '1.4.0');
    const machine = makeMachine();
    installApp(machine, installs.maya(2025));
    installApp(machine, installs.maya(2020));
    installApp(machine, installs.blender('4.2.3'));
    const profile = { method: 'GET', path: '/api/v2/auth/profile', status: 0 };
    try {
      await withClient(machine, async (page) => {
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');
        await openPlugins(page);
        await autoSwitch(page).click();
        await scanNow(page);
        const maya = rowOf(page, 'maya@2025');
        const blender = rowOf(page, 'blender@4.2');
        await maya.getByRole('button', { name: 'Install' }).click();
        await expect(maya.getByLabel('Up to date')).toBeVisible();

        // The page's clock: the 30 s connectivity checks move only when the test says so. Three failed checks in a
        // row mean offline.
        await page.clock.install();
        await page.reload();
        await expect(blender.getByRole('button', { name: 'Install' })).toBeVisible();
        await farm.control('fail', { ...profile, count: 1000 });
        for (let i = 0; i < 3; i += 1) {
          const before = (await farm.control('calls'))['GET /api/v2/auth/profile'] ?? 0;
          await page.clock.fastForward(30_000);
          await eventually(async () => assert.ok(((await farm.control('calls'))['GET /api/v2/auth/profile'] ?? 0) > before));
        }
        await expect(page.locator('[data-notice="api-unreachable"]')).toBeVisible();

        const install = blender.getByRole('button', { name: /^Install/ });
        await expect(install).toContainText('Needs a connection');
        await expect(install).toBeDisabled();
        assert.equal(await install.getAttribute('title'), 'Needs a connection — it downloads the plugin from the release server');
        await page.getByRole('button', { name: 'Show 1…' }).click();
        const anyway = rowOf(page, 'maya@2020').getByRole('button', { name: 'Install anyway' });
        await expect(anyway).toBeDisabled();
        assert.equal(await anyway.getAttribute('title'), 'Needs a connection');
        await expect(page.getByRole('button', { name: 'How to submit' })).toBeDisabled();
        await screen(page, 'plugins-offline');

        await maya.getByRole('button', { name: 'More actions: Maya 2025' }).click();
        await expect(page.getByRole('menuitem', { name: /^Reinstall/ })).toBeDisabled();
        await expect(page.getByRole('menuitem', { name: /^Reinstall/ })).toContainText('Needs a connection');
        await expect(page.getByRole('menuitem', { name: /^Release notes/ })).toBeDisabled();
        assert.equal(await page.getByRole('menuitem', { name: "Don't manage this version" }).isEnabled(), true);
        await screen(page, 'plugins-offline-menu');

        // Managing is this computer's business: it works offline, and so does a scan.
        await page.getByRole('menuitem', { name: "Don't manage this version" }).click();
        await expect(maya).toContainText('Not managed');
        await expect(maya).toContainText('Auto-manage is off for this version.');
        const manage = maya.getByRole('button', { name: 'Manage this version' });
        assert.equal(await manage.isEnabled(), true);
        await manage.click();
        await expect(maya.getByLabel('Up to date')).toBeVisible();

        const scanning = page.getByRole('status').filter({ hasText: 'Scanning…' });
        assert.equal(await scanButton(page).isEnabled(), true);
        await scanButton(page).click();
        await expect(scanning).toBeVisible();
        await page.clock.runFor(1000);
        await expect(scanning).toBeHidden();

        // Back online, Install downloads again.
        await farm.control('fail', { ...profile, count: 0 });
        await page.clock.fastForward(30_000);
        await expect(page.locator('[data-notice="api-unreachable"]')).toBeHidden();
        await blender.getByRole('button', { name: 'Install', exact: true }).click();
        await expect(blender.getByLabel('Up to date')).toBeVisible();
        assert.equal(existsSync(join(blenderFolder(machine, '4.2'), 'scripts', 'vlx_blender.py')), true);
      });
    } finally {
      machine.remove();
    }
  });
  it('the legacy PLUGIN tab: inline confirmations, the install that waits for Maya to close and its notice', async () => {
    await farm.reset();
    await publishBundle(farm, bundles, 'maya', '1.4.0');
    await publishNothing(farm, 'blender');
    const machine = makeMachine();
    try {
      await withClient(machine, async (page) => {
        await legacySignIn(page, users.legacy, { remember: true });
        await page.waitForURL('**/spaces');
        await page.getByRole('link', { name: 'PLUGIN' }).click();
        await page.waitForURL('**/dcc-setup');
        await expect(page.getByRole('heading', { name: 'Plugins', level: 1 })).toBeVisible();
        await expect(page.getByText('No 3D apps detected yet')).toBeVisible();
        await expect(page.getByText('No apps found yet. Click Scan now, or use Add a folder… for a portable install.')).toBeVisible();
        await expect(page.locator('.legacy-plugins__footer')).toContainText('Not scanned yet');
        // The old standalone app never ran on this desktop: its notice stays away.
        assert.equal(await page.locator('[data-notice="legacy-app"]').count(), 0);
        await screen(page, 'legacy-plugins-empty');

        const auto = page.getByRole('switch', { name: 'Keep plugins up to date automatically' });
        assert.equal(await auto.isChecked(), true);
        await auto.click();
        assert.equal(await auto.isChecked(), false);

        installApp(machine, installs.maya(2025));
        installApp(machine, installs.maya(2020));
        installApp(machine, installs.blender('4.2.3'));
        // The shell's refresh key scans, as Scan now does.
        await page.keyboard.press('F5');
        await expect(page.locator('.legacy-plugins__summary')).toHaveText('3 versions across 2 apps detected · 0 up to date · 0 update available · 1 not installed (1 needs setup first)');
        await expect(page.locator('.legacy-plugins__footer')).toContainText('Last scanned just now');
        const mayaGroup = page.getByRole('region', { name: 'Maya' });
        const mayaRow = mayaGroup.locator('.legacy-plugins__row');
        await expect(mayaGroup).toContainText('Arnold, V-Ray and Redshift scenes');
        // Nothing is published for Blender: its Install says why it is off.
        const blenderInstall = page.getByRole('region', { name: 'Blender' }).getByRole('button', { name: 'Install' });
        await expect(blenderInstall).toBeDisabled();
        assert.equal(await blenderInstall.getAttribute('title'), 'No plugin published for this app yet');
        await expect(page.getByRole('button', { name: 'Update all (1)' })).toBeVisible();
        await screen(page, 'legacy-plugins-found');

        // An unsupported version: the install asks inline, and Skip leaves a note and nothing else.
        const unsupported = page.getByRole('region', { name: 'Not supported on the farm' });
        await expect(unsupported).toContainText('Not supported on the farm: Maya 2020 (farm accepts Maya 2022 – 2027)');
        await unsupported.getByRole('button', { name: 'Show 1…' }).click();
        await unsupported.getByRole('button', { name: 'Install anyway: Maya 2020' }).click();
        const ask = unsupported.getByRole('group', { name: 'Confirm install' });
        await expect(ask).toContainText("Maya 2020 isn't on the farm's supported list. Install the plugin anyway?");
        await screen(page, 'legacy-plugins-confirm-anyway');
        await ask.getByRole('button', { name: 'Skip' }).click();
        await expect(ask).toBeHidden();
        await expectFocusOn(unsupported.getByRole('button', { name: 'Install anyway: Maya 2020' }), 'Skip gives focus back to the install button');
        await expect(unsupported).toContainText('Skipped (not confirmed).');
        assert.equal(existsSync(mayaFolder(machine, 2020)), false);

        // Maya runs: the install is downloaded and waits for it to close.
        runProcess(machine, 4400, 'maya.bin');
        await mayaRow.getByRole('button', { name: 'Install' }).click();
        await expect(mayaRow).toContainText('Downloaded — close Maya; it finishes on its own next time Velmora starts, or click Finish now.');
        await expect(mayaRow.getByRole('button', { name: 'Finish now' })).toBeVisible();
        assert.equal(existsSync(join(mayaFolder(machine, 2025), 'scripts', 'vlx_maya.py')), false);
        await page.keyboard.press('F5');
        const waiting = page.locator('[data-notice="plugins-waiting"]');
        await expect(waiting).toContainText('1 plugin is waiting for a restart — close Maya; it finishes on its own next time Velmora starts, or click Finish now on the PLUGIN tab.');
        await screen(page, 'legacy-plugins-waiting');

        endProcess(machine, 4400);
        await mayaRow.getByRole('button', { name: 'Finish now' }).click();
        await expect(mayaRow).toContainText('Plugin 1.4.0');
        assert.equal(existsSync(join(mayaFolder(machine, 2025), 'scripts', 'vlx_maya.py')), true);
        const update = mayaRow.getByRole('button', { name: 'Update' });
        await expect(update).toBeDisabled();
        assert.equal(await update.getAttribute('title'), 'Already the latest version');
        // The scan's management run reports its end: the notice reads the list again.
        await expect(waiting).toBeHidden();

        // Uninstall by keyboard: the row's menu, the inline question, Cancel, then Uninstall.
        const more = mayaRow.getByRole('button', { name: 'More for Maya 2025' });
        await tabTo(page, more);
        await page.keyboard.press('Enter');
        await expectFocusOn(page.getByRole('menuitem', { name: 'Repair' }), 'the menu opens on its first item');
        await page.keyboard.press('ArrowDown');
        await expectFocusOn(page.getByRole('menuitem', { name: 'Uninstall' }), 'Down moves to Uninstall');
        await page.keyboard.press('Enter');
        const question = mayaRow.getByRole('group', { name: 'Confirm uninstall' });
        await expect(question).toContainText(
          "Remove the Velmora plugin for Maya 2025? Auto-manage will not reinstall it because the version is switched to Don't manage. Close Maya first. Jobs already submitted are not affected.",
        );
        await expectFocusOn(more, 'focus is back on the menu button');
        await screen(page, 'legacy-plugins-confirm-uninstall');
        const cancel = question.getByRole('button', { name: 'Cancel' });
        await tabTo(page, cancel);
        await page.keyboard.press('Enter');
        await expect(question).toBeHidden();
        await expectFocusOn(more, 'Cancel gives focus back to the menu button');
        assert.equal(existsSync(mayaFolder(machine, 2025)), true);

        await page.keyboard.press('Enter');
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('Enter');
        await tabTo(page, question.getByRole('button', { name: 'Uninstall' }));
        await page.keyboard.press('Enter');
        await expect(mayaRow).toContainText('Uninstalled — auto-manage is off for this version; use ··· → Manage this version to turn it back on.');
        await expectFocusOn(more, 'the answered question gives focus back to the menu button');
        assert.equal(existsSync(mayaFolder(machine, 2025)), false);
        await screen(page, 'legacy-plugins-uninstalled');
      });
    } finally {
      machine.remove();
    }
  });
});
