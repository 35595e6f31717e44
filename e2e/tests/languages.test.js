// Every language of the v2 interface, chosen in Settings › Language by keyboard: the page's lang, no catalogue key
// shown raw, no button, tab, chip or menu label cut short at 1280×820 and 880×560, axe, and the language kept across a
// restart. The test command shows one screen per language; VLX_E2E_LANG_SWEEP=1 (the README's language sweep) shows
// every v2 screen in each.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { expect } from '../lib/expect.js';
import { makeMachine, renderJob, root, screen, startFarm, users } from '../lib/harness.js';
import { go, legacySignIn, withClient } from '../lib/session.js';

const SWEEP = process.env.VLX_E2E_LANG_SWEEP === '1';

// The keys that choose each language in the list, from its first entry ("Same as this computer"): a letter jumps to
// the next entry it starts, an arrow moves one entry; every step is a choice of its own, with the tag it leads to.
const KEYS = {
  vn: [['T', 'vn']],
  ja: [['T', 'vn'], ['ArrowDown', 'ja']],
  'de-DE': [['D', 'de-DE']],
  'es-ES': [['E', 'en-US'], ['E', 'es-ES']],
  'fr-FR': [['F', 'fr-FR']],
  'pt-PT': [['P', 'pt-PT']],
  'it-IT': [['I', 'it-IT']],
  ko: [['I', 'it-IT'], ['ArrowDown', 'ko']],
  'tr-TR': [['T', 'vn'], ['T', 'tr-TR']],
};
const langOf = (tag) => (tag === 'vn' ? 'vi' : tag);
const present = readdirSync(join(root, 'frontend/src/i18n/locales')).filter((tag) => tag in KEYS);

const SIZES = [
  { width: 1280, height: 820 },
  { width: 880, height: 560 },
];



// The screens each language is shown on: the jobs list in the test command, every v2 screen in the sweep.
const SCREENS = SWEEP
  ? [
      { name: 'jobs', path: '/jobs' },
      { name: 'job', path: '/jobs/7100002' },
      { name: 'spaces', path: '/spaces' },
      { name: 'transfers', path: '/transfers' },
      { name: 'plugins', path: '/dcc-setup' },
      ...['prefs', 'notify', 'downloads', 'appearance', 'update', 'support', 'about'].map((tab) => ({
        name: `settings-${tab}`,
        path: tab === 'prefs' ? '/settings' : `/settings?tab=${tab}`,
      })),
    ]
  : [{ name: 'jobs', path: '/jobs' }];

/** What a screen must not show in another language: raw keys, and labels cut short or wrapped. */
async function faults(page) {
  return page.evaluate(() => {
    const out = [];
    const text = document.body.innerText;
    const raw = text.match(/\b(app_v2|account-files|language)\.[a-z0-9_.-]+/g);
    if (raw) out.push(`raw keys: ${[...new Set(raw)].join(', ')}`);
    const labels = document.querySelectorAll('button, [role="tab"], [role="menuitem"], [class*="chip"]');
    for (const el of labels) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || el.closest('[aria-hidden="true"]')) continue;
      if (el.scrollWidth > el.clientWidth + 1) out.push(`cut short: "${el.innerText.trim().slice(0, 60)}" (${el.scrollWidth} > ${el.clientWidth})`);
    }
    // A button's label on two lines: squeezed by its neighbours.
    for (const el of document.querySelectorAll('.v2-button, [role="tab"]')) {
      if (el.getBoundingClientRect().width === 0 || el.closest('[aria-hidden="true"]')) continue;
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      const lines = [];
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(node);
        lines.push(...[...range.getClientRects()].filter((r) => r.width > 0));
      }
      const top = Math.min(...lines.map((r) => r.top));
      if (lines.some((r) => r.top > top + r.height / 2)) out.push(`on two lines: "${el.innerText.trim().slice(0, 60)}"`);
    }
    return out;
  });
}

describe('languages of the v2 interface', () => {
  let farm;
  before(async () => (farm = await startFarm()));
  after(() => farm?.stop());

  for (const tag of present) {
    it(`${tag}: chosen by keyboard, every screen in its words and uncut, kept after a restart`, async () => {
      await farm.reset();
      await farm.control('render-jobs', {
        recent: [renderJob(7100001, 'InRendering', { render_progress: 40 }), renderJob(7100002, 'JobCompleted', { credits_used: 3 }), renderJob(7100003, 'JobFailed')],
      });
      const machine = makeMachine();
      const lang = langOf(tag);
      try {
        await withClient(machine, async (page) => {
          await legacySignIn(page, users.v2, { remember: true });
          await page.waitForURL('**/jobs');
          await go(page, '/settings?tab=appearance');
          // The list keeps its place while its label changes language.
          const list = page.locator('#settings-language');
          await expect(list).toBeEnabled();
          for (const [key, step] of KEYS[tag]) {
            await list.focus();
            await page.keyboard.press(key);
            await page.waitForFunction((want) => document.documentElement.lang === want, langOf(step));
            await expect(list).toBeEnabled();
          }

          const found = [];
          for (const size of SIZES) {
            await page.setViewportSize(size);
            for (const s of SCREENS) {
              await go(page, s.path);
              await page.waitForFunction(() => !document.querySelector('[data-v2-pending]'));
              await page.locator('main h1').first().waitFor({ state: 'visible' });
              for (const fault of await faults(page)) found.push(`${s.name} at ${size.width}×${size.height}: ${fault}`);
              await screen(page, `lang-${tag}-${s.name}-${size.width}`);
            }
          }
          assert.deepEqual(found, [], `${tag}: what the screens show wrongly`);
        });
        // A restart keeps the chosen language.
        await withClient(machine, async (page) => {
          await page.waitForURL(/\/(jobs|settings)/);
          await page.waitForFunction((want) => document.documentElement.lang === want, lang);
        });
      } finally {
        machine.remove();
      }
    });
  }
});
