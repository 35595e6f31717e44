import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { DownloadEvent, UpdateOffer, UpdaterOps } from '../shell/updater';
import { dismiss, isDismissed, undismiss } from './dismissals';
import { LegacyUpdates } from './update';

const offer = (version: string, body: string | null = null): UpdateOffer => ({ version, currentVersion: '0.1.50', date: null, body });

function rig() {
  const shell = { offer: offer('9.0.0', 'Faster uploads') as UpdateOffer | null | Error, fails: false, checks: 0, installs: 0 };
  let release!: () => void;
  const updater: UpdaterOps = {
    check: async () => {
      shell.checks += 1;
      if (shell.offer instanceof Error) throw shell.offer;
      return shell.offer;
    },
    download: async () => null,
    install: async () => null,
    downloadAndInstall: async (onEvent: (e: DownloadEvent) => void) => {
      shell.installs += 1;
      onEvent({ event: 'Started', data: { contentLength: 400 } });
      onEvent({ event: 'Progress', data: { chunkLength: 100 } });
      await new Promise<void>((resolve) => (release = resolve));
      if (shell.fails) throw { code: 'updater.signature', message: 'bad signature' };
      onEvent({ event: 'Finished' });
      return null;
    },
  };
  return { updates: new LegacyUpdates(updater), shell, release: () => release() };
}

beforeEach(() => void vi.useFakeTimers());
afterEach(() => void vi.useRealTimers());

describe('legacy update notice', () => {
  it('goes through available, installing and done with the texts and payload keys of each', async () => {
    const { updates, shell, release } = rig();
    const unmount = updates.mount();
    await vi.advanceTimersByTimeAsync(0);
    expect(updates.notice()).toEqual({
      level: 'info',
      text: 'Update available — v9.0.0',
      detail: 'Faster uploads',
      action: 'Update now',
      dismissible: true,
      payloadKey: 'available:9.0.0',
    });
    const first = updates.install();
    void updates.install();
    await vi.advanceTimersByTimeAsync(0);
    expect(updates.notice()).toEqual({ level: 'info', text: 'Downloading update v9.0.0… 25%', dismissible: false, payloadKey: 'installing:9.0.0' });
    release();
    await first;
    expect(shell.installs).toBe(1);
    expect(updates.notice()).toMatchObject({ text: 'Update v9.0.0 installed — restart Velmora to apply.', payloadKey: 'done:9.0.0' });
    expect(updates.notice()?.action).toBeUndefined();
    await vi.advanceTimersByTimeAsync(3 * 3_600_000);
    expect(shell.checks).toBe(1); // done: no more checks
    unmount();
  });

  it('fails into Retry, and takes a newer version offered after that', async () => {
    const { updates, shell, release } = rig();
    await updates.check();
    shell.fails = true;
    const run = updates.install();
    await vi.advanceTimersByTimeAsync(0);
    release();
    await run;
    expect(updates.notice()).toMatchObject({ level: 'warn', text: 'Update v9.0.0 failed — try again later.', action: 'Retry', payloadKey: 'error:9.0.0' });
    shell.offer = offer('9.1.0');
    await updates.check();
    expect(updates.notice()).toMatchObject({ text: 'Update available — v9.1.0', payloadKey: 'available:9.1.0' });
    expect(updates.notice()?.detail).toBeUndefined();
  });

  it('checks on the shared timing while mounted, and only when stale on coming back into view', async () => {
    const { updates, shell } = rig();
    shell.offer = new Error('offline');
    const unmount = updates.mount();
    await vi.advanceTimersByTimeAsync(60_000 + 120_000);
    expect(shell.checks).toBe(3);
    shell.offer = null;
    await vi.advanceTimersByTimeAsync(240_000);
    expect(shell.checks).toBe(4);
    await updates.checkIfStale();
    expect(shell.checks).toBe(4);
    await vi.advanceTimersByTimeAsync(900_000);
    await updates.checkIfStale();
    expect(shell.checks).toBe(5);
    unmount();
    await vi.advanceTimersByTimeAsync(10 * 3_600_000);
    expect(shell.checks).toBe(5);
  });

  it('a dismissal holds until the payload key changes, and the tray forgets it', () => {
    const stored = new Map<string, string>();
    const local = { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => void stored.set(k, v), removeItem: (k: string) => void stored.delete(k) };
    dismiss(local, 'legacy-app', 'x');
    dismiss(local, 'app-update', 'available:9.0.0');
    expect(isDismissed(local, 'app-update', 'available:9.0.0')).toBe(true);
    expect(isDismissed(local, 'app-update', 'available:9.1.0')).toBe(false);
    undismiss(local, 'app-update');
    expect(isDismissed(local, 'app-update', 'available:9.0.0')).toBe(false);
    expect(isDismissed(local, 'legacy-app', 'x')).toBe(true);
  });
});
