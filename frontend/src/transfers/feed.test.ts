import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { AutoDownloadStore } from '../shell/downloads';
import { SubmissionStore } from '../shell/submissions';
import { mountTransfersFeed, TICK_MS, type FeedDeps } from './feed';
import type { TransferRow } from './model';
import { TransfersStore } from './store';

/** A back end whose answers the test releases one by one, and events it can raise. */
function backEnd() {
  const pending: Array<{ name: string; resolve: (v: unknown) => void }> = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const resetHooks = new Set<() => void>();
  let config: { enabled: boolean; destFolder: string | null; mode: 'ticked'; modeChosen: boolean } = { enabled: true, destFolder: '/dl', mode: 'ticked', modeChosen: true };
  const autoDownload = new AutoDownloadStore({ invoke: async <T,>() => config as T });
  const deps: FeedDeps = {
    store: new TransfersStore(() => Date.now()),
    submissions: new SubmissionStore(),
    autoDownload,
    invoke: <T,>(name: string) => new Promise<T>((resolve) => pending.push({ name, resolve: resolve as (v: unknown) => void })),
    listen: async (event, handler) => {
      handlers.set(event, handler as (p: unknown) => void);
      return () => handlers.delete(event);
    },
    onAccountReset: (hook) => {
      resetHooks.add(hook);
      return () => resetHooks.delete(hook);
    },
  };
  const answer = async (name: string, value: unknown, which: 'first' | 'last' = 'first') => {
    const list = pending.filter((p) => p.name === name);
    const p = which === 'first' ? list[0] : list[list.length - 1];
    pending.splice(pending.indexOf(p), 1);
    p.resolve(value);
    await Promise.resolve();
    await Promise.resolve();
  };
  const raise = async (event: string, payload?: unknown) => {
    await Promise.resolve();
    handlers.get(event)?.(payload);
  };
  const setFolder = async (destFolder: string) => {
    config = { ...config, destFolder };
    await autoDownload.refresh();
  };
  return { deps, pending, answer, raise, setFolder, accountReset: () => resetHooks.forEach((h) => h()) };
}

const rows = (...ids: number[]): TransferRow[] => ids.map((id) => ({ id, kind: 'folder', state: 'running' }));

beforeEach(() => vi.useFakeTimers({ now: new Date(2026, 0, 5, 12, 0) }));
afterEach(() => vi.useRealTimers());

describe('transfers feed', () => {
  it('takes only the newest listing, and none after an account reset or teardown', async () => {
    const b = backEnd();
    const stop = mountTransfersFeed(b.deps);
    await b.raise('transfers-changed', { ids: [1] });
    await b.answer('transfers_list', rows(1, 2, 3), 'last');
    await b.answer('transfers_list', rows(1));
    expect(b.deps.store.rows.map((r) => r.id)).toEqual([1, 2, 3]);

    await b.raise('transfers-changed', {});
    b.accountReset();
    expect([b.deps.store.rows.length, b.deps.store.loaded]).toEqual([0, false]);
    await b.answer('transfers_list', rows(9));
    expect(b.deps.store.rows).toEqual([]);
    await b.answer('transfers_list', rows(4));
    expect(b.deps.store.rows.map((r) => r.id)).toEqual([4]);

    await b.raise('transfers-changed', {});
    stop();
    await b.answer('transfers_list', rows(5), 'last');
    expect(b.deps.store.rows.map((r) => r.id)).toEqual([4]);
  });

  it('follows the pause switch and the unusable destination, which a new download folder elsewhere clears', async () => {
    const b = backEnd();
    mountTransfersFeed(b.deps);
    await b.answer('upload_paused', true);
    expect(b.deps.store.paused).toBe(true);
    await b.raise('lifecycle-paused', false);
    expect(b.deps.store.paused).toBe(false);

    await b.raise('download-dest-unavailable', { code: 'downloads.disk-full', dest: 'D:\\Renders\\Job 1', kind: 'folder' });
    expect(b.deps.store.destProblem()?.code).toBe('downloads.disk-full');
    await b.setFolder('d:/renders/');
    expect(b.deps.store.destProblem()).not.toBeNull();
    await b.setFolder('/elsewhere');
    expect(b.deps.store.destProblem()).toBeNull();
    await b.raise('download-dest-unavailable', { code: 'downloads.dest-invalid', dest: '/x' });
    await b.raise('download-dest-unavailable', null);
    expect(b.deps.store.destUnavailable).toBeNull();
  });

  it('ticks every 5 s and on submission changes, tracking how plug-in uploads move', async () => {
    const b = backEnd();
    mountTransfersFeed(b.deps);
    const start = b.deps.store.now;
    b.deps.submissions.apply({ submissionId: 's1', seq: 1, state: 'uploading', bytesCompleted: 10, sceneName: 'a.max' });
    expect(b.deps.store.submissions.map((s) => s.submissionId)).toEqual(['s1']);
    vi.advanceTimersByTime(TICK_MS * 19);
    expect(b.deps.store.now).toBe(start + TICK_MS * 19);
    expect(b.deps.store.world().up[0].display).toBe('stalled');
    b.deps.submissions.apply({ submissionId: 's1', seq: 2, state: 'uploading', bytesCompleted: 20, sceneName: 'a.max' });
    const entry = b.deps.store.world().up[0];
    expect([entry.display, 'motion' in entry && entry.motion]).toEqual(['uploading', 'recovered']);
  });
});

describe('transfers store clocks', () => {
  it('a resumed row and a lifted switch start the stall clock again', () => {
    let now = 1_000_000;
    const store = new TransfersStore(() => now);
    const last = (now - 600_000) / 1000;
    const row: TransferRow = { id: 1, kind: 'upload', state: 'running', paused: true, live: { lastProgressAt: last } };
    store.setRows([row]);
    store.tick();
    expect(store.world().up[0].display).toBe('paused');
    store.setRows([{ ...row, paused: false }]);
    store.tick();
    expect(store.world().up[0].display).toBe('uploading');
    now += 90_000;
    store.tick();
    expect(store.world().up[0].display).toBe('stalled');

    store.setPaused(true);
    now += 600_000;
    store.setPaused(false);
    store.tick();
    expect(store.world().up[0].display).toBe('uploading');
  });

  it('offline time counts from when the page went offline', () => {
    let now = 5_000_000;
    const store = new TransfersStore(() => now);
    store.setRows(rows(1));
    store.setOffline(true);
    now += 89_000;
    store.tick();
    expect(store.world().down[0].display).toBe('running');
    now += 1_000;
    store.tick();
    expect(store.world().down[0].display).toBe('net');
    store.setOffline(false);
    expect(store.world().down[0].display).toBe('running');
  });
});
