// Retrying checks on Playwright locators: the page updates after the back end answers, so each check polls
// until it holds or its time runs out.
import assert from 'node:assert/strict';

const TIMEOUT_MS = 10_000;

async function poll(describe, probe, timeoutMs = TIMEOUT_MS) {
  const until = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last.ok) return;
    } catch (error) {
      last = { ok: false, seen: error.message };
    }
    if (Date.now() > until) throw new Error(`${describe}; last seen: ${last?.seen}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function expect(locator) {
  return {
    async toBeVisible(timeoutMs = TIMEOUT_MS) {
      await locator.first().waitFor({ state: 'visible', timeout: timeoutMs });
    },
    async toBeHidden(timeoutMs = TIMEOUT_MS) {
      await locator.first().waitFor({ state: 'hidden', timeout: timeoutMs });
    },
    async toHaveText(text, timeoutMs = TIMEOUT_MS) {
      await poll(`text should be ${text}`, async () => {
        const seen = (await locator.first().innerText()).trim();
        return { ok: text instanceof RegExp ? text.test(seen) : seen === text, seen };
      }, timeoutMs);
    },
    async toContainText(text, timeoutMs = TIMEOUT_MS) {
      await poll(`text should contain ${text}`, async () => {
        const seen = await locator.first().innerText();
        return { ok: text instanceof RegExp ? text.test(seen) : seen.includes(text), seen };
      }, timeoutMs);
    },
    async toHaveCount(n, timeoutMs = TIMEOUT_MS) {
      await poll(`count should be ${n}`, async () => {
        const seen = await locator.count();
        return { ok: seen === n, seen };
      }, timeoutMs);
    },
    async toBeDisabled(timeoutMs = TIMEOUT_MS) {
      await poll('should be disabled', async () => ({ ok: await locator.first().isDisabled(), seen: 'enabled' }), timeoutMs);
    },
    async toBeEnabled(timeoutMs = TIMEOUT_MS) {
      await poll('should be enabled', async () => ({ ok: await locator.first().isEnabled(), seen: 'disabled' }), timeoutMs);
    },
  };
}

/** Retries `check` (which throws while it does not hold): menus and dialogs move focus once they have drawn. */
export async function eventually(check, timeoutMs = 5000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > until) throw error;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

/** Waits until `locator` holds the keyboard focus. */
export const expectFocusOn = (locator, message) =>
  eventually(async () => assert.equal(await locator.evaluate((el) => el === document.activeElement), true, message));
