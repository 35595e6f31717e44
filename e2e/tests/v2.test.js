// The v2 flag switches the interface; the v2 chrome, a remembered sign-in and the last screen across a restart;
// sign-out; the v2 sign-in screen's answers and the reasons of a forced sign-out.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { expect } from '../lib/expect.js';
import { makeMachine, screen, startFarm, users } from '../lib/harness.js';
import { legacySignIn, treeOf, v2SignIn, withClient } from '../lib/session.js';

describe('v2 interface', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  it('a v2 account switches the interface, stays signed in across a restart and reopens its last screen', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      await withClient(machine, async (page) => {
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');
        assert.equal(await treeOf(page), 'v2');
        const nav = page.getByRole('navigation', { name: 'Main navigation' });
        await expect(nav.getByRole('link', { name: 'Render jobs' })).toBeVisible();
        assert.equal(await nav.getByRole('link', { name: 'Render jobs' }).getAttribute('aria-current'), 'page');
        await expect(page.getByRole('button', { name: /Account menu: artist/ })).toBeVisible();
        await expect(page.getByRole('contentinfo')).toContainText('prefs');
        await screen(page, 'v2-chrome-jobs');

        await nav.getByRole('link', { name: 'VLX Spaces' }).click();
        await page.waitForURL('**/spaces');
        await page.getByRole('button', { name: /Account menu/ }).click();
        await expect(page.getByRole('menuitem', { name: 'Log out' })).toBeVisible();
        await screen(page, 'v2-chrome-account-menu');
      });

      // Remembered: the next start opens the v2 interface on the screen left last, with no sign-in.
      await withClient(machine, async (page) => {
        await page.waitForURL('**/spaces');
        assert.equal(await treeOf(page), 'v2');
        await expect(page.getByRole('button', { name: /Account menu: artist/ })).toBeVisible();
      });

      await withClient(
        machine,
        async (page) => {
          await page.waitForURL('**/spaces');
          await expect(page.getByRole('button', { name: 'Expand navigation' })).toBeVisible();
          // The rail scrolls up and down only, also in a window too short for its items (its vertical scroll bar
          // then takes room from the items).
          await page.setViewportSize({ width: 1000, height: 360 });
          const rail = await page.locator('.v2-sidebar--rail').evaluate((el) => {
            const style = getComputedStyle(el);
            const borders = parseFloat(style.borderTopWidth) + parseFloat(style.borderBottomWidth);
            return { bar: el.offsetHeight - borders - el.clientHeight, wide: el.scrollWidth > el.clientWidth, overflowX: style.overflowX };
          });
          assert.equal(rail.bar, 0, `a horizontal scroll bar under the rail: ${JSON.stringify(rail)}`);
          await page.setViewportSize({ width: 1000, height: 700 });
          await screen(page, 'v2-chrome-narrow-rail');
          await page.getByRole('button', { name: 'Expand navigation' }).click();
          await page.getByRole('link', { name: 'Transfers' }).click();
          await page.waitForURL('**/transfers');
          await expect(page.getByRole('button', { name: 'Expand navigation' })).toBeVisible();

          await page.getByRole('button', { name: /Account menu/ }).click();
          await page.getByRole('menuitem', { name: 'Log out' }).click();
          await page.waitForURL('**/login');
          await expect(page.getByRole('button', { name: 'Sign in with your browser' })).toBeVisible();
        },
        { viewport: { width: 1000, height: 700 } },
      );
    } finally {
      machine.remove();
    }
  });

  it('the v2 sign-in screen explains a wrong password, a lock-out and why the user was signed out', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      // A v2 account signs in and out once, so the next start shows the v2 sign-in screen.
      await withClient(machine, async (page) => {
        await legacySignIn(page, users.v2, { remember: false });
        await page.waitForURL('**/jobs');
        await page.getByRole('button', { name: /Account menu/ }).click();
        await page.getByRole('menuitem', { name: 'Log out' }).click();
        await page.waitForURL('**/login');
      });
      await withClient(machine, async (page, client) => {
        await expect(page.getByRole('heading', { name: 'Sign in to Velmora' })).toBeVisible();
        assert.equal(await treeOf(page), 'v2');
        await screen(page, 'v2-login-door');

        await page.getByRole('button', { name: 'Sign in with a password' }).click();
        await page.getByLabel('Email or username').fill('   ');
        await page.getByRole('button', { name: 'Sign in', exact: true }).click();
        await expect(page.getByText('Enter your email or username.')).toBeVisible();

        await v2SignIn(page, { email: users.v2.email, password: 'wrong' });
        await expect(page.getByRole('alert')).toContainText('Incorrect username or password.');
        assert.equal(await page.getByLabel('Password', { exact: true }).inputValue(), '');
        await screen(page, 'v2-login-invalid');

        await v2SignIn(page, users.locked);
        await expect(page.getByRole('alert')).toContainText('Account temporarily locked after too many attempts.');
        const locked = page.getByRole('button', { name: /^Try again at .+ \(locked for 2 minutes\)$/ });
        await expect(locked).toBeDisabled();
        await screen(page, 'v2-login-locked');

        for (const [reason, text] of [
          ['force', 'The server signed this computer out'],
          ['expired', 'Your session on this computer has expired'],
        ]) {
          await page.goto(`${client.origin}/login?reason=${reason}`);
          await expect(page.getByText(text)).toBeVisible();
          await expect(page.getByText('Sign in again to carry on.')).toBeVisible();
          await expect(page.getByLabel('Email or username')).toBeVisible();
          await screen(page, `v2-login-reason-${reason}`);
        }

        await v2SignIn(page, users.v2);
        await page.waitForURL('**/jobs');
        await expect(page.getByRole('button', { name: /Account menu: artist/ })).toBeVisible();
      });
    } finally {
      machine.remove();
    }
  });

  it('opening VLX Spaces while the service does not answer says so and keeps the sign-in', async () => {
    await farm.reset();
    const machine = makeMachine();
    const profile = { method: 'GET', path: '/api/v2/auth/profile', status: 0 };
    try {
      await withClient(machine, async (page) => {
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');
        await farm.control('fail', { ...profile, count: 1000 });
        await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'VLX Spaces' }).click();
        await expect(page.getByText("Couldn't load this folder")).toBeVisible();
        await expect(page.getByText('The App couldn\'t reach VLX Spaces. Check your connection and try again — your files are still in VLX Spaces.')).toBeVisible();
        assert.equal(new URL(page.url()).pathname, '/spaces');
        await screen(page, 'v2-spaces-outage');

        await farm.control('fail', { ...profile, count: 0 });
        await page.getByRole('button', { name: 'Try again' }).click();
        await expect(page.getByText("Couldn't load this folder")).toBeHidden();
        await expect(page.getByRole('heading', { name: 'VLX Spaces', level: 1 })).toBeVisible();
        assert.equal(new URL(page.url()).pathname, '/spaces');
      });
    } finally {
      machine.remove();
    }
  });

  it('shows the offline view while the service cannot be reached, and signs in by itself once it can', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      await withClient(machine, async (page) => {
        await legacySignIn(page, users.v2, { remember: true });
        await page.waitForURL('**/jobs');
      });
      // The service stops answering: the remembered session stays, and the screen says so.
      await farm.control('fail', { method: 'GET', path: '/api/v2/auth/profile', status: 0, count: 1000 });
      await withClient(machine, async (page) => {
        await page.waitForURL('**/login');
        await expect(page.getByRole('heading', { name: "Can't reach Velmora" })).toBeVisible();
        await expect(page.getByText('Offline since')).toBeVisible();
        await page.getByRole('button', { name: 'Use another account' }).click();
        await expect(page.getByRole('form', { name: 'Sign in with another account' })).toBeVisible();
        await screen(page, 'v2-login-offline');

        await farm.control('fail', { method: 'GET', path: '/api/v2/auth/profile', status: 0, count: 0 });
        await page.getByRole('button', { name: 'Try again' }).click();
        await page.waitForURL('**/jobs');
      });
    } finally {
      machine.remove();
    }
  });
});
