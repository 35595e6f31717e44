import { describe, expect, it } from 'vitest';

import {
  attentionOf,
  buildWorld,
  censusOf,
  chipsOf,
  countsOf,
  destStillUnavailable,
  downloadRetrySpec,
  itemOfRow,
  localMidnight,
  motionOf,
  nextTrack,
  rowPhase,
  sortByPhase,
  submissionEntry,
  transfersBadge,
  type PhaseClock,
  type Track,
  type TransferRow,
  type WorldInput,
} from './model';

// Noon of a fixed local day, so "today" and "yesterday" hold whatever the machine's time zone.
const NOON = new Date(2026, 5, 10, 12, 0, 0).getTime();
const sec = (msValue: number) => msValue / 1000;
const clock = (over: Partial<PhaseClock> = {}): PhaseClock => ({ now: NOON, paused: false, gateOpenedAt: null, resumedAt: new Map(), ...over });

let nextId = 1;
function row(over: Partial<TransferRow>): TransferRow {
  return { id: nextId++, kind: 'upload', state: 'running', startedAt: sec(NOON - 60_000), ...over };
}

function world(rows: TransferRow[], over: Partial<WorldInput> = {}) {
  return buildWorld({
    rows,
    submissions: [],
    tracks: new Map(),
    paused: false,
    offline: false,
    offlineSince: null,
    now: NOON,
    gateOpenedAt: null,
    resumedAt: new Map(),
    ...over,
  });
}

describe('row phase', () => {
  it.each([
    ['running', 'uploading', 'running'],
    ['complete', 'complete', 'complete'],
    ['sync-deferred', 'syncDeferred', 'complete'],
    ['partial', 'partial', 'failed'],
    ['failed', 'error', 'failed'],
    ['interrupted', 'error', 'failed'],
    ['submitted', null, null],
  ])('%s: upload %s, download %s', (state, up, down) => {
    const r = row({ state });
    expect(rowPhase(r, true, clock())).toBe(up);
    expect(rowPhase(r, false, clock())).toBe(down);
  });

  it('a running upload stalls after 90 s without progress, counted from the later of progress and resume', () => {
    const quiet = (lastMs: number) => row({ live: { lastProgressAt: sec(lastMs), bytesPerSec: 0 } });
    const cases: Array<[string, TransferRow, Partial<PhaseClock>, string]> = [
      ['89 s quiet', quiet(NOON - 89_000), {}, 'uploading'],
      ['90 s quiet', quiet(NOON - 90_000), {}, 'stalled'],
      ['paused by the switch', quiet(NOON - 600_000), { paused: true }, 'uploading'],
      ['paused itself', { ...quiet(NOON - 600_000), paused: true }, {}, 'uploading'],
      ['switch lifted 30 s ago after ten minutes paused', quiet(NOON - 630_000), { gateOpenedAt: NOON - 30_000 }, 'uploading'],
      ['switch lifted 90 s ago', quiet(NOON - 630_000), { gateOpenedAt: NOON - 90_000 }, 'stalled'],
      ['no progress time known', row({ live: { bytesPerSec: 0 } }), {}, 'uploading'],
    ];
    for (const [name, r, over, want] of cases) expect(rowPhase(r, true, clock(over)), name).toBe(want);
    const resumed = quiet(NOON - 630_000);
    expect(rowPhase(resumed, true, clock({ resumedAt: new Map([[resumed.id, NOON - 10_000]]) }))).toBe('uploading');
  });
});

describe('items from rows', () => {
  it('maps kinds and leaves unknown kinds out', () => {
    const kinds = ['upload', 'output', 'autodl', 'folder', 'keys', 'plugin', 'mystery'].map((kind) => itemOfRow(row({ kind }), clock()));
    expect(kinds.map((i) => i && [i.kind, i.picked])).toEqual([
      ['upload', false],
      ['output', false],
      ['output-auto', false],
      ['folder', false],
      ['output', true],
      null,
      null,
    ]);
  });

  it('derives target, label, scene and the optional byte and file figures', () => {
    const folder = itemOfRow(row({ kind: 'folder', prefix: 'velmora_42_vlxspaces/proj/renders/', dest: '/dl/renders', bytesTotal: 0, bytesDone: 0, filesTotal: 0 }), clock())!;
    expect([folder.target, folder.label, folder.bytesDone, folder.bytesTotal, folder.filesTotal]).toEqual(['proj/renders', 'renders', undefined, undefined, undefined]);
    const output = itemOfRow(row({ kind: 'output', label: 'street.max', prefix: 'elsewhere/x', bytesDone: 5, backendJobId: 12 }), clock())!;
    expect([output.target, output.scene, output.bytesDone, output.bytesTotal, output.job]).toEqual(['street.max', 'street.max', 5, undefined, 12]);
    const upload = itemOfRow(row({ target: 'scenes/a', reasonCode: 'uploads.quota-exceeded', state: 'failed' }), clock())!;
    expect([upload.target, upload.quota, upload.disk, upload.phase]).toEqual(['scenes/a', true, false, 'error']);
    const moving = itemOfRow(row({ kind: 'output', live: { bytesPerSec: 300, currentFile: 'f1.exr', lastProgressAt: sec(NOON) } }), clock())!;
    expect([moving.speed, moving.file]).toEqual([300, 'f1.exr']);
    const disk = itemOfRow(row({ kind: 'output', state: 'failed', reasonCode: 'downloads.disk-full' }), clock())!;
    expect(disk.disk).toBe(true);
  });
});

describe('world', () => {
  const yesterday = sec(NOON - 24 * 3600_000);
  const lastWeek = sec(NOON - 7 * 24 * 3600_000);

  it('keeps what moves, what ended today and sync-deferred uploads; drops finished rows from the sections', () => {
    const rows = [
      row({ kind: 'output', state: 'failed', finishedAt: yesterday, backendJobId: 1 }),
      row({ kind: 'output', state: 'failed', finishedAt: sec(NOON - 1000), backendJobId: 2 }),
      row({ state: 'sync-deferred', finishedAt: lastWeek, target: 'old' }),
      row({ state: 'complete', finishedAt: sec(NOON - 1000), target: 'fresh' }),
      row({ kind: 'folder', state: 'running', startedAt: lastWeek, prefix: 'p/f' }),
    ];
    const w = world(rows);
    expect(w.up.map((e) => e.display)).toEqual(['syncDeferred']);
    expect(w.down.map((e) => [e.kind, e.display])).toEqual([
      ['output', 'failed'],
      ['folder', 'running'],
    ]);
    expect(w.done.map((d) => [d.kind, d.name])).toEqual([['upload', 'fresh']]);
    expect([w.empty, w.idle]).toEqual([false, false]);
  });

  it('shows two whole-output rows of one job once, and a keys download of that job apart', () => {
    const w = world([
      row({ kind: 'output', backendJobId: 7, engineId: 'out-7' }),
      row({ kind: 'output', backendJobId: 7, engineId: 'older' }),
      row({ kind: 'keys', backendJobId: 7, engineId: 'k1' }),
      row({ kind: 'output', backendJobId: 8 }),
    ]);
    expect(w.down.map((i) => [i.job, i.picked, i.engineId])).toEqual([
      [7, false, 'out-7'],
      [7, true, 'k1'],
      [8, false, null],
    ]);
  });

  it('offline: uploads stall at once, downloads show "net" only after 90 s', () => {
    const rows = [row({}), row({ kind: 'folder' })];
    const at60 = world(rows, { offline: true, offlineSince: NOON - 60_000 });
    expect([at60.up[0].display, at60.down[0].display, at60.netDown]).toEqual(['stalled', 'running', false]);
    const at90 = world(rows, { offline: true, offlineSince: NOON - 90_000 });
    expect([at90.up[0].display, at90.down[0].display, at90.netDown]).toEqual(['stalled', 'net', true]);
    expect(world(rows, { offline: true, offlineSince: null }).netDown).toBe(true);
  });

  it('sorts each section by display phase, ties in row order', () => {
    const w = world([
      row({ target: 'a' }),
      row({ target: 'b', state: 'partial', finishedAt: sec(NOON) }),
      row({ target: 'c', paused: true }),
      row({ target: 'd', state: 'failed', finishedAt: sec(NOON) }),
      row({ target: 'e', state: 'sync-deferred', finishedAt: sec(NOON) }),
      row({ target: 'f' }),
    ]);
    expect(w.up.map((e) => ('target' in e ? e.target : null))).toEqual(['d', 'b', 'c', 'a', 'f', 'e']);
    expect(sortByPhase([{ display: 'weird' }, { display: 'complete' }, { display: 'error' }], 9).map((e) => e.display)).toEqual(['error', 'complete', 'weird']);
  });

  it('is idle and not empty with only finished work today; empty with nothing', () => {
    const rows = [1, 2, 3].map((n) => row({ state: 'complete', finishedAt: sec(NOON - n * 1000), target: `t${n}`, filesDone: n, bytesTotal: 10 * n }));
    const w = world(rows);
    expect([w.empty, w.idle, w.done.length]).toEqual([false, true, 3]);
    expect(w.done[0]).toMatchObject({ dir: 'up', kind: 'upload', name: 't1', files: 1, bytes: 10 });
    const none = world([]);
    expect([none.empty, none.idle]).toEqual([true, true]);
  });

  it('done today: plug-in rows with a job, downloads by kind, uploads not still open under the same target', () => {
    const today = sec(NOON - 5000);
    const w = world(
      [
        row({ kind: 'plugin', state: 'submitted', backendJobId: 55, label: 'street.hip', finishedAt: today }),
        row({ kind: 'plugin', state: 'submitted', backendJobId: null, label: 'nojob.max', finishedAt: today }),
        row({ kind: 'output', state: 'sync-deferred', backendJobId: 9, finishedAt: sec(NOON - 4000), filesDone: 4, dest: '/dl/9' }),
        row({ kind: 'folder', state: 'complete', prefix: 'velmora_1_vlxspaces/a/b', finishedAt: sec(NOON - 3000) }),
        row({ kind: 'upload', state: 'complete', target: 'busy', finishedAt: sec(NOON - 2000) }),
        row({ kind: 'upload', state: 'running', target: 'busy' }),
        row({ kind: 'folder', state: 'complete', prefix: 'x/y', finishedAt: yesterday }),
      ],
      { submissions: [submissionEntry({ submissionId: 's', sceneName: 'street.hip', dcc: '', jobId: 55, state: 'submitted' })] },
    );
    expect(w.done.map((d) => [d.dir, d.kind, d.name, d.dcc ?? null, d.job])).toEqual([
      ['down', 'folder', 'b', null, null],
      ['down', 'output', '#9', null, 9],
      ['up', 'plugin', 'street.hip', 'houdini', 55],
    ]);
  });

  it('brings the asked item into focus: key, engine id or submission id, else the job of a download', () => {
    const rows = [row({ kind: 'output', engineId: 'out-12', backendJobId: 12 }), row({ engineId: 'up-1' }), row({ kind: 'folder', backendJobId: 30 })];
    const subs = [submissionEntry({ submissionId: 'abc', state: 'uploading', sceneName: 's' })];
    const focus = (transfer: string | null, job: number | null) => world(rows, { submissions: subs, focus: { transfer, job } }).focus;
    const [out, up] = [`tr-${rows[0].id}`, `tr-${rows[1].id}`];
    expect([focus('out-12', null), focus(out, null), focus('up-1', 12), focus('abc', null), focus(null, 12), focus(null, 30), focus('nothing', 99)]).toEqual([
      out,
      out,
      up,
      'sub-abc',
      out,
      `tr-${rows[2].id}`,
      null,
    ]);
  });
});

describe('submissions', () => {
  it('marks a failure during upload, and out-of-credit errors', () => {
    const e = submissionEntry({ submissionId: 'x', state: 'failed', errorCode: 'render.out-of-money', history: ['received', 'uploading', 'failed'] });
    expect([e.uploadFailed, e.outOfCredits]).toEqual([true, true]);
    expect(submissionEntry({ submissionId: 'y', state: 'failed', history: [{ state: 'creating' }, { state: 'failed' }] }).uploadFailed).toBe(false);
  });

  it('tracks stalls: restart when not uploading, hold while paused, recover once bytes move again', () => {
    const up = (bytes: number) => submissionEntry({ submissionId: 's', state: 'uploading', bytesCompleted: bytes });
    let t: Track = nextTrack(undefined, up(10), 0, false);
    t = nextTrack(t, up(10), 60_000, false);
    expect([t.movedAt, t.stalledOnce, motionOf(t, 60_000)]).toEqual([0, false, 'uploading']);
    t = nextTrack(t, up(10), 95_000, false);
    expect([t.stalledOnce, motionOf(t, 95_000)]).toEqual([true, 'stalled']);
    t = nextTrack(t, up(20), 100_000, false);
    expect([t.movedAt, motionOf(t, 100_000)]).toEqual([100_000, 'recovered']);
    const paused = nextTrack(t, up(20), 500_000, true);
    expect([paused.movedAt, paused.stalledOnce]).toEqual([500_000, true]);
    const queued = nextTrack(t, submissionEntry({ submissionId: 's', state: 'creating' }), 600_000, false);
    expect(queued).toEqual({ bytes: 0, movedAt: 600_000, stalledOnce: false });
  });

  it('keeps received, uploading, creating and upload failures; shows paused and offline as such', () => {
    const subs = ['received', 'uploading', 'creating', 'submitted', 'queued'].map((state, i) => submissionEntry({ submissionId: `s${i}`, state, sceneName: state }));
    subs.push(submissionEntry({ submissionId: 'f', state: 'failed', history: ['uploading', 'failed'] }));
    const w = world([], { submissions: subs });
    expect(w.up.map((e) => e.display)).toEqual(['failed', 'received', 'uploading', 'creating']);
    expect(world([], { submissions: subs, paused: true }).up.map((e) => e.display)).toContain('paused');
    expect(world([], { submissions: subs, offline: true }).up.map((e) => e.display)).toContain('stalled');
  });
});

describe('counts and chrome figures', () => {
  const rows = () => [
    row({ target: 'a' }),
    row({ target: 'b', state: 'partial', finishedAt: sec(NOON) }),
    row({ kind: 'output', backendJobId: 3 }),
    row({ kind: 'autodl', backendJobId: 4 }),
    row({ kind: 'folder', state: 'failed', finishedAt: sec(NOON) }),
  ];

  it('counts and chips in their order with jump targets', () => {
    const w = world(rows(), { submissions: [submissionEntry({ submissionId: 'z', state: 'failed', errorCode: 'render.out-of-money', history: ['uploading', 'failed'] })] });
    const c = countsOf(w);
    expect([c.up, c.down, c.auto, c.partial, c.bad, c.needs, c.moving]).toEqual([1, 1, 1, 1, 2, 2, 2]);
    const chips = chipsOf(w);
    expect(chips.map((ch) => [ch.id, ch.length, ch.tone])).toEqual([
      ['up', 1, 'plain'],
      ['down', 1, 'plain'],
      ['partial', 1, 'warning'],
      ['bad', 2, 'error'],
      ['auto', 1, 'muted'],
    ]);
    expect(chips.find((ch) => ch.id === 'bad')!.target).toBe('sub-z');
    expect(transfersBadge(w)).toEqual({ count: 2, tone: 'warning' });
    expect(attentionOf(w).kind).toBe('need');
  });

  it('pause all turns every moving row to paused, in counts, badge and attention', () => {
    const w = world(rows(), { paused: true });
    const c = countsOf(w);
    expect([c.paused, c.up, c.down, c.auto]).toEqual([3, 0, 0, 0]);
    expect(chipsOf(w)[0]).toMatchObject({ id: 'paused', length: 3, tone: 'muted' });
    expect(attentionOf(w).kind).toBe('paused');
    expect(censusOf(w)).toEqual({ plugin: [], ups: 1, downs: 2, autos: 1, total: 3 });
    expect(transfersBadge(world([row({ kind: 'folder' })]))).toEqual({ count: 1, tone: 'plain' });
    expect(transfersBadge(world([]))).toBeNull();
  });
});

describe('destination unavailable', () => {
  const held = { code: 'downloads.disk-full', dest: 'D:\\Renders\\' };
  it.each([
    ['no later download', [], true],
    ['a download into it finished after', [row({ kind: 'folder', state: 'complete', dest: 'd:/renders/job 1', finishedAt: sec(NOON + 1000) })], false],
    ['finished before it arrived', [row({ kind: 'folder', state: 'complete', dest: 'd:/renders', finishedAt: sec(NOON - 1000) })], true],
    ['into another folder', [row({ kind: 'output', state: 'complete', dest: 'd:/renders2', finishedAt: sec(NOON + 1000) })], true],
    ['an upload', [row({ kind: 'upload', state: 'complete', dest: 'd:/renders', finishedAt: sec(NOON + 1000) })], true],
  ])('%s', (_name, rows, want) => {
    expect(destStillUnavailable(rows as TransferRow[], held, NOON)).toBe(want);
  });
});

describe('download retry spec', () => {
  it.each([
    ['output with a stable id', { kind: 'output', engineId: 'out-3', prefix: 'p', dest: '/d' }, { prefix: 'p', dest: '/d', id: 'out-3' }],
    ['folder with a stable id', { kind: 'folder', engineId: 'fold-0123456789abcdef', prefix: 'p', dest: '/d' }, { prefix: 'p', dest: '/d', id: 'fold-0123456789abcdef' }],
    ['engine id that is not stable', { kind: 'output', engineId: 'abc', prefix: 'p', dest: '/d' }, null],
    ['no destination', { kind: 'output', engineId: 'out-3', prefix: 'p' }, null],
    ['picked keys', { kind: 'keys', engineId: 'out-3', prefix: 'p', dest: '/d' }, null],
    ['upload', { kind: 'upload', engineId: 'out-3', prefix: 'p', dest: '/d' }, null],
  ])('%s', (_name, over, want) => {
    expect(downloadRetrySpec(itemOfRow(row({ state: 'failed', ...over }), clock())!)).toEqual(want);
  });
});

it('local midnight is the start of the local day', () => {
  expect(localMidnight(NOON)).toBe(new Date(2026, 5, 10).getTime());
});
