// The first start, the legacy sign-in screen's answers and the legacy chrome.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { expect } from '../lib/expect.js';
import { makeMachine, screen, startFarm, users } from '../lib/harness.js';
import { legacySignIn, treeOf, withClient } from '../lib/session.js';

describe('legacy interface', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  it('first start shows sign-in; a wrong password and a lock-out are explained', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      await withClient(machine, async (page) => {
        await expect(page.getByRole('heading', { name: 'Welcome,' })).toBeVisible();
        assert.equal(new URL(page.url()).pathname, '/login');
        assert.equal(await treeOf(page), 'legacy');
        await screen(page, 'legacy-login');

        await legacySignIn(page, { email: users.v2.email, password: 'not-the-password' });
        await expect(page.getByRole('alert')).toHaveText('Incorrect username or password.');
        await screen(page, 'legacy-login-invalid');

        await legacySignIn(page, users.locked);
        await expect(page.getByRole('alert')).toHaveText('Account temporarily locked after too many attempts. Please wait and try again.');
        const wait = page.getByRole('button', { name: /^Try again in \d+s$/ });
        await expect(wait).toBeDisabled();
        await screen(page, 'legacy-login-locked');
      });
    } finally {
      machine.remove();
    }
  });

  it('a session-only sign-in opens the legacy chrome and does not outlive the client; sign-out returns', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      await withClient(machine, async (page) => {
        await legacySignIn(page, users.legacy, { remember: false });
        await page.waitForURL('**/spaces');
        assert.equal(await treeOf(page), 'legacy');
        await expect(page.getByRole('button', { name: /classic/ })).toBeVisible();
        await screen(page, 'legacy-chrome');

        await page.getByRole('link', { name: 'Preferences' }).click();
        await expect(page.getByRole('heading', { name: 'Preferences' })).toBeVisible();
        await screen(page, 'legacy-preferences');
      });
      await withClient(machine, async (page) => {
        await expect(page.getByRole('heading', { name: 'Welcome,' })).toBeVisible();
        await legacySignIn(page, users.legacy, { remember: false });
        await page.waitForURL('**/spaces');
        await page.getByRole('button', { name: /classic/ }).click();
        await page.getByRole('menuitem', { name: 'Log out' }).click();
        await page.waitForURL('**/login');
        await expect(page.getByRole('heading', { name: 'Welcome,' })).toBeVisible();
      });
    } finally {
      machine.remove();
    }
  });
});
