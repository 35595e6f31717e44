import { describe, expect, it } from 'vitest';

import { IpcClient } from '../ipc';
import { setDefaultClientFactory } from '../ipc/client';
import { JobFeed, LiveJobStore, type FeedNotice } from './live';

setDefaultClientFactory(() => new IpcClient(() => ({ call: () => new Promise(() => {}), ready: async () => {} })));

const job = (id: number, status: string, seq: number, extra: Record<string, unknown> = {}) => ({
  kind: 'job',
  backendJobId: id,
  userId: 7,
  status,
  seq,
  replayed: false,
  ...extra,
});

describe('LiveJobStore', () => {
  it('keeps the newest message by seq and marks what it saw', () => {
    const s = new LiveJobStore();
    expect(s.upsert(job(1, 'JobStarted', 5) as never)).toBe(true);
    expect(s.upsert(job(1, 'JobFailed', 5) as never)).toBe(false);
    expect(s.upsert(job(1, 'JobPaused', 4) as never)).toBe(false);
    s.upsert(job(2, 'JobStarted', 1, { replayed: true }) as never);
    s.upsert(job(3, 'JobCompleted', 1) as never);
    expect([...s.sawActive]).toEqual([1]);
    expect([...s.sawTerminal]).toEqual([3]);
    s.remove(3);
    s.remove(1);
    expect([...s.jobs.keys()]).toEqual([2]);
    expect([...s.sawTerminal]).toEqual([3]);
    expect([...s.sawActive]).toEqual([]);
  });
});

describe('JobFeed', () => {
  function harness(user: number | null) {
    const store = new LiveJobStore();
    let epoch = 0;
    let subscribed = 0;
    let fail = false;
    const feed = new JobFeed(
      store,
      () => {
        subscribed += 1;
        return fail ? Promise.reject({ code: 'internal' }) : new Promise(() => {});
      },
      () => user,
      () => epoch,
    );
    return {
      store,
      feed,
      subscribed: () => subscribed,
      failNext: () => void (fail = true),
      moveEpoch: () => void (epoch += 1),
    };
  }

  it('subscribes once for many listeners and tells each about finished jobs and output changes', () => {
    const h = harness(7);
    const heard: FeedNotice[] = [];
    h.feed.listen({ notice: (n) => heard.push(n) });
    h.feed.listen({});
    expect(h.subscribed()).toBe(1);
    h.feed.receive(job(1, 'JobStarted', 1));
    h.feed.receive(job(1, 'JobCompleted', 2));
    h.feed.receive(job(2, 'JobFailed', 1, { userId: 8 }));
    h.feed.receive({ kind: 'syncJobOutput', backendJobId: 1 });
    h.feed.receive({ kind: 'syncSpace' });
    expect(heard).toEqual([
      { kind: 'terminal', backendJobId: 1 },
      { kind: 'output', backendJobId: 1 },
    ]);
    expect(h.store.jobs.has(2)).toBe(false);
  });

  it('replays finished jobs to a listener that asks, and drops unowned messages after the account moved', () => {
    const h = harness(null);
    h.feed.listen({});
    h.feed.receive(job(4, 'JobCompleted', 1));
    h.moveEpoch();
    h.feed.receive(job(5, 'JobCompleted', 1));
    const heard: FeedNotice[] = [];
    h.feed.listen({ notice: (n) => heard.push(n) }, { replayTerminals: true });
    expect(heard).toEqual([{ kind: 'terminal', backendJobId: 4 }]);
  });

  it('lets the next listener open the feed again after a failed subscription', async () => {
    const h = harness(7);
    h.failNext();
    h.feed.listen({});
    await Promise.resolve();
    await Promise.resolve();
    h.feed.listen({});
    expect(h.subscribed()).toBe(2);
  });
});

