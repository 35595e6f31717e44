// Both frames as a keyboard user meets them: the skip link first, account menus that move with the arrow keys and
// close as desktop menus do, the legacy About panel as a modal, the way back from the legacy not-found page; and the
// v2 bars' heights and the door view's leading button.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { eventually, expect, expectFocusOn } from '../lib/expect.js';
import { makeMachine, screen, startFarm, users } from '../lib/harness.js';
import { legacySignIn, treeOf, withClient } from '../lib/session.js';

/** What has focus: its text (or label), role and id. */
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return {
      text: (el?.getAttribute('aria-label') || el?.textContent || '').trim(),
      role: el?.getAttribute('role') ?? el?.tagName.toLowerCase(),
      id: el?.id ?? '',
      inDialog: Boolean(el?.closest('dialog')),
    };
  });

async function focusedText(page) {
  return (await focused(page)).text;
}


const expectFocus = (page, text, message) => eventually(async () => assert.equal(await focusedText(page), text, message));


/** Loads `path` afresh, so that no earlier focus decides where Tab goes. */
async function freshLoad(page, origin, path, ready) {
  await page.goto(`${origin}${path}`);
  await expect(ready).toBeVisible();
}

/** The first Tab stop is "Skip to content", and Enter on it puts focus on the screen's main region. */
async function checkSkipLink(page, mainId, shot) {
  await page.keyboard.press('Tab');
  await expectFocus(page, 'Skip to content');
  await expect(page.getByRole('link', { name: 'Skip to content' })).toBeVisible();
  await screen(page, shot);
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal((await focused(page)).id, mainId));
}

/**
 * Drives an open-able account menu with the keyboard: open on Enter (first item), Up/Down wrap, Home/End, Escape
 * back to the button, Up on the button opens at the last item, focus moving elsewhere closes it.
 */
async function checkMenuKeys(page, trigger, items) {
  const menu = page.getByRole('menu');
  const first = items[0];
  const last = items[items.length - 1];

  await trigger.focus();
  await page.keyboard.press('Enter');
  await expect(menu).toBeVisible();
  await expectFocus(page, first);
  assert.equal((await focused(page)).role, 'menuitem');
  assert.deepEqual(
    (await menu.getByRole('menuitem').allInnerTexts()).map((t) => t.trim()),
    items,
  );

  await page.keyboard.press('ArrowDown');
  await expectFocus(page, items[1]);
  await page.keyboard.press('End');
  await expectFocus(page, last);
  await page.keyboard.press('ArrowDown');
  await expectFocus(page, first, 'Down on the last item wraps to the first');
  await page.keyboard.press('ArrowUp');
  await expectFocus(page, last, 'Up on the first item wraps to the last');
  await page.keyboard.press('Home');
  await expectFocus(page, first);

  await page.keyboard.press('Escape');
  await expect(menu).toBeHidden();
  assert.equal(await trigger.getAttribute('aria-expanded'), 'false');
  await expectFocusOn(trigger, 'Escape puts focus back on the menu button');

  await page.keyboard.press('ArrowUp');
  await expect(menu).toBeVisible();
  await expectFocus(page, last);

  // Tab goes on to the next control after the menu: focus has left it, so it closes.
  await page.keyboard.press('Tab');
  await expect(menu).toBeHidden();
  assert.equal(await trigger.getAttribute('aria-expanded'), 'false');
  assert.equal(await trigger.evaluate((el) => el === document.activeElement), false);
  assert.notEqual((await focused(page)).role, 'menuitem');
}

describe('keyboard and focus', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  it('legacy: skip link, account menu keys, the About panel as a modal and the way back from a missing screen', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      await withClient(machine, async (page, client) => {
        await legacySignIn(page, users.legacy, { remember: false });
        await page.waitForURL('**/spaces');
        assert.equal(await treeOf(page), 'legacy');
        const trigger = page.getByRole('button', { name: /classic/ });

        await freshLoad(page, client.origin, '/spaces', trigger);
        await checkSkipLink(page, 'legacy-main', 'legacy-skip-link');

        await checkMenuKeys(page, trigger, ['Account details', 'Buy credits', 'Create ticket', 'Support portal', 'About', 'Log out']);

        // About: chosen with the keyboard, it opens modal over a backdrop with focus inside.
        await trigger.focus();
        await page.keyboard.press('ArrowUp');
        await page.keyboard.press('ArrowUp');
        await expectFocus(page, 'About');
        await page.keyboard.press('Enter');
        const about = page.getByRole('dialog', { name: 'About Velmora' });
        await expect(about).toBeVisible();
        await expect(page.getByRole('menu')).toBeHidden();
        const shown = await about.evaluate((el) => ({
          modal: el.matches(':modal'),
          backdrop: getComputedStyle(el, '::backdrop').backgroundColor,
        }));
        assert.equal(shown.modal, true, 'the About panel is modal');
        assert.notEqual(shown.backdrop, 'rgba(0, 0, 0, 0)', 'the About panel has a backdrop');
        await eventually(async () => assert.deepEqual(await focused(page), { text: 'Close', role: 'button', id: '', inDialog: true }));
        await screen(page, 'legacy-about');

        // Tab and Shift+Tab stay inside; Escape closes and focus goes back to the menu button.
        for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
          await page.keyboard.press(key);
          assert.equal((await focused(page)).inDialog, true, `${key} keeps focus in the About panel`);
        }
        await page.keyboard.press('Escape');
        await expect(about).toBeHidden();
        await expectFocusOn(trigger, 'focus returns to the opener');

        // The Close button closes it too, again handing focus back.
        await trigger.click();
        await page.getByRole('menuitem', { name: 'About' }).click();
        await about.getByRole('button', { name: 'Close' }).click();
        await expect(about).toBeHidden();
        await expectFocusOn(trigger, 'Close hands focus back to the opener');

        // A screen the legacy interface lacks: its page offers the way home, first in Tab order.
        await freshLoad(page, client.origin, '/no-such-screen', page.getByRole('heading', { name: '404 Not Found' }));
        const home = page.getByRole('link', { name: 'Go to the home screen' });
        await expect(home).toBeVisible();
        await screen(page, 'legacy-not-found');
        await page.keyboard.press('Tab');
        await expectFocus(page, 'Go to the home screen');
        await page.keyboard.press('Enter');
        await page.waitForURL('**/spaces');
        await expect(trigger).toBeVisible();
      });
    } finally {
      machine.remove();
    }
  });

  it('v2: bar heights, skip link, account menu keys, and the door view leads with the browser sign-in', async () => {
    await farm.reset();
    const machine = makeMachine();
    try {
      await withClient(machine, async (page, client) => {
        await legacySignIn(page, users.v2, { remember: false });
        await page.waitForURL('**/jobs');
        assert.equal(await treeOf(page), 'v2');
        const trigger = page.getByRole('button', { name: /Account menu: artist/ });
        await expect(trigger).toBeVisible();

        const height = (selector) => page.locator(selector).evaluate((el) => el.getBoundingClientRect().height);
        assert.equal(await height('header.v2-titlebar'), 35, 'title bar height');
        assert.equal(await height('footer.v2-statusbar'), 25, 'status bar height');

        await freshLoad(page, client.origin, '/jobs', trigger);
        await checkSkipLink(page, 'v2-main', 'v2-skip-link');

        await checkMenuKeys(page, trigger, ['Account details', 'Buy credits', 'Create ticket', 'Support portal', 'Log out']);

        await trigger.focus();
        await page.keyboard.press('ArrowUp');
        await expectFocus(page, 'Log out');
        await page.keyboard.press('Enter');
        await page.waitForURL('**/login');

        const browser = page.getByRole('button', { name: 'Sign in with your browser' });
        await expect(browser).toBeVisible();
        assert.match(await browser.getAttribute('class'), /\bv2-button--primary\b/);
        const password = page.getByRole('button', { name: 'Sign in with a password' });
        assert.doesNotMatch(await password.getAttribute('class'), /\bv2-button--primary\b/);
        assert.equal(await height('header.v2-titlebar'), 35, 'sign-in title bar height');
      });
    } finally {
      machine.remove();
    }
  });
});
