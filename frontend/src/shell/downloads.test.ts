import { describe, expect, it } from 'vitest';

import { Channel, IpcClient, type CmdError } from '../ipc';
import { AccountState } from './account';
import { AutoDownloadStore, Downloads, endNotice, jobOutputButtons, stableOutputId, type Invoker, type ProgressMessage } from './downloads';
import { formatBytes } from './format';
import { NoticeStore } from './notices';

const host = new IpcClient(() => ({ call: () => new Promise(() => {}), ready: async () => {} }));

/** A back end that answers `download_start` from a script and remembers the channels it was given. */
function harness(answers: Array<CmdError | { job_id: string }>) {
  const store = new NoticeStore(() => 0);
  const account = new AccountState();
  account.noteSignedInUser(1);
  const calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  const channels: Array<Channel<ProgressMessage>> = [];
  const io: Invoker = {
    invoke: async <T,>(name: string, args: Record<string, unknown> = {}) => {
      calls.push({ name, args });
      const next = answers.shift();
      if (next && 'code' in next) throw next;
      return next as T;
    },
    channel: <T,>(onmessage: (m: T) => void) => {
      const c = new Channel<T>(onmessage, host);
      channels.push(c as unknown as Channel<ProgressMessage>);
      return c;
    },
    captureAccount: () => account.captureAccount(),
    isCurrentAccount: (s) => account.isCurrentAccount(s),
  };
  const send = (c: Channel<ProgressMessage>, index: number, message: ProgressMessage) => c.receive({ index, message });
  return { store, account, calls, channels, downloads: new Downloads(store, io), send };
}

const texts = (s: NoticeStore) => s.notifications.map((n) => n.text).reverse();

describe('end notices', () => {
  it.each([
    [{ outcome: 'complete', totalFiles: 3, filesCompleted: 3 }, 'output for #5 downloaded', null],
    [{ outcome: 'partial', totalFiles: 10, filesCompleted: 10, failed: 0 }, 'output for #5: 1 file failed to download', 'download failed'],
    [{ outcome: 'failed', totalFiles: 10, filesCompleted: 4, failed: 2, failedReason: 'downloads.disk-full' }, 'output for #5: 6 files failed to download (downloads.disk-full)', 'downloads.disk-full'],
    [{ outcome: 'complete', totalFiles: 3, filesCompleted: 2 }, 'output for #5: 1 file failed to download', 'download failed'],
  ])('%j', (m, text, reason) => expect(endNotice('output for #5', m)).toEqual({ text, reason }));
});

describe('stable ids of job-output downloads', () => {
  it.each([
    [42, 'users/u1/VelmoraOutput/42/', '/dl/42_scene', 'out-42'],
    [42, 'users/u1/VelmoraOutput/42_scene/', '/dl/42_scene', 'out-42'],
    [42, 'users/u1/VelmoraOutput/42_scene/', 'C:\\dl\\42', 'out-42'],
    [42, 'users/u1/VelmoraOutput/42_scene/', '/elsewhere/other', null],
    [42, 'users/u1/VelmoraOutput/420/', '/dl/420', null],
    [42, 'users/u1/Output/42/', '/dl/42', null],
    [0, 'users/u1/VelmoraOutput/0/', '/dl/0', null],
    [2 ** 53, `users/u1/VelmoraOutput/${2 ** 53}/`, '/dl/x', null],
  ])('%s %s %s', (id, prefix, dir, want) => expect(stableOutputId(id, prefix, dir)).toBe(want));
});

describe('startDownload', () => {
  it('follows a keyed run to its end and records a partial end as a failure', async () => {
    const h = harness([{ job_id: 'j1' }]);
    await h.downloads.startDownload({ prefix: 'p/', destFolder: '/d', label: 'output for #5', key: '5' });
    expect(h.store.downloads.get('5')).toEqual({ filesCompleted: 0, totalFiles: 0 });
    h.send(h.channels[0], 0, { filesCompleted: 1, totalFiles: 10 });
    expect(h.store.downloads.get('5')).toEqual({ filesCompleted: 1, totalFiles: 10 });
    h.send(h.channels[0], 1, { finished: true, outcome: 'partial', filesCompleted: 10, totalFiles: 10 });
    expect(h.store.downloads.has('5')).toBe(false);
    expect(h.store.downloadsDone).toBe(1);
    expect(h.store.downloadFailed.get('5')).toEqual({ reason: 'download failed', gen: 1, presentAtFailure: null });
    expect(texts(h.store)).toEqual(['Downloading output for #5…', 'output for #5: 1 file failed to download']);
  });

  it('tells a second start of a running job apart and leaves no failure behind', async () => {
    const h = harness([{ code: 'downloads.already-running', message: 'busy' }]);
    await h.downloads.startDownload({ prefix: 'p/', destFolder: '/d', label: 'output for #5', key: '5' });
    expect(h.store.downloadFailed.size).toBe(0);
    expect(texts(h.store).at(-1)).toBe('output for #5 is already downloading — try again after it finishes or is cancelled');
  });

  it('starts again without a stable id the engine no longer accepts, on a new channel', async () => {
    const h = harness([{ code: 'downloads.invalid-transfer-id', message: 'no' }, { job_id: 'j2' }]);
    await h.downloads.startDownload({ prefix: 'p/', destFolder: '/d', label: 'x', key: '5', transferId: 'out-5' });
    expect(h.calls.map((c) => [c.name, c.args.transferId])).toEqual([
      ['download_start', 'out-5'],
      ['download_start', undefined],
    ]);
    expect(h.channels).toHaveLength(2);
    expect(h.calls[1].args.onProgress).toBe(h.channels[1]);
  });

  it('records other failures with their message, and changes nothing once the account moved', async () => {
    const h = harness([{ code: 'downloads.disk-full', message: 'disk full' }]);
    await h.downloads.startDownload({ prefix: 'p/', destFolder: '/d', label: 'x', key: '5' });
    expect(h.store.downloadFailed.get('5')?.reason).toBe('disk full');
    expect(texts(h.store).at(-1)).toBe('x: disk full');

    const g = harness([{ job_id: 'j' }]);
    await g.downloads.startDownload({ prefix: 'p/', destFolder: '/d', label: 'x', key: '5' });
    g.account.noteSignedInUser(2);
    g.send(g.channels[0], 0, { finished: true, outcome: 'failed', totalFiles: 2 });
    expect(g.store.downloadsDone).toBe(0);
    expect(texts(g.store)).toEqual(['Downloading x…']);
  });
});

describe('output presence', () => {
  it('clears a failure once output shows up after it, never one whose output was already there', () => {
    const store = new NoticeStore(() => 0);
    store.downloadBegan('1');
    store.downloadEnded('1', 'x');
    store.downloadBegan('2');
    store.downloadEnded('2', 'y');
    store.noteOutputPresence(new Map([['1', false], ['2', true]]), 2);
    store.noteOutputPresence(new Map([['1', true], ['2', true]]), 2);
    expect([...store.downloadFailed.keys()]).toEqual(['2']);
    // A check made before the failure (an older generation) does not count.
    store.downloadBegan('3');
    store.downloadEnded('3', 'z');
    store.noteOutputPresence(new Map([['3', false]]), 2);
    expect(store.downloadFailed.get('3')?.presentAtFailure).toBeNull();
  });
});

describe('legacy output buttons', () => {
  it.each([
    [{ configured: false, present: true, downloading: null, failed: null }, 'Download Output', true, true],
    [{ configured: true, present: false, downloading: { filesCompleted: 0, totalFiles: 0 }, failed: null }, 'Downloading…', true, true],
    [{ configured: true, present: false, downloading: { filesCompleted: 2, totalFiles: 9 }, failed: null }, 'Downloading… 2/9', true, true],
    [{ configured: true, present: true, downloading: null, failed: { reason: 'r' } }, 'Download failed — Retry', false, false],
    [{ configured: true, present: false, downloading: null, failed: null }, 'Download Output', false, true],
  ])('%j', (state, label, downloadDisabled, openDisabled) => {
    const b = jobOutputButtons(state);
    expect([b.download.label, b.download.disabled, b.open.disabled]).toEqual([label, downloadDisabled, openDisabled]);
  });
});

describe('auto-download configuration', () => {
  it('keeps the last good value on a failed read and refreshes after every write, even a failed one', async () => {
    const answers: unknown[] = [
      { enabled: true, destFolder: '/dl', mode: 'ticked', modeChosen: false },
      new Error('down'),
      { code: 'internal', message: 'write failed' },
      { enabled: true, destFolder: '/dl', mode: 'ticked', modeChosen: false },
    ];
    const calls: string[] = [];
    const store = new AutoDownloadStore(
      {
        invoke: async <T,>(name: string) => {
          calls.push(name);
          const a = answers.shift();
          if (a instanceof Error || (a && typeof a === 'object' && 'code' in a)) throw a;
          return a as T;
        },
      },
      async () => '/new',
    );
    let heard = 0;
    store.subscribe(() => (heard += 1));
    await store.refresh();
    await store.refresh();
    expect(store.get()?.destFolder).toBe('/dl');
    await expect(store.change('Change Folder')).rejects.toMatchObject({ code: 'internal' });
    expect(calls).toEqual(['auto_download_config_get', 'auto_download_config_get', 'auto_download_config_set', 'auto_download_config_get']);
    expect(heard).toBe(3);
  });
});

describe('sizes', () => {
  it.each([
    [0, '0\u00a0B'],
    [-5, '0\u00a0B'],
    [1023, '1023\u00a0B'],
    [1024, '1.0\u00a0KB'],
    [1536, '1.5\u00a0KB'],
    [1024 * 1024 - 1, '1.0\u00a0MB'],
    [5.25 * 1024 ** 3, '5.3\u00a0GB'],
    [3 * 1024 ** 5, '3072.0\u00a0TB'],
  ])('%s bytes', (n, text) => expect(formatBytes(n)).toBe(text));
});
