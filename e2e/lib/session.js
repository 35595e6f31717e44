// One run of the client on a machine with a browser on its page; fails the test on a console error or a policy
// violation seen while it ran.
import assert from 'node:assert/strict';

import { openBrowser, startClient, VIEWPORT } from './harness.js';

export async function withClient(machine, body, { viewport = VIEWPORT } = {}) {
  const client = await startClient(machine);
  let browser;
  try {
    try {
      browser = await openBrowser(client.url, viewport);
    } catch (error) {
      // A page that cannot be reached: the client's own account of its start says why.
      error.message += `\nthe client's standard error:\n${client.stderr()}`;
      throw error;
    }
    await body(browser.page, client);
    assert.deepEqual(browser.problems, [], 'the page reported problems');
  } finally {
    await browser?.close();
    await client.stop();
  }
}

/** Signs in on the legacy screen. */
export async function legacySignIn(page, user, { remember = true } = {}) {
  await page.getByLabel('Email').fill(user.email);
  await page.getByLabel('Password', { exact: true }).fill(user.password);
  const box = page.getByLabel('Remember me');
  if ((await box.isChecked()) !== remember) await box.click();
  await page.getByRole('button', { name: 'Sign in' }).click();
}

/** Signs in with the v2 password form (unfolding it from the door view when needed). */
export async function v2SignIn(page, user, { remember = true } = {}) {
  if (!(await page.getByLabel('Email or username').isVisible())) {
    await page.getByRole('button', { name: 'Sign in with a password' }).click();
  }
  await page.getByLabel('Email or username').fill(user.email);
  await page.getByLabel('Password', { exact: true }).fill(user.password);
  const box = page.getByLabel('Remember me');
  if ((await box.isChecked()) !== remember) await box.click();
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
}

/** Signs in on the legacy screen as `user` (a v2 account) and opens the storage space screen from the navigation. */
export async function openSpaces(page, user) {
  await legacySignIn(page, user, { remember: true });
  await page.waitForURL('**/jobs');
  await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'VLX Spaces' }).click();
  await page.waitForURL('**/spaces');
}

export const treeOf = (page) => page.evaluate(() => document.documentElement.getAttribute('data-ui') ?? 'legacy');

/** Moves the page's router as the browser's back and forward buttons would. */
export const go = (page, path) =>
  page.evaluate((to) => {
    history.pushState(null, '', to);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, path);
