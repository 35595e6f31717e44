import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { englishCatalogue } from '../../i18n/load';
import { makeI18n } from '../../i18n/provider';
import {
  censusCount,
  censusText,
  checkInterval,
  createUpdateStore,
  downloadPercent,
  noticePhase,
  progressOf,
  readCensus,
  type DownloadEvent,
  type UpdateOffer,
  type UpdateSnapshot,
} from './store';

const { t } = makeI18n('en-US', englishCatalogue);
const MIN = 60_000;
const HOUR = 60 * MIN;

const offer = (version: string): UpdateOffer => ({ version, currentVersion: '0.1.50', date: null, body: null });

interface Gate {
  promise: Promise<void>;
  resolve: () => void;
  reject: (e: unknown) => void;
}
function gate(): Gate {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The shell's updater and the back end's census as the store meets them: answers set by the test, calls counted,
// downloads and installs held open until the test lets them end.
function rig() {
  const calls = { check: 0, download: 0, install: 0, census: 0 };
  const shell = {
    offer: offer('9.0.0') as UpdateOffer | null | Error,
    census: { plugin: [], ups: 0, downs: 0, autos: 0 } as unknown,
    download: null as Gate | null,
    install: null as Gate | null,
    downloadFails: false,
    installFails: false,
  };
  const store = createUpdateStore({
    updater: {
      check: async () => {
        calls.check += 1;
        if (shell.offer instanceof Error) throw shell.offer;
        return shell.offer;
      },
      download: async (onEvent: (e: DownloadEvent) => void) => {
        calls.download += 1;
        onEvent({ event: 'Started', data: { contentLength: 200 } });
        onEvent({ event: 'Progress', data: { chunkLength: 100 } });
        if (shell.download) await shell.download.promise;
        if (shell.downloadFails) throw { code: 'updater.signature', message: 'bad signature' };
        onEvent({ event: 'Finished' });
        return null;
      },
      install: async () => {
        calls.install += 1;
        if (shell.install) await shell.install.promise;
        if (shell.installFails) throw { code: 'updater.failed', message: 'no room' };
        return null;
      },
      downloadAndInstall: async () => null,
    },
    census: async () => {
      calls.census += 1;
      if (shell.census instanceof Error) throw shell.census;
      return shell.census;
    },
  });
  return { store, calls, shell, snap: () => store.getSnapshot() };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => void vi.useFakeTimers());
afterEach(() => void vi.useRealTimers());

describe('check timing', () => {
  it.each([
    ['an answer', 'available', 0, HOUR],
    ['no update', 'none', 0, HOUR],
    ['a skipped check', 'busy', 3, HOUR],
    ['the first error', 'error', 1, MIN],
    ['the fifth error', 'error', 5, 16 * MIN],
    ['the sixth error', 'error', 6, 30 * MIN],
    ['the tenth error', 'error', 10, 30 * MIN],
  ] as const)('after %s waits as long as it should', (_label, outcome, errors, ms) => {
    expect(checkInterval(outcome, errors)).toBe(ms);
  });

  it('backs off 1, 2, 4 minutes after failed checks and goes back to an hour after a good one', async () => {
    const { store, calls, shell, snap } = rig();
    shell.offer = new Error('offline');
    const stop = store.start();
    await settle();
    expect(calls.check).toBe(1);
    for (const wait of [1, 2, 4]) {
      await vi.advanceTimersByTimeAsync(wait * MIN - 1);
      const before = calls.check;
      await vi.advanceTimersByTimeAsync(1);
      expect(calls.check, `a check ${wait} min after the last`).toBe(before + 1);
    }
    expect(snap().last).toBe('error');
    expect(snap().phase).toBe('idle');

    shell.offer = null; // the fourth check, 8 minutes on, succeeds
    await vi.advanceTimersByTimeAsync(8 * MIN);
    expect(calls.check).toBe(5);
    expect(snap().last).toBe('none');
    await vi.advanceTimersByTimeAsync(HOUR - 1);
    expect(calls.check).toBe(5);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.check).toBe(6);

    stop();
    await vi.advanceTimersByTimeAsync(10 * HOUR);
    expect(calls.check).toBe(6);
  });

  it('checks when stale only: before any good check and from 15 minutes after the last good one', async () => {
    const { store, calls, shell } = rig();
    shell.offer = new Error('offline');
    await store.checkIfStale();
    await store.checkIfStale();
    expect(calls.check).toBe(2); // failures do not count as a check done

    shell.offer = null;
    await store.checkIfStale();
    expect(calls.check).toBe(3);
    await vi.advanceTimersByTimeAsync(15 * MIN - 1);
    await store.checkIfStale();
    expect(calls.check).toBe(3);
    await vi.advanceTimersByTimeAsync(1);
    await store.checkIfStale();
    expect(calls.check).toBe(4);
  });

  it('runs a check asked for during a check once, right after it', async () => {
    const { store, calls } = rig();
    const first = store.recheck();
    void store.recheck();
    void store.recheck();
    await first;
    await settle();
    expect(calls.check).toBe(2);
  });

  it('does not check while an install is under way or done, until the page reloads', async () => {
    const { store, calls, shell, snap } = rig();
    const stop = store.start();
    await settle();
    await store.install();
    expect(snap().phase).toBe('done');
    const before = calls.check;
    await store.recheck();
    await vi.advanceTimersByTimeAsync(5 * HOUR);
    expect(calls.check).toBe(before);
    shell.offer = offer('9.1.0');
    await store.recheck();
    expect(snap()).toMatchObject({ phase: 'done', version: '9.0.0' });
    stop();
  });
});

describe('check outcomes', () => {
  it('keeps phase ready and the downloaded update when a check offers the same version again', async () => {
    const { store, calls, shell, snap } = rig();
    shell.census = { plugin: [], ups: 1, downs: 0, autos: 0 };
    await store.recheck();
    await store.installWhenDone(); // downloads, then waits for the upload
    expect(snap()).toMatchObject({ phase: 'ready', pct: 100, waiting: true });

    await store.recheck();
    expect(snap()).toMatchObject({ phase: 'ready', version: '9.0.0', waiting: true, last: 'available' });
    shell.census = { plugin: [], ups: 0, downs: 0, autos: 0 };
    await store.install();
    expect(calls.download).toBe(1);
    expect(calls.install).toBe(1);
    expect(snap().phase).toBe('done');
  });

  it.each([
    ['downloaded', 'ready', true],
    ['not downloaded', 'available', false],
  ] as const)('after a failure, a check of the same version brings it back: %s gives %s', async (_label, phase, downloaded) => {
    const { store, shell, snap } = rig();
    await store.recheck();
    if (downloaded) shell.installFails = true;
    else shell.downloadFails = true;
    await store.install();
    expect(snap().phase).toBe('error');
    await store.recheck();
    expect(snap().phase).toBe(phase);
  });

  it('a new version replaces the held one, closes the dialog and stops waiting; no answer and errors keep it', async () => {
    const { store, shell, snap } = rig();
    shell.census = { plugin: [], ups: 2, downs: 0, autos: 0 };
    await store.recheck();
    await store.requestInstall();
    expect(snap().asking).toBe(true);
    shell.offer = null;
    await store.recheck();
    shell.offer = new Error('offline');
    await store.recheck();
    expect(snap()).toMatchObject({ phase: 'available', version: '9.0.0', asking: true, last: 'none' });

    shell.offer = offer('9.1.0');
    await store.recheck();
    expect(snap()).toMatchObject({ phase: 'available', version: '9.1.0', asking: false, waiting: false, last: 'available' });
  });
});

describe('installing', () => {
  it('asks instead of downloading when the census counts two uploads', async () => {
    const { store, calls, shell, snap } = rig();
    shell.census = { plugin: [], ups: 2, downs: 0, autos: 0 };
    await store.recheck();
    await store.requestInstall();
    expect(snap()).toMatchObject({ asking: true, phase: 'available' });
    expect(snap().census).toEqual({ plugin: [], ups: 2, downs: 0, autos: 0 });
    expect(calls.download).toBe(0);
    store.closeAsk();
    expect(snap()).toMatchObject({ asking: false, phase: 'available', waiting: false });
  });

  it('with an empty census downloads, reads the census again and installs; asks when a transfer started meanwhile', async () => {
    const { store, calls, snap } = rig();
    await store.recheck();
    await store.requestInstall();
    expect(calls).toMatchObject({ census: 2, download: 1, install: 1 });
    expect(snap().phase).toBe('done');

    const late = rig();
    late.shell.download = gate();
    await late.store.recheck();
    const asked = late.store.requestInstall();
    await settle();
    expect(late.snap()).toMatchObject({ phase: 'installing', pct: 50 });
    late.shell.census = { plugin: ['shot_010'], ups: 0, downs: 0, autos: 0 };
    late.shell.download.resolve();
    await asked;
    expect(late.snap()).toMatchObject({ phase: 'ready', asking: true });
    expect(late.calls.install).toBe(0);
  });

  it('an unreadable census does not stop an install', async () => {
    const { store, calls, shell, snap } = rig();
    shell.census = new Error('no census');
    await store.recheck();
    await store.requestInstall();
    expect(calls.install).toBe(1);
    expect(snap()).toMatchObject({ phase: 'done', census: null });
  });

  it('downloads once and installs once however many clicks', async () => {
    const { store, calls, shell, snap } = rig();
    shell.download = gate();
    shell.install = gate();
    await store.recheck();
    const clicks = [store.requestInstall(), store.requestInstall(), store.install(), store.install(), store.requestInstall()];
    await settle();
    shell.download.resolve();
    await settle();
    expect(snap()).toMatchObject({ phase: 'installing', pct: 100 });
    clicks.push(store.install());
    shell.install.resolve();
    await Promise.all(clicks);
    expect(calls.download).toBe(1);
    expect(calls.install).toBe(1);
    expect(snap().phase).toBe('done');
  });

  it('waits for transfers, reading the census every 5 s, and installs as soon as it counts nothing', async () => {
    const { store, calls, shell, snap } = rig();
    shell.census = { plugin: [], ups: 0, downs: 1, autos: 0 };
    const stop = store.start();
    await settle();
    await store.requestInstall();
    expect(snap().asking).toBe(true);
    await store.installWhenDone();
    expect(snap()).toMatchObject({ asking: false, waiting: true, phase: 'ready' });

    const reads = calls.census;
    await vi.advanceTimersByTimeAsync(5_000 - 1);
    expect(calls.census).toBe(reads);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.census).toBe(reads + 1);
    shell.census = new Error('no census'); // unreadable: the poll goes on
    await vi.advanceTimersByTimeAsync(5_000);
    expect(calls.census).toBe(reads + 2);
    expect(calls.install).toBe(0);
    shell.census = { plugin: [], ups: 0, downs: 0, autos: 0 };
    await vi.advanceTimersByTimeAsync(5_000);
    expect(calls.install).toBe(1);
    expect(snap()).toMatchObject({ phase: 'done', waiting: false });
    const after = calls.census;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls.census).toBe(after);
    stop();
  });

  it('polls the census while an update is on offer and someone started the store, and stops with the last stop', async () => {
    const { store, calls } = rig();
    const a = store.start();
    const b = store.start();
    await settle();
    const reads = calls.census;
    const seen = store.getSnapshot();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(calls.census).toBe(reads + 3);
    expect(store.getSnapshot()).toBe(seen); // the same census again changes nothing
    a();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(calls.census).toBe(reads + 4);
    b();
    await vi.advanceTimersByTimeAsync(HOUR);
    expect(calls.census).toBe(reads + 4);
    expect(calls.check).toBe(1);
  });

  it('a failed download drops the waiting and shows the error; Retry downloads again', async () => {
    const { store, calls, shell, snap } = rig();
    shell.census = { plugin: [], ups: 1, downs: 0, autos: 0 };
    shell.downloadFails = true;
    await store.recheck();
    await store.installWhenDone();
    expect(snap()).toMatchObject({ phase: 'error', waiting: false });
    shell.downloadFails = false;
    await store.install();
    expect(calls.download).toBe(2);
    expect(snap().phase).toBe('done');
  });
});

describe('dismissals and the Updates tab', () => {
  it('"Later" holds for that phase and version only', async () => {
    const { store, shell, snap } = rig();
    shell.download = gate();
    await store.recheck();
    store.dismiss();
    expect(snap().dismissed).toBe('available:9.0.0');
    const run = store.install();
    await settle();
    expect(snap().phase).toBe('installing');
    expect(snap().dismissed).not.toBe(`${snap().phase}:${snap().version}`);
    shell.download.resolve();
    await run;
    store.undismiss();
    expect(snap().dismissed).toBeNull();
  });

  const at = (over: Partial<UpdateSnapshot>): UpdateSnapshot => ({
    phase: 'available',
    version: '9.0.0',
    pct: 0,
    last: 'available',
    checking: false,
    asking: false,
    waiting: false,
    census: null,
    pageOpen: 0,
    dismissed: null,
    ...over,
  });
  it.each([
    ['idle', null, at({ phase: 'idle', version: null })],
    ['no version', null, at({ phase: 'error', version: null })],
    ['available', 'available', at({})],
    ['ready', 'available', at({ phase: 'ready' })],
    ['available under an open Updates tab', null, at({ pageOpen: 1 })],
    ['installing under an open Updates tab', 'installing', at({ phase: 'installing', pageOpen: 1 })],
    ['available, dismissed', null, at({ dismissed: 'available:9.0.0' })],
    ['installing, dismissed while available', 'installing', at({ phase: 'installing', dismissed: 'available:9.0.0' })],
    ['available, an older version dismissed', 'available', at({ version: '9.1.0', dismissed: 'available:9.0.0' })],
    ['done', 'done', at({ phase: 'done' })],
    ['error', 'error', at({ phase: 'error' })],
  ] as const)('the notice for %s is %s', (_label, shown, snapshot) => {
    expect(noticePhase(snapshot)).toBe(shown);
  });

  it('counts open Updates tabs; each close counts once and never below 0', () => {
    const { store, snap } = rig();
    const { openPage } = store; // handed around unbound, as buttons and effects take it
    const one = openPage();
    const two = store.openPage();
    expect(snap().pageOpen).toBe(2);
    one();
    one();
    expect(snap().pageOpen).toBe(1);
    two();
    expect(snap().pageOpen).toBe(0);
  });
});

describe('helpers', () => {
  it.each([
    [[], 0],
    [[['Started', 200]], 0],
    [[['Started', 200], ['Progress', 50]], 25],
    [[['Started', 200], ['Progress', 199]], 99],
    [[['Started', 200], ['Progress', 200]], 99],
    [[['Started', null], ['Progress', 5000]], 0],
    [[['Started', 200], ['Progress', 200], ['Finished']], 100],
  ] as const)('download progress %j gives %d%%', (events, pct) => {
    let last = 0;
    const follow = progressOf((p) => (last = p));
    for (const [event, n] of events) {
      if (event === 'Started') follow({ event, data: { contentLength: n } });
      else if (event === 'Progress') follow({ event, data: { chunkLength: n } });
      else follow({ event });
    }
    expect(last).toBe(pct);
    expect(downloadPercent(3, 0)).toBe(0);
  });

  it.each([
    [null, 0, ''],
    [{}, 0, ''],
    [{ plugin: ['a', 'b'], ups: 0, downs: 0 }, 2, ''],
    [{ plugin: [], ups: 1, downs: 0 }, 1, '1 VLX Spaces upload'],
    [{ plugin: ['a'], ups: 2, downs: 3, autos: 2 }, 6, '2 VLX Spaces uploads · 3 downloads'],
    [{ ups: 0, downs: 1, autos: 1 }, 1, '1 download'],
  ])('census %j counts %d and reads "%s"', (answer, n, text) => {
    const census = readCensus(answer);
    expect(censusCount(census)).toBe(n);
    expect(censusText(census, t)).toBe(text);
  });
});
