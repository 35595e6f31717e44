import { afterEach, describe, expect, it, vi } from 'vitest';

import { BOOT_WAIT_MS, chooseTree, isRememberable } from './boot';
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

describe('chooseTree', () => {
  it('starts the legacy tree when the back end lacks ui_flag_get, and asks nothing else', async () => {
    const { client, asked } = backEnd({});
    await expect(chooseTree(client)).resolves.toBe('legacy');
    expect(asked).toEqual(['ui_flag_get']);
  });

  it('counts an answer later than the wait as none', async () => {
    vi.useFakeTimers();
    const { client } = backEnd({ ui_flag_get: { value: { ui_v2: true, known: true }, afterMs: BOOT_WAIT_MS + 50 } });
    const started = chooseTree(client);
    await vi.advanceTimersByTimeAsync(BOOT_WAIT_MS + 100);
    await expect(started).resolves.toBe('legacy');
  });

  it.each([
    ['known v2 account', { ui_v2: true, known: true }, 'v2'],
    ['v2 flag not known', { ui_v2: true, known: false }, 'legacy'],
    ['legacy account', { ui_v2: false, known: true }, 'legacy'],
  ])('%s', async (_label, flag, tree) => {
    const { client } = backEnd({ ui_flag_get: { value: flag } });
    await expect(chooseTree(client)).resolves.toBe(tree);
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
