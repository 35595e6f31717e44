// The v2 settings screen against the real client: its seven tabs by mouse and by keyboard, the Preferences switches
// in the stored settings and the login autostart entry across a restart, notifications, the download folder with a
// scripted pick, the language and the theme, the support ticket on the clipboard, About and the Updates tab.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { expect } from '../lib/expect.js';
import { makeMachine, screen, startFarm, users } from '../lib/harness.js';
import { legacySignIn, withClient } from '../lib/session.js';
import { openWire } from '../lib/wire.js';

const TABS = [
  ['prefs', 'Preferences', 'Plugins in your 3D software'],
  ['notify', 'Notifications', 'Linux notifications'],
  ['downloads', 'Downloads', 'Folder and auto-download'],
  ['appearance', 'Language & appearance', 'Language'],
  ['update', 'Updates', 'App version'],
  ['support', 'Support', 'Contact support'],
  ['about', 'About', 'Where the App connects'],
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `probe` until it returns `want` (compared deeply). */
async function until(what, probe, want, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  let seen;
  for (;;) {
    seen = await probe();
    try {
      assert.deepEqual(seen, want);
      return;
    } catch {
      if (Date.now() > end) assert.fail(`${what}: want ${JSON.stringify(want)}, last seen ${JSON.stringify(seen)}`);
    }
    await sleep(100);
  }
}

const checked = (locator) => locator.evaluate((el) => el.checked);
const enabled = async (locator) => !(await locator.isDisabled());
const focusedId = (page) => page.evaluate(() => document.activeElement?.id ?? '');
const autostartEntry = (machine) => join(machine.dirs.config, 'autostart', 'com.velmorafarm.desktop.desktop');
const settingsOf = async (wire) => (await wire.call('app_settings_get')).value;

/** Signs the v2 account in and opens the settings from the status bar's "prefs". */
async function openSettings(page) {
  await legacySignIn(page, users.v2, { remember: true });
  await page.waitForURL('**/jobs');
  await page.getByRole('contentinfo').getByRole('button', { name: 'prefs' }).click();
  await page.waitForURL((url) => url.pathname === '/settings' && url.search === '');
  await expect(page.getByRole('heading', { name: 'Settings', level: 1 })).toBeVisible();
}

const tabButton = (page, label) => page.getByRole('tablist', { name: 'Settings groups' }).getByRole('tab', { name: label, exact: true });
const panel = (page) => page.getByRole('tabpanel');

async function selectTab(page, label) {
  await tabButton(page, label).click();
  await until(`the ${label} tab is selected`, () => tabButton(page, label).getAttribute('aria-selected'), 'true');
}

describe('settings screen', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  it('opens from the status bar; every tab by mouse and by keyboard, kept in the address without new history', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      await withClient(machine, async (page, client) => {
        await openSettings(page);
        assert.equal(await tabButton(page, 'Preferences').getAttribute('aria-selected'), 'true');

        for (const [id, label, heading] of TABS) {
          await selectTab(page, label);
          assert.equal(new URL(page.url()).search, id === 'prefs' ? '' : `?tab=${id}`);
          await expect(panel(page).getByRole('heading', { name: heading, exact: true })).toBeVisible();
          assert.equal(await panel(page).getAttribute('aria-labelledby'), `settings-tab-${id}`);
          // Linux is named as Linux, and nothing of Windows shows.
          assert.doesNotMatch(await panel(page).innerText(), /Windows|taskbar/);
        }
        // Tabs replace their history entry: one step back leaves the settings.
        await page.goBack();
        await page.waitForURL('**/jobs');

        await page.getByRole('contentinfo').getByRole('button', { name: 'prefs' }).click();
        await page.waitForURL('**/settings');
        // The keyboard: the selected tab holds the focus; arrows, Home and End move and select.
        await tabButton(page, 'Preferences').focus();
        await page.keyboard.press('ArrowRight');
        await page.waitForURL('**/settings?tab=notify');
        assert.equal(await focusedId(page), 'settings-tab-notify');
        await page.keyboard.press('End');
        await page.waitForURL('**/settings?tab=about');
        assert.equal(await focusedId(page), 'settings-tab-about');
        await page.keyboard.press('ArrowRight');
        await page.waitForURL((url) => url.pathname === '/settings' && url.search === '');
        assert.equal(await focusedId(page), 'settings-tab-prefs');
        await page.keyboard.press('ArrowLeft');
        await page.waitForURL('**/settings?tab=about');
        await page.keyboard.press('Home');
        await page.waitForURL((url) => url.pathname === '/settings' && url.search === '');
        // Tab leaves the tab bar for the pane: its first switch, once the settings are read.
        const autoManage = page.getByRole('switch', { name: 'Keep the Velmora plugins installed and up to date automatically' });
        await until('the switch is enabled', () => enabled(autoManage), true);
        await page.keyboard.press('Tab');
        assert.equal(await focusedId(page), 'settings-auto-manage');

        // Narrower than 1180 pixels: one column, and the tab bar without its icons.
        await page.setViewportSize({ width: 1000, height: 700 });
        await until('the tab icons are hidden', () => page.locator('.v2-settings__tab-icon').first().isVisible(), false);
        const columns = await panel(page).locator('.v2-settings__column').evaluateAll((els) => els.map((el) => Math.round(el.getBoundingClientRect().left)));
        assert.equal(new Set(columns).size, 1, `one column: ${columns}`);
        await screen(page, 'settings-narrow');
        await page.setViewportSize({ width: 1280, height: 820 });

        // An address naming no tab shows Preferences.
        await page.goto(`${client.origin}/settings?tab=nowhere`);
        await until('Preferences is selected', () => tabButton(page, 'Preferences').getAttribute('aria-selected'), 'true');
        await expect(panel(page).getByRole('heading', { name: 'Plugins in your 3D software' })).toBeVisible();
      });
    } finally {
      machine.remove();
    }
  });

  it('Preferences switches change the stored settings and the autostart entry, and survive a restart', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        try {
          await openSettings(page);
          const autoManage = page.getByRole('switch', { name: 'Keep the Velmora plugins installed and up to date automatically' });
          const share = page.getByRole('switch', { name: 'Share plugin status with Velmora support' });
          const login = page.getByRole('switch', { name: 'Start at login' });
          await until('the switches are read', async () => [await enabled(autoManage), await enabled(share), await enabled(login)], [true, true, true]);
          // The first run registered start at login; the switches show what is stored.
          assert.equal(existsSync(autostartEntry(machine)), true);
          assert.deepEqual([await checked(autoManage), await checked(share), await checked(login)], [true, true, true]);
          // Linux: the "other" texts, with no close-window switch and nothing of macOS.
          await expect(panel(page).getByText('Starts hidden in the system tray when you log in', { exact: false })).toBeVisible();
          await expect(panel(page).getByRole('heading', { name: 'Startup and the system tray' })).toBeVisible();
          assert.equal(await page.getByRole('switch', { name: /Closing the window/ }).count(), 0);
          assert.doesNotMatch(await panel(page).innerText(), /macOS|menu bar/);
          await expect(panel(page).getByRole('button', { name: 'Open Plugins' })).toBeVisible();
          await screen(page, 'settings-prefs');

          await share.click();
          await until('sharing is stored off', async () => (await settingsOf(wire)).sharePluginStatus, false);
          await until('the switch shows it', () => checked(share), false);
          await autoManage.click();
          await until('automatic management is stored off', async () => (await settingsOf(wire)).autoManagePlugins, false);
          await until('the switch shows it', () => checked(autoManage), false);
          await login.click();
          await until('the autostart entry is removed', () => existsSync(autostartEntry(machine)), false);
          await until('the switch shows it', () => checked(login), false);
          assert.deepEqual(await wire.call('autostart_get'), { ok: true, value: false });
          await until('the switches are free again', () => enabled(login), true);
          await screen(page, 'settings-prefs-off');
        } finally {
          wire.close();
        }
      });

      // The next start reopens the settings (the last screen) and shows what was stored.
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        try {
          await page.waitForURL('**/settings');
          const autoManage = page.getByRole('switch', { name: 'Keep the Velmora plugins installed and up to date automatically' });
          const share = page.getByRole('switch', { name: 'Share plugin status with Velmora support' });
          const login = page.getByRole('switch', { name: 'Start at login' });
          await until('the switches are read', async () => [await enabled(autoManage), await enabled(share), await enabled(login)], [true, true, true]);
          assert.deepEqual([await checked(autoManage), await checked(share), await checked(login)], [false, false, false]);
          assert.equal(existsSync(autostartEntry(machine)), false);

          // By keyboard: Space on the focused switch.
          await login.focus();
          await page.keyboard.press('Space');
          await until('the autostart entry is written', () => existsSync(autostartEntry(machine)), true);
          assert.match(readFileSync(autostartEntry(machine), 'utf8'), /^Exec=.*"--hidden"$/m);
          await until('the switch shows it', () => checked(login), true);
          await share.click();
          await until('sharing is stored on', async () => (await settingsOf(wire)).sharePluginStatus, true);
          await until('the switch shows it', () => checked(share), true);

          // A change the system refuses is read back: with a file where the autostart folder belongs, neither the
          // change nor the read works, and the switch shows off and stays disabled while the state is unknown.
          const dir = join(machine.dirs.config, 'autostart');
          rmSync(dir, { recursive: true, force: true });
          writeFileSync(dir, 'not a folder');
          await login.click();
          await until('the switch shows the unknown state', async () => [await checked(login), await login.isDisabled()], [false, true]);
          assert.equal((await wire.call('autostart_get')).ok, false);
          assert.equal(await enabled(share), true);
        } finally {
          wire.close();
        }
      });
    } finally {
      machine.remove();
    }
  });

  it('notifications switch on through the permission question and store the kinds ticked', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        try {
          await openSettings(page);
          await selectTab(page, 'Notifications');
          const on = page.getByRole('switch', { name: 'Notify me with Linux notifications' });
          await until('the preferences are read', () => enabled(on), true);
          assert.equal(await checked(on), false);
          const failed = page.getByRole('checkbox', { name: 'A job failed' });
          const finished = page.getByRole('checkbox', { name: 'A job finished' });
          assert.equal(await failed.isDisabled(), true);
          await expect(panel(page).getByText('Tell me when · switch on above to choose')).toBeVisible();
          await expect(panel(page).getByText('The desktop hides them while do-not-disturb is on.')).toBeVisible();
          await screen(page, 'settings-notify-off');

          // Keyboard: Space asks the permission (the e2e build answers "granted") and stores enabled and asked.
          await on.focus();
          await page.keyboard.press('Space');
          await until('notifications are stored on', async () => (await wire.call('notify_prefs_get')).value, { enabled: true, asked: true, kinds: ['failed', 'completed', 'quoba'] });
          await until('the switch shows it', () => checked(on), true);
          await until('the boxes are free', () => enabled(failed), true);
          assert.deepEqual([await checked(failed), await checked(finished)], [true, true]);

          await failed.click();
          await until('failed is dropped', async () => (await wire.call('notify_prefs_get')).value.kinds, ['completed', 'quoba']);
          await until('the boxes are free', () => enabled(failed), true);
          await failed.click();
          // The page sends it at the end of the list; the back end keeps the kinds in its own order.
          await until('failed comes back', async () => (await wire.call('notify_prefs_get')).value.kinds.sort(), ['completed', 'failed', 'quoba']);
          await until('the box shows it', () => checked(failed), true);
          await screen(page, 'settings-notify-on');

          await on.click();
          await until('notifications are stored off', async () => (await wire.call('notify_prefs_get')).value.enabled, false);
          await until('the boxes are disabled', () => failed.isDisabled(), true);
        } finally {
          wire.close();
        }
      });
    } finally {
      machine.remove();
    }
  });

  it('Downloads changes the folder with a scripted pick, and stores the switch and the mode', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      const folder = join(machine.home, 'Renders', 'Velmora output');
      mkdirSync(folder, { recursive: true });
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        const config = async () => (await wire.call('auto_download_config_get')).value;
        try {
          await openSettings(page);
          await selectTab(page, 'Downloads');
          const auto = panel(page).getByRole('switch', { name: 'Auto-download: every job from this computer' });
          await until('the configuration is read', () => enabled(auto), true);
          const before = await config();
          assert.equal(await checked(auto), before.enabled);

          await wire.test('pick', { paths: [folder] });
          await panel(page).getByRole('button', { name: 'Change folder' }).click();
          await until('the picked folder is stored', async () => (await config()).destFolder, folder);
          // The end of the path is always shown whole.
          await until('the end of the path', () => panel(page).locator('.v2-path__tail').textContent(), '/Renders/Velmora output');
          assert.equal(await panel(page).locator('.v2-path').getAttribute('title'), folder);
          await panel(page).getByRole('button', { name: 'Open the download folder' }).click();
          await until('the folder is shown in the file browser', async () => (await wire.test('desktop')).opened.some((uri) => uri.includes('Velmora%20output') || uri.includes('Velmora output')), true);

          await auto.click();
          await until('auto-download is stored', async () => (await config()).enabled, !before.enabled);
          await until('the switch shows it', () => checked(auto), !before.enabled);

          const ticked = panel(page).getByRole('radio', { name: 'Only jobs I switch “Auto-download” on for' });
          const all = panel(page).getByRole('radio', { name: 'Every job submitted from this computer' });
          await ticked.click();
          await until('the mode is stored', async () => (await config()).mode, 'ticked');
          await until('the radio shows it', () => checked(ticked), true);
          // Keyboard: the arrow moves to the other mode and chooses it.
          await page.keyboard.press('ArrowUp');
          await until('the mode is stored', async () => (await config()).mode, 'all_from_this_machine');
          await until('the radio shows it', () => checked(all), true);
          await expect(panel(page).getByText('<job id>_<scene name>')).toBeVisible();
          await screen(page, 'settings-downloads');

          // The jobs screen's strip is the same one, with the same folder.
          await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'Render jobs' }).click();
          await page.waitForURL('**/jobs');
          const chip = page.getByRole('button', { name: /Download location: Velmora output/ });
          // The strip opens by itself while the list is empty: one click makes its state the user's, and a second
          // opens it when that one closed it.
          await chip.click();
          await until(
            'the strip is open',
            async () => {
              if ((await chip.getAttribute('aria-expanded')) !== 'true') await chip.click();
              return chip.getAttribute('aria-expanded');
            },
            'true',
          );
          await until('the end of the path', () => page.locator('.v2-jobs__strip .v2-path__tail').textContent(), '/Renders/Velmora output');
        } finally {
          wire.close();
        }
      });
    } finally {
      machine.remove();
    }
  });

  it('a language from the list switches the interface and the first entry sends none; the theme applies at once', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        try {
          await openSettings(page);
          await selectTab(page, 'Language & appearance');
          // The list by its place: its label changes language with the interface.
          const list = page.locator('#settings-language');
          assert.equal(await page.getByLabel('App language').getAttribute('id'), 'settings-language');
          await until('the language answer is in', () => enabled(list), true);
          const options = await list.locator('option').allInnerTexts();
          assert.equal(options.length, 11);
          assert.match(options[0], /^Same as this computer \(Linux · .+\)$/);
          assert.deepEqual(options.slice(1), ['English', 'Tiếng Việt', '日本語', 'Deutsch', 'Español', 'Français', 'Português', 'Italiano', '한국어', 'Türkçe']);
          assert.equal(await list.inputValue(), '');
          await screen(page, 'settings-appearance');

          await list.selectOption({ label: 'Deutsch' });
          await until('the interface is German', () => page.evaluate(() => document.documentElement.lang), 'de-DE');
          await until('the choice is stored', async () => (await wire.call('ui_locale_get')).value.chosen, 'de-DE');
          assert.equal(await list.inputValue(), 'de-DE');
          await list.selectOption({ index: 0 });
          await until('no choice is stored', async () => (await wire.call('ui_locale_get')).value.chosen, null);
          const { effective } = (await wire.call('ui_locale_get')).value;
          await until('the interface follows the computer', () => page.evaluate(() => document.documentElement.lang), effective === 'vn' ? 'vi' : effective);

          const dark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
          assert.equal(await dark(), true);
          await panel(page).getByText('Light', { exact: true }).click();
          await until('the page is light', dark, false);
          await until('the theme is stored', async () => (await settingsOf(wire)).uiTheme, 'light');
          await screen(page, 'settings-appearance-light');
          // Keyboard: the theme cards are one radio group.
          await page.keyboard.press('ArrowRight');
          await until('the theme is stored', async () => (await settingsOf(wire)).uiTheme, 'system');
          await until('the system (light here) applies', dark, false);
          await page.keyboard.press('ArrowLeft');
          await until('the theme is stored', async () => (await settingsOf(wire)).uiTheme, 'light');
          await page.keyboard.press('ArrowLeft');
          await until('the page is dark', dark, true);
          await until('the theme is stored', async () => (await settingsOf(wire)).uiTheme, 'dark');
        } finally {
          wire.close();
        }
      });
    } finally {
      machine.remove();
    }
  });

  it('Support copies the four ticket lines, its Preferences link focuses that tab; About names the system', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        try {
          await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: client.origin });
          await openSettings(page);
          await selectTab(page, 'Support');
          const logDir = (await wire.call('log_dir_get')).value;
          const version = (await wire.call('app.version')).value;
          await until('the log folder is shown', () => panel(page).locator('.v2-path').textContent(), logDir);
          await expect(panel(page).getByText('Sharing plugin status with support: on')).toBeVisible();
          const lines = [`Velmora v${version} · Linux`, 'Account: artist', 'Plugins to check: —', `Log folder: ${logDir}`];
          await expect(panel(page).locator('pre')).toHaveText(lines.join('\n'));
          await panel(page).getByRole('button', { name: 'Copy' }).click();
          await expect(panel(page).getByRole('button', { name: 'Copied' })).toBeVisible();
          await expect(panel(page).getByRole('status')).toHaveText('Copied the ticket details');
          assert.equal(await page.evaluate(() => navigator.clipboard.readText()), lines.join('\n'));
          await screen(page, 'settings-support');

          // Web pages open in the browser, through the back end.
          await panel(page).getByRole('button', { name: 'Create ticket' }).click();
          await until('the ticket page is opened', async () => (await wire.test('desktop')).opened.includes('https://velmorafarm.com/account/support-tickets'), true);
          assert.equal(await panel(page).getByRole('button', { name: 'Create ticket' }).getAttribute('title'), 'Opens in the browser: velmorafarm.com/account/support-tickets');

          await panel(page).getByRole('button', { name: 'Preferences', exact: true }).click();
          await page.waitForURL((url) => url.pathname === '/settings' && url.search === '');
          await until('focus is on the Preferences tab', () => focusedId(page), 'settings-tab-prefs');

          await selectTab(page, 'About');
          await expect(panel(page).getByText(`Desktop client v${version}`)).toBeVisible();
          const facts = await panel(page).locator('dl').innerText();
          assert.match(facts, /Operating system\s+Linux/);
          assert.match(facts, /Account\s+artist/);
          assert.match(facts, /App ID\s+com\.velmorafarm\.desktop/);
          assert.equal(await panel(page).getByRole('button', { name: 'velmorafarm.com' }).getAttribute('title'), 'Opens in the browser: velmorafarm.com');
          assert.equal(await page.getByRole('button', { name: 'Account details' }).getAttribute('title'), 'Name, password and language of the account — on the web — Opens in the browser: velmorafarm.com/account/settings');
          await screen(page, 'settings-about');
        } finally {
          wire.close();
        }
      });
    } finally {
      machine.remove();
    }
  });

  it('Updates shows no offer, checks again on request, then shows the offered version with the dot on its tab', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      const artefact = join(machine.home, 'vlx-desktop-9.0.0');
      writeFileSync(artefact, 'not installed by this test');
      await farm.control('updates', { version: null });
      await withClient(machine, async (page) => {
        await openSettings(page);
        await selectTab(page, 'Updates');
        await expect(panel(page).getByText('No update offered to this computer yet')).toBeVisible();
        await expect(panel(page).getByText('and on Refresh (Ctrl+R).', { exact: false })).toBeVisible();
        await screen(page, 'settings-update-none');

        const asked = (await farm.control('updates/requests')).length;
        await farm.control('updates', { version: '9.0.0', notes: 'Faster uploads', file: artefact, signature: 'unused' });
        // Keyboard: Tab from the tab bar reaches the check button; Enter checks.
        const check = panel(page).getByRole('button', { name: 'Check for updates' });
        await check.focus();
        await page.keyboard.press('Enter');
        await expect(panel(page).getByText('9.0.0', { exact: true })).toBeVisible();
        assert.ok((await farm.control('updates/requests')).length > asked);
        await expect(panel(page).getByRole('button', { name: 'Update now' })).toBeVisible();
        await expect(panel(page).getByText('Once installed, the App says:', { exact: false })).toBeVisible();
        await expect(tabButton(page, 'Updates · update available')).toBeVisible();
        // While the tab shows the offer, the chrome's notice stands aside; on another tab it is back.
        assert.equal(await page.locator('[data-notice="app-update"]').count(), 0);
        await screen(page, 'settings-update-available');
        await selectTab(page, 'About');
        await expect(page.locator('[data-notice="app-update"]')).toBeVisible();
        await expect(tabButton(page, 'Updates · update available')).toBeVisible();
      });
    } finally {
      machine.remove();
    }
  });

  it('offline, the web links and the update check are inert and say why', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      await withClient(machine, async (page, client) => {
        const wire = openWire(client);
        try {
          // The page's clock: the 30 s connectivity checks move only when the test says so.
          await page.clock.install();
          await page.reload();
          await openSettings(page);
          await selectTab(page, 'Updates');
          await expect(panel(page).getByRole('button', { name: 'Check for updates' })).toBeVisible();
          await farm.control('fail', { method: 'GET', path: '/api/v2/auth/profile', status: 0, count: 1000 });
          for (let i = 0; i < 3; i += 1) {
            const before = (await farm.control('calls'))['GET /api/v2/auth/profile'] ?? 0;
            await page.clock.fastForward(30_000);
            await until('the check reached the service', async () => ((await farm.control('calls'))['GET /api/v2/auth/profile'] ?? 0) > before, true);
          }
          await expect(page.locator('[data-notice="api-unreachable"]')).toBeVisible();

          const check = panel(page).getByRole('button', { name: 'Check for updates' });
          await until('the check is inert', () => check.getAttribute('aria-disabled'), 'true');
          assert.equal(await check.getAttribute('title'), 'Needs a connection — checking for an update needs the connection');
          const asked = (await farm.control('updates/requests')).length;
          // Inert, not disabled: the click lands and is swallowed.
          await check.click({ force: true });
          const account = page.getByRole('button', { name: 'Account details' });
          assert.equal(await account.getAttribute('title'), 'Needs a connection — a web page cannot load offline');
          await account.click({ force: true });
          await screen(page, 'settings-offline');
          await selectTab(page, 'About');
          await panel(page).getByRole('button', { name: 'velmorafarm.com' }).click({ force: true });
          // Everything on this computer still works.
          await selectTab(page, 'Preferences');
          const share = page.getByRole('switch', { name: 'Share plugin status with Velmora support' });
          await until('the switch is read', () => enabled(share), true);
          await share.click();
          await until('sharing is stored off', async () => (await settingsOf(wire)).sharePluginStatus, false);
          assert.equal((await farm.control('updates/requests')).length, asked);
          assert.deepEqual((await wire.test('desktop')).opened, []);
          await farm.control('fail', { method: 'GET', path: '/api/v2/auth/profile', status: 0, count: 0 });
        } finally {
          wire.close();
        }
      });
    } finally {
      machine.remove();
    }
  });
});
