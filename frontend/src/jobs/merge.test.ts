import { describe, expect, it } from 'vitest';

import type { JobMeta, LiveEvent } from './model';
import {
  applyFilter,
  chipCounts,
  isBeyondPage,
  matchesQuery,
  mergeJobSources,
  settles,
  staleLiveIds,
  webJobOfQuery,
  type FilterRow,
  type MergeInput,
  type QueueRow,
} from './merge';

const metaOf = (...rows: Array<[number, string?, string?]>) =>
  new Map<number, JobMeta>(rows.map(([id, status, created]) => [id, { job_id: id, job_status: status ?? 'JobCompleted', created_at: created ?? `2026-01-01T00:00:${String(id % 60).padStart(2, '0')}Z` }]));
const ev = (id: number, status: string, seq = 1): LiveEvent => ({ backendJobId: id, status, seq, userId: 1 });
const liveOf = (...events: LiveEvent[]) => new Map(events.map((e) => [e.backendJobId, e]));
const q = (job_id: number, backend_job_id: number | null, state = 'submitted'): QueueRow => ({ job_id, backend_job_id, state });

function merge(part: Partial<MergeInput>) {
  return mergeJobSources({ live: new Map(), queue: [], submissions: [], meta: new Map(), sawTerminal: new Set(), ...part });
}
const shape = (part: Partial<MergeInput>) =>
  merge(part).entries.map((e) => (e.kind === 'submission' ? `s:${e.submissionId}` : `${e.kind}:${e.id}`));

describe('the page rule', () => {
  it('puts ids below the 10th newest (or the oldest when fewer) beyond the page', () => {
    const twelve = metaOf(...Array.from({ length: 12 }, (_, i) => [100 + i] as [number]));
    expect([isBeyondPage(102, twelve), isBeyondPage(101, twelve), isBeyondPage(50, metaOf([60], [70])), isBeyondPage(1, new Map())]).toEqual([
      false,
      true,
      true,
      false,
    ]);
  });
});

describe('mergeJobSources', () => {
  it('shows each job once, in the documented order', () => {
    const got = shape({
      live: liveOf(ev(50, 'JobStarted')),
      queue: [q(1, 50), q(2, 40), q(3, null, 'pending'), q(4, null, 'failed_permanent')],
      submissions: [
        { submissionId: 'a', state: 'uploading', seq: 2 },
        { submissionId: 'b', state: 'received', seq: 9 },
        { submissionId: 'c', state: 'submitted', jobId: 45, seq: 5 },
        { submissionId: 'd', state: 'submitted', jobId: 50, seq: 6 },
      ],
      meta: metaOf([50], [45], [40], [30]),
    });
    expect(got).toEqual(['s:b', 's:a', 's:q-3', 'live:50', 'recent:45', 'queue:40', 'recent:30', 's:q-4']);
  });

  it('hides a finished job beyond the page that left the metadata, with its queue and plug-in rows', () => {
    const meta = metaOf(...Array.from({ length: 10 }, (_, i) => [200 + i] as [number]));
    const part = { meta, sawTerminal: new Set([150]), queue: [q(7, 150)], submissions: [{ submissionId: 'x', state: 'submitted', jobId: 150, seq: 1 }] };
    expect(shape(part)).not.toContain('queue:150');
    expect(shape(part).some((s) => s === 's:x')).toBe(false);
    // Not seen finished: the row stays.
    expect(shape({ ...part, sawTerminal: new Set() })).toContain('queue:150');
  });

  it('orders recent jobs by id with the live and queued ones, and is empty only with nothing at all', () => {
    expect(shape({ meta: metaOf([9, 'JobCompleted', '2026-01-02T00:00:00Z'], [12, 'JobCompleted', '2026-01-01T00:00:00Z']) })).toEqual([
      'recent:12',
      'recent:9',
    ]);
    expect(merge({}).empty).toBe(true);
    expect(merge({ queue: [q(1, null, 'failed_permanent')] }).empty).toBe(false);
  });
});

describe('settling finished jobs', () => {
  it('drops a stale live job only when its event was not replaced during the load', () => {
    const a = ev(1, 'JobStarted');
    const b = ev(2, 'JobStarted');
    const c = ev(3, 'JobCompleted');
    const before = liveOf(a, b, c);
    const replaced = ev(2, 'JobStarted', 2);
    const now = liveOf(a, replaced, c);
    expect(staleLiveIds(before, now, metaOf([1, 'JobFailed'], [2, 'JobFailed'], [3, 'JobCompleted']))).toEqual([1]);
  });

  it('settles a finished job once the metadata has it, or when it was never seen active and is beyond the page', () => {
    const meta = metaOf(...Array.from({ length: 10 }, (_, i) => [100 + i] as [number]));
    expect([settles(105, meta, new Set([105])), settles(50, meta, new Set()), settles(50, meta, new Set([50])), settles(120, meta, new Set())]).toEqual([
      true,
      true,
      false,
      false,
    ]);
  });
});

describe('chips and search', () => {
  const rows: FilterRow[] = [
    { id: 1234567, scene: 'Kitchen_v12.max', stage: 'queued', hasLocalOutput: false },
    { id: 812, scene: 'street.blend', stage: 'rendering', hasLocalOutput: true },
    { id: 900, scene: null, stage: 'analyzing', hasLocalOutput: false },
    { id: 77, scene: 'hall.c4d', stage: 'failed', hasLocalOutput: false },
    { id: 66, scene: 'yard.ma', stage: 'no_output', hasLocalOutput: true },
    { id: 55, scene: 'a.ma', stage: 'paused', hasLocalOutput: false },
    { id: 44, scene: 'b.ma', stage: 'pausing', hasLocalOutput: false },
  ];

  it.each([
    ['12', [1234567, 812]],
    ['#812', [812]],
    [' KITCHEN ', [1234567]],
    ['#', []],
    ['', [1234567, 812, 900, 77, 66, 55, 44]],
  ])('search %j', (query, ids) => expect(rows.filter((r) => matchesQuery(r, query)).map((r) => r.id)).toEqual(ids));

  it('orders the running chip by stage and counts every chip against the search', () => {
    expect(applyFilter(rows, 'running', '').map((r) => r.id)).toEqual([812, 44, 900, 1234567]);
    expect(applyFilter(rows, 'done', '').map((r) => r.id)).toEqual([66]);
    expect(chipCounts(rows, '', 3)).toEqual({ all: 7, running: 4, paused: 1, failed: 1, done: 1, local: 5 });
    expect(chipCounts(rows, 'ma', 0)).toEqual({ all: 4, running: 2, paused: 1, failed: 0, done: 1, local: 1 });
  });

  it.each([
    ['#1234567', '1234567'],
    ['1234567', '1234567'],
    ['#123456', null],
    ['12345678', null],
    ['#12a4567', null],
  ])('%j names a web job: %j', (query, id) => expect(webJobOfQuery(query)).toBe(id));
});
