import { describe, expect, it } from 'vitest';

import { Channel, IpcClient, type CmdError } from '../../ipc';
import { AccountState } from '../../shell/account';
import type { Invoker } from '../../shell/downloads';
import { itemOfRow, type TransferItem, type TransferRow } from '../../transfers/model';
import { registerUploadActions } from '../../transfers/upload-actions';
import { canRetryDownload, retryDownload, retryErrorKey, rowAction, rowHas, type RowContext } from './actions';
import { doneWhen, shortPath, submissionSteps } from './view';

const host = new IpcClient(() => ({ call: () => new Promise(() => {}), ready: async () => {} }));
const clock = { now: 0, paused: false, gateOpenedAt: null, resumedAt: new Map<number, number>() };
const item = (over: Partial<TransferRow>): TransferItem => itemOfRow({ id: 5, kind: 'output', state: 'failed', ...over }, clock)!;

/** A back end answering each command from a table (a function may throw a coded error). */
function backEnd(answers: Record<string, unknown>) {
  const account = new AccountState();
  account.noteSignedInUser(1);
  const calls: Array<[string, Record<string, unknown>]> = [];
  const io: Invoker = {
    invoke: async <T,>(name: string, args: Record<string, unknown> = {}) => {
      calls.push([name, args]);
      const a = answers[name];
      if (typeof a === 'function') return (a as () => T)();
      return a as T;
    },
    channel: <T,>(onmessage: (m: T) => void) => new Channel<T>(onmessage, host),
    captureAccount: () => account.captureAccount(),
    isCurrentAccount: (s) => account.isCurrentAccount(s),
  };
  const strip = () => calls.map(([n, a]) => [n, Object.fromEntries(Object.entries(a).filter(([k]) => k !== 'onProgress'))]);
  return { io, calls, strip, account };
}

const refusedNone = new Set<number>();

describe('which downloads can be retried', () => {
  it.each([
    ['output with stable id', { engineId: 'out-9', prefix: 'p', dest: '/d' }, true],
    ['output without stable id', { engineId: 'x1', prefix: 'p', dest: '/d' }, false],
    ['picked keys with a job', { kind: 'keys', backendJobId: 9 }, true],
    ['picked keys without a job', { kind: 'keys' }, false],
    ['folder without stable id but a destination', { kind: 'folder', engineId: 'x', dest: '/d', prefix: 'p' }, true],
    ['folder without a destination', { kind: 'folder', engineId: 'x', prefix: 'p' }, false],
    ['upload', { kind: 'upload', engineId: 'out-1', dest: '/d', prefix: 'p' }, false],
  ])('%s', (_n, over, want) => expect(canRetryDownload(item(over as Partial<TransferRow>), refusedNone)).toBe(want));

  it('never for a row refused in this visit', () => {
    expect(canRetryDownload(item({ engineId: 'out-9', prefix: 'p', dest: '/d' }), new Set([5]))).toBe(false);
  });
});

describe('retrying a download', () => {
  it.each([
    ['stable id: the same download again', { engineId: 'out-9', prefix: 'a/b', dest: '/d' }, {}, [['download_start', { prefix: 'a/b', destFolder: '/d', transferId: 'out-9' }]]],
    [
      'picked keys: the keys the row asked for',
      { kind: 'keys', backendJobId: 9 },
      { transfer_keys: { kind: 'keys', keys: ['k1', 'k2'] } },
      [
        ['transfer_keys', { id: 5 }],
        ['download_keys', { backendJobId: 9, sceneName: null, keys: ['k1', 'k2'] }],
      ],
    ],
    [
      'folder of a whole prefix',
      { kind: 'folder', engineId: 'e', prefix: 'p/', dest: '/d' },
      { transfer_keys: { kind: 'whole' } },
      [
        ['transfer_keys', { id: 5 }],
        ['download_start', { prefix: 'p/', destFolder: '/d' }],
      ],
    ],
    [
      'folder of picked keys',
      { kind: 'folder', engineId: 'e', prefix: 'p/', dest: '/d' },
      { transfer_keys: { kind: 'keys', keys: ['p/x'] } },
      [
        ['transfer_keys', { id: 5 }],
        ['spaces_download_keys', { base: 'p/', keys: ['p/x'], destFolder: '/d' }],
      ],
    ],
  ])('%s', async (_n, over, answers, want) => {
    const b = backEnd(answers);
    await retryDownload(item(over as Partial<TransferRow>), b.io);
    expect(b.strip()).toEqual(want);
  });

  it('a keys row whose list is gone shows the generic error and loses Retry; an unreachable service says so', async () => {
    const run = async (answers: Record<string, unknown>) => {
      const b = backEnd(answers);
      const refused = new Set<number>();
      let error: string | null = 'stale';
      const ctx: RowContext = { refused, refuse: (id) => refused.add(id), setRetryError: (k) => (error = k), changeFolderTitle: '', io: b.io };
      await rowAction(item({ kind: 'keys', backendJobId: 9 }), 'retry', ctx);
      return { error, refused: [...refused] };
    };
    const gone = { code: 'transfers.keys-unavailable', message: 'gone' } satisfies CmdError;
    expect(
      await run({
        transfer_keys: () => {
          throw gone;
        },
      }),
    ).toEqual({ error: 'app_v2.transfers.retry_errors.generic', refused: [5] });
    expect(await run({ transfer_keys: { kind: 'whole' } })).toEqual({ error: 'app_v2.transfers.retry_errors.generic', refused: [5] });
    const net = { code: 'net.unreachable', message: 'down' } satisfies CmdError;
    expect(
      await run({
        transfer_keys: { kind: 'keys', keys: ['k'] },
        download_keys: () => {
          throw net;
        },
      }),
    ).toEqual({ error: 'app_v2.transfers.retry_errors.net_unreachable', refused: [] });
    expect(await run({ transfer_keys: { kind: 'keys', keys: ['k'] }, download_keys: { jobId: 'j' } })).toEqual({ error: null, refused: [] });
  });

  it('drops a failure once the account changed', async () => {
    const b = backEnd({});
    b.io.invoke = async () => {
      b.account.resetAccountState();
      throw { code: 'net.unreachable', message: 'x' };
    };
    let error: string | null = null;
    await rowAction(item({ engineId: 'out-9', prefix: 'p', dest: '/d' }), 'retry', {
      refused: new Set(),
      refuse: () => {},
      setRetryError: (k) => (error = k),
      changeFolderTitle: '',
      io: b.io,
    });
    expect(error).toBeNull();
  });

  it('maps error codes to texts', () => {
    expect([retryErrorKey({ code: 'net.unreachable', message: '' }), retryErrorKey(new Error('x')), retryErrorKey(null)]).toEqual([
      'app_v2.transfers.retry_errors.net_unreachable',
      'app_v2.transfers.retry_errors.generic',
      'app_v2.transfers.retry_errors.generic',
    ]);
  });
});

describe('upload rows', () => {
  it('offer Retry, Re-send and Keep only while the task list registered them', async () => {
    const up = item({ kind: 'upload', state: 'partial', engineId: 'job-1' });
    const offered = () => (['retry', 'resend', 'keep'] as const).filter((a) => rowHas(up, a, refusedNone));
    expect(offered()).toEqual([]);
    const ran: string[] = [];
    const off = registerUploadActions('job-1', { resend: () => ran.push('resend'), keep: () => ran.push('keep') });
    expect(offered()).toEqual(['resend', 'keep']);
    const ctx: RowContext = { refused: refusedNone, refuse: () => {}, setRetryError: () => {}, changeFolderTitle: '' };
    await rowAction(up, 'keep', ctx);
    expect(ran).toEqual(['keep']);
    const again = registerUploadActions('job-1', { retry: () => {} });
    off(); // an old registration's removal leaves the newer one in place
    expect(offered()).toEqual(['retry']);
    again();
    expect(offered()).toEqual([]);
  });
});

describe('display rules', () => {
  it('finish times: today, yesterday, else day/month, on a 24-hour clock', () => {
    const now = new Date(2026, 0, 1, 10, 0).getTime();
    expect([
      doneWhen(new Date(2026, 0, 1, 0, 5).getTime(), now),
      doneWhen(new Date(2025, 11, 31, 23, 59).getTime(), now),
      doneWhen(new Date(2025, 11, 30, 14, 7).getTime(), now),
      doneWhen(null, now),
    ]).toEqual([{ day: 'today', time: '00:05' }, { day: 'yesterday', time: '23:59' }, { day: '30/12', time: '14:07' }, null]);
  });

  it('long paths keep their last two segments', () => {
    expect(shortPath('/home/artist/very/long/path/to/the/renders/of/this/project/job_42')).toBe('…/project/job_42');
    expect(shortPath('/short/path')).toBe('/short/path');
  });

  it.each([
    ['received', false, ['current', 'todo', 'todo', 'todo'], 'upload'],
    ['uploading', false, ['done', 'current', 'todo', 'todo'], 'uploading'],
    ['creating', false, ['done', 'done', 'current', 'todo'], 'uploaded'],
    ['submitted', false, ['done', 'done', 'done', 'current'], 'uploaded'],
    ['failed', true, ['done', 'failed', 'todo', 'todo'], 'upload_failed'],
    ['retrying', false, ['done', 'done', 'wait', 'todo'], 'uploaded'],
    ['packaged', false, ['done', 'done', 'stop', 'todo'], 'uploaded'],
    ['rejected', false, ['done', 'done', 'failed', 'todo'], 'uploaded'],
  ])('submission steps in state %s', (state, uploadFailed, want, uploadText) => {
    const steps = submissionSteps({ state, uploadFailed, jobId: 77 });
    expect(steps.map((s) => s.status)).toEqual(want);
    expect(steps[1].text).toBe(uploadText);
    expect(steps[3].text).toBe(want[3] === 'todo' ? 'send' : 'sending_id');
  });
});
