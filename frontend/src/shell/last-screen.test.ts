import { describe, expect, it } from 'vitest';

import { rememberScreen } from './last-screen';

describe('rememberScreen', () => {
  it('sends each write only after the one before it settled, failed or not, so the newest screen is stored last', async () => {
    const sent: string[] = [];
    const pending: Array<{ path: string; settle: (ok: boolean) => void }> = [];
    const send = (path: string) =>
      new Promise<void>((resolve, reject) => {
        sent.push(path);
        pending.push({ path, settle: (ok) => (ok ? resolve() : reject(new Error('refused'))) });
      });
    const flush = () => new Promise((r) => setTimeout(r, 0));

    void rememberScreen('/spaces', send);
    const last = rememberScreen('/transfers', send);
    await flush();
    expect(sent).toEqual(['/spaces']);
    pending[0].settle(false);
    await flush();
    expect(sent).toEqual(['/spaces', '/transfers']);
    pending[1].settle(true);
    await expect(last).resolves.toBeUndefined();
  });
});
