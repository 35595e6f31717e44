import { afterEach, describe, expect, it, vi } from 'vitest';

import { BOOT_WAIT_MS, boot, isRememberable } from './boot';
import { IpcClient } from './ipc';

// A back end that knows only the commands in `answers`; each answer may be held back for some milliseconds.
function backEnd(answers: Record<string, { value: unknown; afterMs?: number }>) {
  const asked: string[] = [];
  const client = new IpcClient(() => ({
    ready: () => Promise.resolve(),
    call: (name) => {
      asked.push(name);
      const a = answers[name];
      if (!a) return Promise.reject(`Command ${name} not found`);
      return new Promise((resolve) => setTimeout(() => resolve(a.value), a.afterMs ?? 0));
    },
  }));
  return { client, asked };
}

afterEach(() => vi.useRealTimers());

describe('boot', () => {
  it('starts the legacy tree when the back end lacks ui_flag_get, and asks nothing else', async () => {
    const { client, asked } = backEnd({});
    await expect(boot(client)).resolves.toEqual({ tree: 'legacy', locale: 'en-US' });
    expect(asked).toEqual(['ui_flag_get']);
  });

  it('counts an answer later than the wait as none', async () => {
    vi.useFakeTimers();
    const { client } = backEnd({ ui_flag_get: { value: { ui_v2: true, known: true }, afterMs: BOOT_WAIT_MS + 50 } });
    const started = boot(client);
    await vi.advanceTimersByTimeAsync(BOOT_WAIT_MS + 100);
    await expect(started).resolves.toMatchObject({ tree: 'legacy' });
  });

  it.each([
    ['known v2 account', { ui_v2: true, known: true }, 'v2'],
    ['v2 flag not known', { ui_v2: true, known: false }, 'legacy'],
    ['legacy account', { ui_v2: false, known: true }, 'legacy'],
  ])('%s', async (_label, flag, tree) => {
    const { client } = backEnd({ ui_flag_get: { value: flag } });
    await expect(boot(client)).resolves.toMatchObject({ tree });
  });

  it('opens the v2 tree in the answered language and the remembered screen, tolerating missing commands', async () => {
    const v2 = { ui_flag_get: { value: { ui_v2: true, known: true } } };
    const full = backEnd({ ...v2, ui_locale_get: { value: { effective: 'vn' } }, last_screen_get: { value: '/jobs/42' } });
    await expect(boot(full.client)).resolves.toEqual({ tree: 'v2', locale: 'vn', screen: '/jobs/42' });

    const bare = backEnd(v2);
    await expect(boot(bare.client)).resolves.toEqual({ tree: 'v2', locale: 'en-US', screen: '/jobs' });
    expect(bare.asked.sort()).toEqual(['last_screen_get', 'ui_flag_get', 'ui_locale_get']);

    const odd = backEnd({ ...v2, ui_locale_get: { value: { effective: 'xx-YY' } }, last_screen_get: { value: '/jobs/012' } });
    await expect(boot(odd.client)).resolves.toEqual({ tree: 'v2', locale: 'en-US', screen: '/jobs' });
  });
});

describe('isRememberable', () => {
  it.each([
    ['/jobs', true],
    ['/settings', true],
    ['/jobs/1', true],
    ['/jobs/999999999999', true],
    ['/jobs/1234567890123', false],
    ['/jobs/0', false],
    ['/jobs/07', false],
    ['/jobs/', false],
    ['/login', false],
    ['/download', false],
    [null, false],
  ])('%s → %s', (path, expected) => {
    expect(isRememberable(path)).toBe(expected);
  });
});
