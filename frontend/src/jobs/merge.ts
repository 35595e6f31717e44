// The jobs list's pure rules: which rows the four sources give and in what order, which finished live jobs may
// leave the live store, and the chips and search over the rows.
import { isTerminal, stageOf, type JobMeta, type JobStage, type LiveEvent } from './model';

/** The service's page holds this many jobs; older ids are "beyond the page". */
export const APP_PAGE = 10;

export interface QueueRow {
  job_id: number | string;
  backend_job_id: number | null;
  state: string;
  dcc?: string | null;
  [key: string]: unknown;
}

export interface SubmissionLike {
  submissionId: string;
  state?: string;
  jobId?: number | null;
  seq: number;
}

export type MergedEntry =
  | { kind: 'live'; id: number }
  | { kind: 'queue'; id: number; row: QueueRow }
  | { kind: 'recent'; id: number }
  | { kind: 'submission'; submissionId: string; state: string; queue?: QueueRow };

/** The id below which a job is beyond the page: the 10th newest id of the metadata, or its oldest. */
export function beyondPageRef(meta: ReadonlyMap<number, JobMeta>): number | null {
  const ids = [...meta.keys()].sort((a, b) => b - a);
  if (ids.length === 0) return null;
  return ids[Math.min(APP_PAGE, ids.length) - 1];
}

export function isBeyondPage(id: number, meta: ReadonlyMap<number, JobMeta>): boolean {
  const ref = beyondPageRef(meta);
  return ref !== null && id < ref;
}

export interface MergeInput {
  live: ReadonlyMap<number, LiveEvent>;
  queue: readonly QueueRow[];
  submissions: readonly SubmissionLike[];
  meta: ReadonlyMap<number, JobMeta>;
  sawTerminal: ReadonlySet<number>;
}

export interface Merged {
  entries: MergedEntry[];
  empty: boolean;
}

function createdTime(meta: JobMeta | undefined): number {
  const t = meta?.created_at ? Date.parse(meta.created_at) : Number.NaN;
  return Number.isNaN(t) ? -Infinity : t;
}

export function mergeJobSources({ live, queue, submissions, meta, sawTerminal }: MergeInput): Merged {
  const hidden = (id: number) => !live.has(id) && !meta.has(id) && sawTerminal.has(id) && isBeyondPage(id, meta);
  const liveIds = [...live.keys()].sort((a, b) => b - a);
  const keptQueue = queue.filter((r) => r.backend_job_id === null || r.backend_job_id === undefined || (!live.has(r.backend_job_id) && !hidden(r.backend_job_id)));
  const allQueueBackend = new Set(queue.flatMap((r) => (r.backend_job_id != null ? [r.backend_job_id] : [])));
  const keptSubs = submissions
    .filter((s) => {
      if (s.state !== 'submitted' || s.jobId == null) return true;
      if (hidden(s.jobId)) return false;
      return !(live.has(s.jobId) || allQueueBackend.has(s.jobId) || meta.has(s.jobId));
    })
    .sort((a, b) => b.seq - a.seq);
  const recent = [...meta.entries()]
    .filter(([id]) => !live.has(id) && !allQueueBackend.has(id))
    .sort((a, b) => createdTime(b[1]) - createdTime(a[1]))
    .map(([id]) => id);

  const jobs: MergedEntry[] = [];
  const seen = new Set<number>();
  for (const id of liveIds) {
    jobs.push({ kind: 'live', id });
    seen.add(id);
  }
  for (const row of keptQueue) {
    const id = row.backend_job_id;
    if (id == null || seen.has(id)) continue;
    jobs.push({ kind: 'queue', id, row });
    seen.add(id);
  }
  for (const id of recent) {
    if (seen.has(id)) continue;
    jobs.push({ kind: 'recent', id });
    seen.add(id);
  }
  // A stable sort keeps the sources' own order among equal ids (there are none: each id shows once).
  jobs.sort((a, b) => (b as { id: number }).id - (a as { id: number }).id);

  const noBackend = keptQueue.filter((r) => r.backend_job_id == null);
  const asSubmission = (r: QueueRow): MergedEntry => ({ kind: 'submission', submissionId: `q-${r.job_id}`, state: r.state, queue: r });
  const entries: MergedEntry[] = [
    ...keptSubs.map((s): MergedEntry => ({ kind: 'submission', submissionId: s.submissionId, state: s.state ?? '' })),
    ...noBackend.filter((r) => r.state !== 'failed_permanent').map(asSubmission),
    ...jobs,
    ...noBackend.filter((r) => r.state === 'failed_permanent').map(asSubmission),
  ];
  const empty = live.size === 0 && keptQueue.length === 0 && recent.length === 0 && keptSubs.length === 0;
  return { entries, empty };
}

/**
 * After a load: live jobs whose own event is not terminal, was not replaced while the load ran, and whose fresh
 * metadata says terminal leave the live store (the farm's final word wins over a stale live one).
 */
export function staleLiveIds(
  liveBefore: ReadonlyMap<number, LiveEvent>,
  liveNow: ReadonlyMap<number, LiveEvent>,
  meta: ReadonlyMap<number, JobMeta>,
): number[] {
  const out: number[] = [];
  for (const [id, event] of liveNow) {
    if (liveBefore.get(id) !== event) continue;
    if (isTerminal(event.status)) continue;
    if (isTerminal(meta.get(id)?.job_status)) out.push(id);
  }
  return out;
}

/** After the load that follows a terminal notice: whether the finished job leaves the live store. */
export function settles(id: number, meta: ReadonlyMap<number, JobMeta>, sawActive: ReadonlySet<number>): boolean {
  return meta.has(id) || (!sawActive.has(id) && isBeyondPage(id, meta));
}

// ---- chips and search -------------------------------------------------------------------------------------------

export type Filter = 'all' | 'running' | 'paused' | 'failed' | 'done' | 'local';
export const FILTERS: readonly Filter[] = ['all', 'running', 'paused', 'failed', 'done', 'local'];

const RUNNING: ReadonlySet<JobStage> = new Set(['queued', 'analyzing', 'restarting', 'rendering', 'resuming', 'pausing', 'deleting']);

export interface FilterRow {
  id: number;
  scene: string | null;
  stage: JobStage;
  hasLocalOutput: boolean;
}

export function inFilter(row: FilterRow, filter: Filter): boolean {
  switch (filter) {
    case 'all':
      return true;
    case 'running':
      return RUNNING.has(row.stage);
    case 'paused':
      return row.stage === 'paused';
    case 'failed':
      return row.stage === 'failed';
    case 'done':
      return row.stage === 'completed' || row.stage === 'no_output';
    case 'local':
      return row.hasLocalOutput;
  }
}

export function normaliseQuery(query: string): string {
  return query.trim().toLowerCase();
}

/** The digits of an id search: the query without a leading "#" when it is all digits. */
export function idDigits(q: string): string | null {
  const digits = q.startsWith('#') ? q.slice(1) : q;
  return /^\d+$/.test(digits) ? digits : null;
}

export function matchesQuery(row: { id: number; scene: string | null }, query: string): boolean {
  const q = normaliseQuery(query);
  if (!q) return true;
  if (row.scene && row.scene.toLowerCase().includes(q)) return true;
  const digits = idDigits(q);
  return digits !== null && String(row.id).includes(digits);
}

/** The job a search names outright: an optional "#" and exactly seven digits. */
export function webJobOfQuery(query: string): string | null {
  const m = /^#?(\d{7})$/.exec(normaliseQuery(query));
  return m ? m[1] : null;
}

function stageRank(stage: JobStage): number {
  if (stage === 'rendering' || stage === 'resuming' || stage === 'pausing') return 0;
  if (stage === 'restarting' || stage === 'analyzing') return 1;
  if (stage === 'queued') return 2;
  return 3;
}

/** The rows a chip shows, in its order: running puts rendering first; the others keep the merged order. */
export function applyFilter<R extends FilterRow>(rows: readonly R[], filter: Filter, query: string): R[] {
  const kept = rows.filter((r) => inFilter(r, filter) && matchesQuery(r, query));
  if (filter === 'running') return kept.map((r, i) => [r, i] as const).sort((a, b) => stageRank(a[0].stage) - stageRank(b[0].stage) || a[1] - b[1]).map(([r]) => r);
  return kept;
}

/** Counts per chip of the rows matching the search; the local chip adds the older job folders. */
export function chipCounts(rows: readonly FilterRow[], query: string, olderFolders = 0): Record<Filter, number> {
  const out = { all: 0, running: 0, paused: 0, failed: 0, done: 0, local: olderFolders } as Record<Filter, number>;
  for (const r of rows) {
    if (!matchesQuery(r, query)) continue;
    for (const f of FILTERS) if (inFilter(r, f)) out[f] += 1;
  }
  return out;
}

export { stageOf };
