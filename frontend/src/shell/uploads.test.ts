import { describe, expect, it } from 'vitest';

import { Channel, IpcClient } from '../ipc';
import { englishKeepNotice } from '../uploads/keep-notice';
import { AccountState, resetAccountState } from './account';
import { NoticeStore } from './notices';
import { uploadTasks, UploadTasks, type ProgressEvent, type UploadIo, type UploadTask } from './uploads';

const host = new IpcClient(() => ({ call: () => new Promise(() => {}), ready: async () => {} }));

type Handler = (args: Record<string, unknown>) => unknown;

/**
 * A back end answering each command through a handler (a value, a thrown error, or a promise the test settles),
 * with the channels it was handed, a clock the test moves, and the upload action registry as a plain map.
 */
function harness(handlers: Record<string, Handler> = {}) {
  const notices = new NoticeStore(() => 0);
  const account = new AccountState();
  account.noteSignedInUser(1);
  const calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  let clock = 1_000_000;
  let refreshes = 0;
  const timeouts: Array<() => void> = [];
  const actions = new Map<string, { retry?: () => void; resend?: () => void; keep?: () => void }>();
  const io: UploadIo = {
    invoke: async <T,>(name: string, args: Record<string, unknown> = {}) => {
      calls.push({ name, args });
      const handler = handlers[name];
      if (!handler) throw { code: 'internal', message: `no ${name} here` };
      return (await handler(args)) as T;
    },
    channel: <T,>(onmessage: (m: T) => void) => new Channel<T>(onmessage, host),
    captureAccount: () => account.captureAccount(),
    isCurrentAccount: (s) => account.isCurrentAccount(s),
    notices,
    now: () => clock,
    refresh: () => void (refreshes += 1),
    setInterval: () => 0,
    setTimeout: (fn) => void timeouts.push(fn),
    keepNotice: async () => englishKeepNotice,
    registerActions: (jobId, a) => {
      actions.set(jobId, a);
      return () => void actions.delete(jobId);
    },
  };
  const store = new UploadTasks(io);
  const sent = new Map<Channel<unknown>, number>();
  /** Sends a message on the channel passed as `arg` of the last call of `name`. */
  const push = (name: string, arg: string, message: unknown) => {
    const call = calls.filter((c) => c.name === name).at(-1);
    const ch = call?.args[arg] as Channel<unknown>;
    const index = sent.get(ch) ?? 0;
    sent.set(ch, index + 1);
    ch.receive({ index, message });
  };
  const progress = (m: ProgressEvent) => push('upload_start', 'onProgress', m);
  return {
    store,
    notices,
    account,
    calls,
    actions,
    timeouts,
    progress,
    push,
    advance: (ms: number) => void (clock += ms),
    refreshes: () => refreshes,
    names: () => calls.map((c) => c.name),
    texts: () => notices.notifications.map((n) => n.text).reverse(),
  };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('beginning an upload', () => {
  it('scans the picked folders, keys their files below the browse path and starts the run', async () => {
    const h = harness({
      enumerate_dir_files: (a) =>
        a.dir === '/home/u/proj'
          ? [
              { path: '/home/u/proj/a.png', size: 3 },
              { path: '/home/u/proj/sub/b.png', size: 4 },
            ]
          : [],
      upload_start: () => ({ job_id: 'j1' }),
    });
    const started = h.store.beginUpload({ files: ['/tmp/c.txt'], dirs: ['/home/u/proj', '/home/u/empty'], browsePrefix: '/shots/' });
    const task = h.store.tasks[0];
    expect(task).toMatchObject({ id: '1', phase: 'scanning', label: 'Uploading 2 folders', filesTotal: 1 });
    expect(h.store.open).toBe(true);
    expect(h.store.anyActive()).toBe(true);
    await started;
    const start = h.calls.find((c) => c.name === 'upload_start');
    expect(start?.args.entries).toEqual([
      { path: '/tmp/c.txt', rel: 'shots/c.txt' },
      { path: '/home/u/proj/a.png', rel: 'shots/proj/a.png', size: 3 },
      { path: '/home/u/proj/sub/b.png', rel: 'shots/proj/sub/b.png', size: 4 },
    ]);
    expect(h.store.tasks[0]).toMatchObject({ phase: 'preparing', jobId: 'j1', scanFound: 3, filesTotal: 3 });
  });

  it('ends a pick of only empty folders in error without a notice, and a failed scan with its message', async () => {
    const h = harness({ enumerate_dir_files: () => [] });
    await h.store.beginUpload({ dirs: ['/e1', '/e2'] });
    expect(h.store.tasks[0]).toMatchObject({ phase: 'error', error: 'Nothing to upload — the selection has no files.' });
    expect(h.texts()).toEqual([]);

    const bad = harness({ enumerate_dir_files: () => Promise.reject({ code: 'uploads.too-many-files', message: 'more than 100000 files' }) });
    await bad.store.beginUpload({ dirs: ['/big'] });
    expect(bad.store.tasks[0]).toMatchObject({ phase: 'error', error: 'more than 100000 files' });
    expect(bad.texts()).toEqual(['more than 100000 files']);
  });

  it('holds a scene pick for the asset warning until the user proceeds or cancels', async () => {
    const scene = 'C:\\proj\\s.vrscene';
    const h = harness({
      scan_scene_texts: () => [{ path: scene, text: 'a="C:/proj/tex/in.png"; b="D:/lib/out.png"; c="../up.png";' }],
      upload_start: () => ({ job_id: 'j1' }),
    });
    await h.store.beginUpload({ files: [scene, 'C:\\proj\\m.max'], dirs: [] });
    // Files only: the picked folders are none, so every absolute reference is outside.
    expect(h.store.tasks[0].scanWarning).toEqual({
      outRefs: [
        { scene, ref: 'C:/proj/tex/in.png' },
        { scene, ref: 'D:/lib/out.png' },
        { scene, ref: '../up.png' },
      ],
      binaryScenes: ['C:\\proj\\m.max'],
    });
    expect(h.store.tasks[0].phase).toBe('preparing');
    expect(h.names()).not.toContain('upload_start');
    await h.store.proceedUpload('1');
    expect(h.store.tasks[0].scanWarning).toBeUndefined();
    expect(h.names()).toContain('upload_start');

    const c = harness({});
    await c.store.beginUpload({ files: ['/p/only.max'] });
    expect(c.store.tasks[0].scanWarning).toEqual({ outRefs: [], binaryScenes: ['/p/only.max'] });
    c.store.cancelScanWarning('1');
    expect(c.store.tasks[0]).toMatchObject({ phase: 'cancelled' });
    expect(c.store.tasks[0].scanWarning).toBeUndefined();
  });

  it('never lets a slow scene read hold the upload back', async () => {
    const h = harness({ scan_scene_texts: () => new Promise(() => {}), upload_start: () => ({ job_id: 'j1' }) });
    const started = h.store.beginUpload({ files: ['/p/a.obj'] });
    await flush();
    expect(h.timeouts).toHaveLength(1);
    h.timeouts[0]();
    await started;
    expect(h.store.tasks[0].jobId).toBe('j1');
  });

  it.each([
    [{ code: 'uploads.quota-exceeded', message: 'Needs 2 GB more.' }, 'Not enough VLXSpaces storage for this upload. Needs 2 GB more.'],
    ['a plain rejection', 'Upload failed to start.'],
  ])('ends a refused start (%j) in error with a notice', async (error, text) => {
    const h = harness({ upload_start: () => Promise.reject(error) });
    await h.store.beginUpload({ files: ['/a.png'] });
    expect(h.store.tasks[0]).toMatchObject({ phase: 'error', error: text });
    expect(h.texts()).toEqual([text]);
  });

  it('removes a task whose start answers after the account changed, and drops a scan of the old account', async () => {
    const answer = deferred<{ job_id: string }>();
    const h = harness({ upload_start: () => answer.promise });
    const started = h.store.beginUpload({ files: ['/a.png'] });
    await flush();
    h.account.noteSignedInUser(2);
    answer.resolve({ job_id: 'j1' });
    await started;
    expect(h.store.tasks).toEqual([]);
  });
});

describe('following a run', () => {
  async function running(handlers: Record<string, Handler> = {}) {
    const h = harness({ upload_start: () => ({ job_id: 'j1' }), ...handlers });
    await h.store.beginUpload({ files: ['/p/scene.max', '/p/tex/wood.jpg', '/p/a.tmp'], label: 'Scene' });
    await h.store.proceedUpload('1');
    return h;
  }

  it('counts preparation, then progress, and ends complete with one refresh', async () => {
    const h = await running();
    h.push('upload_start', 'onPrepare', { done: 2, total: 3 });
    expect(h.store.tasks[0]).toMatchObject({ phase: 'preparing', prepareDone: 2, filesTotal: 3 });
    h.progress({ bytesCompleted: 50, totalBytes: 200, filesCompleted: 1, totalFiles: 3, currentFile: 'p/scene.max', etaSeconds: 4, bytesPerSec: 10 });
    expect(h.store.tasks[0]).toMatchObject({ phase: 'uploading', pct: 25, currentFile: 'p/scene.max', etaSeconds: 4 });
    h.progress({ finished: true, outcome: 'complete', bytesCompleted: 200, totalBytes: 200, filesCompleted: 3, totalFiles: 3 });
    expect(h.store.tasks[0]).toMatchObject({ phase: 'complete', pct: 100, currentFile: '', filesDone: 3 });
    expect(h.texts()).toEqual(['Upload complete — 3 files']);
    expect(h.refreshes()).toBe(1);
    expect(h.store.anyActive()).toBe(false);
  });

  it('marks a silent upload stalled after 90 s, but never counts paused time, and revives on the next message', async () => {
    const h = await running();
    h.progress({ bytesCompleted: 1, totalBytes: 10 });
    h.advance(80_000);
    h.store.tick();
    expect(h.store.tasks[0].phase).toBe('uploading');
    h.store.setPaused(true);
    h.advance(600_000);
    h.store.tick();
    expect(h.store.tasks[0].phase).toBe('uploading');
    h.store.setPaused(false);
    h.advance(89_000);
    h.store.tick();
    expect(h.store.tasks[0].phase).toBe('uploading');
    h.advance(2_000);
    h.store.tick();
    expect(h.store.tasks[0].phase).toBe('stalled');
    h.progress({ bytesCompleted: 2, totalBytes: 10 });
    expect(h.store.tasks[0].phase).toBe('uploading');
  });

  it('says preparation is slow after 12 s of silence', async () => {
    const h = await running();
    h.advance(12_001);
    h.store.tick();
    expect(h.store.tasks[0]).toMatchObject({ phase: 'preparing', preparingSlow: true });
  });

  it('asks about render-relevant missing files, re-sends with restat, and keeps what uploaded', async () => {
    const submit = deferred<{ synced: boolean; decision: string }>();
    const h = await running({ submit_partial: () => submit.promise });
    h.progress({
      finished: true,
      outcome: 'partial',
      totalFiles: 3,
      filesCompleted: 1,
      failed: 2,
      omittedKeys: [
        { key: 'p/scene.max', reason: 'vanished' },
        { key: 'p/a.tmp', reason: 'timeout' },
      ],
    });
    const task = h.store.tasks[0];
    expect(task.phase).toBe('partial');
    expect(task.askMissing).toEqual({ renderRelevant: ['p/scene.max'], critical: ['p/scene.max'], accepted: [{ key: 'p/scene.max', reason: 'vanished', tier: 'T0' }] });
    expect(h.texts()).toEqual(['Upload finished — 1 file needs attention']);
    // The Transfers screen's row offers Retry, Re-send and Keep while the task holds its entries.
    expect(Object.keys(h.actions.get('j1') ?? {})).toEqual(['retry', 'resend', 'keep']);

    h.store.clearAskMissing('1');
    h.actions.get('j1')?.keep?.();
    await flush();
    expect(h.store.tasks[0]).toMatchObject({ submitBusy: true, userAcceptedPartial: true });
    expect(h.calls.at(-1)).toMatchObject({ name: 'submit_partial', args: { jobId: 'j1', accepted: [{ key: 'p/scene.max', reason: 'vanished', tier: 'T0' }] } });
    submit.resolve({ synced: false, decision: 'held' });
    await flush();
    expect(h.store.tasks[0]).toMatchObject({ phase: 'syncDeferred', pct: 100, submitBusy: false });
    expect(h.texts().slice(1)).toEqual(['Finalizing what uploaded — 1 file missing…', 'Kept what uploaded — 1 file missing; held for review (critical files missing)']);
    expect(h.actions.get('j1')?.keep).toBeUndefined();
  });

  it('returns a failed keep to partial with the reason', async () => {
    const h = await running({ submit_partial: () => Promise.reject({ code: 'auth.account-changed', message: 'another account' }) });
    h.progress({ finished: true, outcome: 'partial', totalFiles: 3, filesCompleted: 2, failed: 1, omittedKeys: [{ key: 'p/tex/wood.jpg' }] });
    await h.store.acceptPartial('1');
    expect(h.store.tasks[0]).toMatchObject({ phase: 'partial', submitBusy: false });
    expect(h.texts().at(-1)).toBe("Couldn't finalize the upload — another account");
  });

  it('re-sends every entry with restat and ignores what the earlier run still says', async () => {
    let n = 0;
    const h = await running({ upload_start: () => ({ job_id: `j${++n}` }) });
    h.progress({ finished: true, outcome: 'partial', totalFiles: 3, filesCompleted: 2, failed: 1, omittedKeys: [{ key: 'p/a.tmp' }] });
    expect(h.store.tasks[0].askMissing).toBeUndefined();
    expect(h.texts()).toEqual(["Upload finished — 1 of 3 files didn't upload"]);
    const first = h.calls.filter((c) => c.name === 'upload_start')[0].args.onProgress as Channel<ProgressEvent>;
    await h.store.retryFailed('1');
    const again = h.calls.filter((c) => c.name === 'upload_start');
    expect(again).toHaveLength(2);
    // The re-send names the run it sends again (its history row is finished by the new run, not left partial).
    expect(again[0].args).not.toHaveProperty('resendOf');
    expect(again[1].args.resendOf).toBe('j1');
    expect(again[1].args.entries).toEqual([
      { path: '/p/scene.max', rel: 'scene.max', restat: true },
      { path: '/p/tex/wood.jpg', rel: 'wood.jpg', restat: true },
      { path: '/p/a.tmp', rel: 'a.tmp', restat: true },
    ]);
    expect(h.store.tasks[0]).toMatchObject({ phase: 'preparing', jobId: 'j2', failedCount: 0, pct: 0 });
    first.receive({ index: 1, message: { finished: true, outcome: 'failed' } });
    expect(h.store.tasks[0].phase).toBe('preparing');
    expect([...h.actions.keys()]).toEqual(['j2']);
  });
});

describe('cancelling', () => {
  it('cancels a run still waiting for its start answer at once, and stops the run when the answer brings its job id', async () => {
    const answer = deferred<{ job_id: string }>();
    const h = harness({ upload_start: () => answer.promise, upload_cancel: () => null });
    const started = h.store.beginUpload({ files: ['/a.png'] });
    await flush();
    h.store.cancel('1');
    expect(h.store.tasks[0]).toMatchObject({ phase: 'cancelled', cancelRequested: true });
    expect(h.store.anyActive()).toBe(false);
    answer.resolve({ job_id: 'late' });
    await started;
    expect(h.calls.at(-1)).toEqual({ name: 'upload_cancel', args: { jobId: 'late' } });
    expect(h.store.tasks[0].phase).toBe('cancelled');
    expect(h.store.tasks[0].jobId).toBeUndefined();
    expect(h.actions.size).toBe(0);
  });

  it('stops the run of a task dismissed after its cancel, before the answer came', async () => {
    const answer = deferred<{ job_id: string }>();
    const h = harness({ upload_start: () => answer.promise, upload_cancel: () => null });
    const started = h.store.beginUpload({ files: ['/a.png'] });
    await flush();
    h.store.cancel('1');
    h.store.dismiss('1');
    answer.resolve({ job_id: 'late' });
    await started;
    expect(h.store.tasks).toEqual([]);
    expect(h.names()).toContain('upload_cancel');
  });

  it('cancels a retry still waiting for its start without touching the run that ended before', async () => {
    const second = deferred<{ job_id: string }>();
    let n = 0;
    const h = harness({ upload_start: () => (++n === 1 ? { job_id: 'j1' } : second.promise), upload_cancel: () => null });
    await h.store.beginUpload({ files: ['/a.png'] });
    h.progress({ finished: true, outcome: 'failed', failedReason: 'uploads.poisoned' });
    const retried = h.store.retryFailed('1');
    await flush();
    h.store.cancel('1');
    expect(h.store.tasks[0].phase).toBe('cancelled');
    expect(h.names()).not.toContain('upload_cancel');
    second.resolve({ job_id: 'j2' });
    await retried;
    expect(h.calls.at(-1)).toEqual({ name: 'upload_cancel', args: { jobId: 'j2' } });
  });

  it('with a job id asks the back end and waits for the final message', async () => {
    const h = harness({ upload_start: () => ({ job_id: 'j1' }), upload_cancel: () => null });
    await h.store.beginUpload({ files: ['/a.png', '/b.png'] });
    h.progress({ filesCompleted: 1, totalFiles: 2 });
    h.store.cancel('1');
    expect(h.calls.at(-1)).toEqual({ name: 'upload_cancel', args: { jobId: 'j1' } });
    expect(h.store.tasks[0].phase).toBe('uploading');
    h.progress({ finished: true, outcome: 'partial', filesCompleted: 1, totalFiles: 2 });
    expect(h.store.tasks[0].phase).toBe('cancelled');
    expect(h.texts()).toEqual(['Upload cancelled — 1 of 2 uploaded']);
  });
});

describe('pause switch and re-attaching', () => {
  it.each([
    [{ upload_pause_all: () => null }, true, ['upload_pause_all']],
    [{ upload_pause_all: () => Promise.reject('no'), upload_paused: () => false }, false, ['upload_pause_all', 'upload_paused']],
  ] as Array<[Record<string, Handler>, boolean, string[]]>)('toggles through the back end, asking it when the switch failed', async (handlers, want, names) => {
    const h = harness(handlers);
    await h.store.togglePause();
    expect(h.store.paused).toBe(want);
    expect(h.names()).toEqual(names);
  });

  it('re-attaches running uploads it does not hold yet, with no entries to retry', async () => {
    const h = harness({
      upload_active: () => [
        { jobId: 'r1', progress: { bytesCompleted: 5, totalBytes: 10, filesCompleted: 1, totalFiles: 4 } },
        { jobId: 'r1-dup-ignored' },
      ],
      upload_attach: () => null,
    });
    await h.store.reconcile();
    await h.store.reconcile();
    expect(h.store.tasks.map((t) => [t.jobId, t.label, t.phase, t.pct])).toEqual([
      ['r1-dup-ignored', 'Uploading (resumed)', 'uploading', 0],
      ['r1', 'Uploading (resumed)', 'uploading', 50],
    ]);
    expect(h.names().filter((n) => n === 'upload_attach')).toHaveLength(2);
    h.push('upload_attach', 'onProgress', { finished: true, outcome: 'complete', filesCompleted: 4, totalFiles: 4 });
    expect(h.store.tasks[0].phase).toBe('complete');
    expect(h.actions.size).toBe(0);
    await h.store.retryFailed(h.store.tasks[1].id);
    expect(h.names()).not.toContain('upload_start');
  });

  it('forgets every task and handler with the account', async () => {
    const h = harness({ upload_start: () => ({ job_id: 'j1' }) });
    await h.store.beginUpload({ files: ['/a.png'] });
    expect(h.actions.has('j1')).toBe(true);
    h.store.forgetAccount();
    expect(h.store.tasks).toEqual([]);
    expect(h.actions.size).toBe(0);
    h.progress({ finished: true, outcome: 'complete' });
    expect(h.texts()).toEqual([]);

    // The page's own list is emptied by the page's account reset.
    uploadTasks.tasks = [{ id: 'u1' } as UploadTask];
    resetAccountState();
    expect(uploadTasks.tasks).toEqual([]);
  });
});
