// The rules that turn the back end's transfer rows and the plug-in submissions into what every view of transfers
// shows: items with a phase, the sections, what finished today, the counts of the status bar and side bar, and
// the item a link asks to bring into view. Everything here is pure: the store feeds it and the views read it.

/** No byte for this long while moving means the transfer stalled. */
export const STALL_MS = 90_000;

export interface LiveProgress {
  bytesPerSec?: number | null;
  currentFile?: string | null;
  /** Seconds since the epoch. */
  lastProgressAt?: number | null;
}

/** One row of the transfer history, as `transfers_list` answers it. */
export interface TransferRow {
  id: number;
  kind: string;
  engineId?: string | null;
  backendJobId?: number | null;
  label?: string | null;
  prefix?: string | null;
  dest?: string | null;
  bytesTotal?: number | null;
  bytesDone?: number | null;
  filesTotal?: number | null;
  filesDone?: number | null;
  filesFailed?: number | null;
  state: string;
  paused?: boolean | null;
  reasonCode?: string | null;
  /** Seconds since the epoch. */
  startedAt?: number | null;
  finishedAt?: number | null;
  target?: string | null;
  guideSeen?: boolean | null;
  live?: LiveProgress | null;
}

export type ItemKind = 'upload' | 'output' | 'output-auto' | 'folder';
export type RowPhase = 'uploading' | 'stalled' | 'running' | 'complete' | 'syncDeferred' | 'partial' | 'error' | 'failed';

export interface TransferItem {
  id: string;
  kind: ItemKind;
  picked: boolean;
  phase: RowPhase;
  rowId: number;
  engineId: string | null;
  job: number | null;
  prefix: string | null;
  dest: string | null;
  paused: boolean;
  reasonCode: string | null;
  target: string | null;
  label: string | null;
  scene: string | null;
  bytesDone?: number;
  bytesTotal?: number;
  filesTotal?: number;
  filesDone: number;
  failedCount: number;
  speed?: number;
  file?: string;
  disk: boolean;
  quota: boolean;
  /** Milliseconds since the epoch. */
  startedAt: number | null;
  finishedAt: number | null;
}

/** A plug-in submission as the transfer views need it. */
export interface SubmissionEntry {
  submissionId: string;
  sceneName: string;
  dcc: string;
  state: string;
  filesCompleted: number;
  totalFiles: number;
  bytesCompleted: number;
  totalBytes: number;
  bytesPerSec: number;
  jobId: number | null;
  error: string | null;
  errorCode: string | null;
  note: string | null;
  history: string[];
  outOfCredits: boolean;
  uploadFailed: boolean;
}

export interface Track {
  bytes: number;
  /** When the bytes last moved (ms). */
  movedAt: number;
  stalledOnce: boolean;
}

export type Motion = 'uploading' | 'stalled' | 'recovered';

/** A submission entry in a section: the entry with its display phase and how its bytes move. */
export interface SubmissionItem extends SubmissionEntry {
  id: string;
  display: string;
  motion: Motion;
}

export interface ShownItem extends TransferItem {
  display: string;
}

export type UpEntry = ShownItem | SubmissionItem;

export interface DoneEntry {
  key: string;
  dir: 'up' | 'down';
  kind: 'plugin' | 'upload' | ItemKind;
  name: string;
  dcc?: string | null;
  job: number | null;
  target?: string | null;
  files?: number;
  bytes?: number;
  dest?: string | null;
  finishedAt: number | null;
}

export interface World {
  up: UpEntry[];
  down: ShownItem[];
  done: DoneEntry[];
  paused: boolean;
  offline: boolean;
  netDown: boolean;
  empty: boolean;
  idle: boolean;
  focus: string | null;
}

export interface Focus {
  transfer?: string | null;
  job?: number | null;
}

export interface WorldInput {
  rows: TransferRow[];
  submissions: SubmissionEntry[];
  tracks: ReadonlyMap<string, Track>;
  paused: boolean;
  offline: boolean;
  offlineSince: number | null;
  now: number;
  gateOpenedAt: number | null;
  resumedAt: ReadonlyMap<number, number>;
  focus?: Focus;
}

// ---- small helpers ------------------------------------------------------------------------------------------------

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const ms = (seconds: unknown): number | null => (typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 0 ? seconds * 1000 : null);

export function lastSegment(path: string | null | undefined): string | null {
  if (!path) return null;
  const segs = path.split(/[\\/]/).filter((s) => s !== '');
  return segs.length ? segs[segs.length - 1] : null;
}

const STORAGE_ROOT = /^velmora_.*_vlxspaces$/;

/** The prefix as a folder of the space: without its storage root segment, or null when it has none. */
export function spaceFolderOf(prefix: string | null | undefined): string | null {
  if (!prefix) return null;
  const segs = prefix.split('/').filter((s) => s !== '');
  if (segs.length === 0 || !STORAGE_ROOT.test(segs[0])) return null;
  return segs.slice(1).join('/');
}

/** Paths compared as the same folder: lower case, "\" as "/", no trailing "/". */
export function samePathKey(path: string): string {
  return path.toLowerCase().replace(/\\/g, '/').replace(/\/+$/, '');
}

/** Whether `inner` is `outer` or lies inside it. */
export function pathWithin(inner: string, outer: string): boolean {
  const a = samePathKey(inner);
  const b = samePathKey(outer);
  return a === b || a.startsWith(`${b}/`);
}

export function localMidnight(now: number): number {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

const KIND_MAP: Record<string, { kind: ItemKind; picked: boolean } | undefined> = {
  upload: { kind: 'upload', picked: false },
  output: { kind: 'output', picked: false },
  autodl: { kind: 'output-auto', picked: false },
  folder: { kind: 'folder', picked: false },
  keys: { kind: 'output', picked: true },
};

const DCC_OF_EXT: Record<string, string> = {
  max: '3dsmax',
  ma: 'maya',
  mb: 'maya',
  c4d: 'c4d',
  hip: 'houdini',
  hiplc: 'houdini',
  hipnc: 'houdini',
  blend: 'blend',
};

export function dccOfScene(name: string | null | undefined): string | null {
  const dot = name ? name.lastIndexOf('.') : -1;
  if (!name || dot < 0) return null;
  return DCC_OF_EXT[name.slice(dot + 1).toLowerCase()] ?? null;
}

// ---- rows to items ------------------------------------------------------------------------------------------------

export interface PhaseClock {
  now: number;
  paused: boolean;
  gateOpenedAt: number | null;
  resumedAt: ReadonlyMap<number, number>;
}

/** The phase of a row, or null for a state no view shows. */
export function rowPhase(row: TransferRow, upload: boolean, clock: PhaseClock): RowPhase | null {
  switch (row.state) {
    case 'running': {
      if (!upload) return 'running';
      if (clock.paused || row.paused) return 'uploading';
      const last = ms(row.live?.lastProgressAt);
      if (last === null) return 'uploading';
      // Time spent paused never counts toward a stall: the clock starts again when the switch or the row resumed.
      const since = Math.max(clock.gateOpenedAt ?? 0, clock.resumedAt.get(row.id) ?? 0);
      return clock.now - Math.max(last, since) >= STALL_MS ? 'stalled' : 'uploading';
    }
    case 'complete':
      return 'complete';
    case 'sync-deferred':
      return upload ? 'syncDeferred' : 'complete';
    case 'partial':
      return upload ? 'partial' : 'failed';
    case 'failed':
    case 'interrupted':
      return upload ? 'error' : 'failed';
    default:
      return null;
  }
}

/** The item of a row, or null for a kind or state no view shows. */
export function itemOfRow(row: TransferRow, clock: PhaseClock): TransferItem | null {
  const mapped = KIND_MAP[row.kind];
  if (!mapped) return null;
  const upload = mapped.kind === 'upload';
  const phase = rowPhase(row, upload, clock);
  if (!phase) return null;
  const bytesTotal = num(row.bytesTotal);
  const bytesDone = num(row.bytesDone);
  const filesTotal = num(row.filesTotal);
  const moving = phase === 'uploading' || phase === 'running';
  const reasonCode = text(row.reasonCode);
  const label = text(row.label);
  const item: TransferItem = {
    id: `tr-${row.id}`,
    kind: mapped.kind,
    picked: mapped.picked,
    phase,
    rowId: row.id,
    engineId: text(row.engineId),
    job: typeof row.backendJobId === 'number' && row.backendJobId > 0 ? row.backendJobId : null,
    prefix: text(row.prefix),
    dest: text(row.dest),
    paused: row.paused === true,
    reasonCode,
    target: upload ? (typeof row.target === 'string' ? row.target : null) : (spaceFolderOf(row.prefix) ?? label),
    label: mapped.kind === 'folder' ? (label ?? lastSegment(row.prefix) ?? lastSegment(row.dest)) : label,
    scene: mapped.kind === 'output' || mapped.kind === 'output-auto' ? label : null,
    filesDone: num(row.filesDone),
    failedCount: num(row.filesFailed),
    disk: reasonCode === 'downloads.disk-full' || reasonCode === 'downloads.dest-invalid',
    quota: reasonCode === 'uploads.quota-exceeded',
    startedAt: ms(row.startedAt),
    finishedAt: ms(row.finishedAt),
  };
  if (bytesTotal > 0) item.bytesTotal = bytesTotal;
  if (bytesTotal > 0 || bytesDone > 0) item.bytesDone = bytesDone;
  if (filesTotal > 0) item.filesTotal = filesTotal;
  if (moving) {
    const rate = num(row.live?.bytesPerSec);
    if (rate > 0) item.speed = rate;
    const file = text(row.live?.currentFile);
    if (file) item.file = file;
  }
  return item;
}

// ---- submissions --------------------------------------------------------------------------------------------------

/** A `plugin_submissions` row or "plugin-submission" payload reduced to what the views use. */
export function submissionEntry(row: Record<string, unknown>): SubmissionEntry {
  const history = Array.isArray(row.history) ? row.history.map((h) => (typeof h === 'string' ? h : text((h as { state?: unknown })?.state) ?? '')) : [];
  const state = text(row.state) ?? '';
  const errorCode = text(row.errorCode);
  const jobId = typeof row.jobId === 'number' && row.jobId > 0 ? row.jobId : typeof row.jobId === 'string' && /^\d+$/.test(row.jobId) ? Number(row.jobId) : null;
  return {
    submissionId: String(row.submissionId ?? ''),
    sceneName: text(row.sceneName) ?? '',
    dcc: text(row.dcc) ?? '',
    state,
    filesCompleted: num(row.filesCompleted),
    totalFiles: num(row.totalFiles),
    bytesCompleted: num(row.bytesCompleted),
    totalBytes: num(row.totalBytes),
    bytesPerSec: num(row.bytesPerSec),
    jobId,
    error: text(row.error),
    errorCode,
    note: text(row.note),
    history,
    outOfCredits: errorCode === 'render.out-of-money',
    uploadFailed: state === 'failed' && history.length >= 2 && history[history.length - 2] === 'uploading',
  };
}

/** The stall track of one submission after a tick. */
export function nextTrack(prev: Track | undefined, sub: SubmissionEntry, now: number, paused: boolean): Track {
  const bytes = sub.bytesCompleted;
  if (!prev || sub.state !== 'uploading') return { bytes, movedAt: now, stalledOnce: false };
  if (paused) return { bytes, movedAt: now, stalledOnce: prev.stalledOnce };
  const stalledOnce = prev.stalledOnce || now - prev.movedAt >= STALL_MS;
  return { bytes, movedAt: bytes !== prev.bytes ? now : prev.movedAt, stalledOnce };
}

export function motionOf(track: Track | undefined, now: number): Motion {
  if (!track) return 'uploading';
  if (now - track.movedAt >= STALL_MS) return 'stalled';
  return track.stalledOnce ? 'recovered' : 'uploading';
}

export function submissionDisplay(sub: SubmissionEntry, motion: Motion, paused: boolean, offline: boolean): string {
  if (sub.state !== 'uploading') return sub.uploadFailed ? 'failed' : sub.state;
  if (paused) return 'paused';
  if (motion === 'stalled' || offline) return 'stalled';
  return 'uploading';
}

const isSubmission = (e: UpEntry): e is SubmissionItem => 'submissionId' in e;
export { isSubmission };

// ---- display phase and order --------------------------------------------------------------------------------------

export function itemDisplay(item: TransferItem, s: { paused: boolean; offline: boolean; netDown?: boolean }): string {
  const moving = item.phase === 'uploading' || item.phase === 'running' || (item.kind === 'upload' && item.phase === 'stalled');
  if (moving && (s.paused || item.paused)) return 'paused';
  if (item.phase === 'uploading' && s.offline) return 'stalled';
  if (item.phase === 'running' && (s.netDown ?? s.offline)) return 'net';
  return item.phase;
}

const RANK: Record<string, number> = {
  error: 0,
  failed: 0,
  stalled: 1,
  partial: 2,
  net: 3,
  paused: 4,
  uploading: 5,
  running: 5,
  syncDeferred: 6,
  complete: 7,
};

export function phaseRank(display: string, other = 5): number {
  return RANK[display] ?? other;
}

/** Sorted by the rank of the display phase; equal ranks keep the order they came in. */
export function sortByPhase<T extends { display: string }>(entries: T[], other = 5): T[] {
  return entries
    .map((entry, i) => ({ entry, i }))
    .sort((a, b) => phaseRank(a.entry.display, other) - phaseRank(b.entry.display, other) || a.i - b.i)
    .map((x) => x.entry);
}

// ---- the world ----------------------------------------------------------------------------------------------------

const KEPT_SUBMISSION_STATES = new Set(['received', 'uploading', 'creating']);
const SETTLED = new Set(['complete', 'syncDeferred']);

export function isNetDown(offline: boolean, offlineSince: number | null, now: number): boolean {
  return offline && (offlineSince === null || now - offlineSince >= STALL_MS);
}

export function buildWorld(input: WorldInput): World {
  const { now, paused, offline } = input;
  const netDown = isNetDown(offline, input.offlineSince, now);
  const midnight = localMidnight(now);
  const clock: PhaseClock = { now, paused, gateOpenedAt: input.gateOpenedAt, resumedAt: input.resumedAt };

  const items: TransferItem[] = [];
  const seenOutputs = new Set<string>();
  for (const row of input.rows) {
    const item = itemOfRow(row, clock);
    if (!item || item.phase === 'complete') continue;
    const moving = item.phase === 'uploading' || item.phase === 'running' || item.phase === 'stalled';
    const when = item.finishedAt ?? item.startedAt;
    if (!moving && item.phase !== 'syncDeferred' && !(when !== null && when >= midnight)) continue;
    if ((item.kind === 'output' || item.kind === 'output-auto') && item.job !== null) {
      const key = `${item.kind}|${item.picked ? 'picked' : 'whole'}|${item.job}`;
      if (seenOutputs.has(key)) continue;
      seenOutputs.add(key);
    }
    items.push(item);
  }

  const shown = items.map((item): ShownItem => ({ ...item, display: itemDisplay(item, { paused, offline, netDown }) }));
  const subs = input.submissions
    .filter((s) => KEPT_SUBMISSION_STATES.has(s.state) || (s.state === 'failed' && s.uploadFailed))
    .map((s): SubmissionItem => {
      const motion = s.state === 'uploading' ? motionOf(input.tracks.get(s.submissionId), now) : 'uploading';
      return { ...s, id: `sub-${s.submissionId}`, motion, display: submissionDisplay(s, motion, paused, offline) };
    });

  const up = sortByPhase<UpEntry>([...shown.filter((i) => i.kind === 'upload'), ...subs]);
  const down = sortByPhase(shown.filter((i) => i.kind !== 'upload'));
  const done = doneToday(input.rows, input.submissions, up, midnight);

  const entries: Array<{ display: string }> = [...up, ...down];
  const world: World = {
    up,
    down,
    done,
    paused,
    offline,
    netDown,
    empty: up.length === 0 && down.length === 0 && done.length === 0,
    idle: entries.every((e) => SETTLED.has(e.display)),
    focus: null,
  };
  world.focus = focusOf(world, input.focus);
  return world;
}

function doneToday(rows: TransferRow[], submissions: SubmissionEntry[], up: UpEntry[], midnight: number): DoneEntry[] {
  const openTargets = new Set(
    up.filter((e): e is ShownItem => !isSubmission(e) && !SETTLED.has(e.phase)).map((e) => e.target ?? ''),
  );
  const out: DoneEntry[] = [];
  for (const row of rows) {
    const finishedAt = ms(row.finishedAt);
    if (finishedAt === null || finishedAt < midnight) continue;
    const job = typeof row.backendJobId === 'number' && row.backendJobId > 0 ? row.backendJobId : null;
    const label = text(row.label);
    if (row.kind === 'plugin') {
      if (row.state !== 'submitted' || job === null) continue;
      const sub = submissions.find((s) => s.jobId === job || (row.engineId && s.submissionId === row.engineId));
      out.push({
        key: `tr-${row.id}`,
        dir: 'up',
        kind: 'plugin',
        name: label ?? sub?.sceneName ?? '',
        dcc: sub?.dcc || dccOfScene(label),
        job,
        finishedAt,
      });
    } else if (row.kind === 'upload') {
      const target = typeof row.target === 'string' ? row.target : null;
      if (row.state !== 'complete' || openTargets.has(target ?? '')) continue;
      out.push({
        key: `tr-${row.id}`,
        dir: 'up',
        kind: 'upload',
        name: lastSegment(target) ?? '',
        target,
        job: null,
        files: num(row.filesDone),
        bytes: num(row.bytesTotal),
        finishedAt,
      });
    } else {
      const mapped = KIND_MAP[row.kind];
      if (!mapped || (row.state !== 'complete' && row.state !== 'sync-deferred')) continue;
      const name =
        mapped.kind === 'folder'
          ? (label ?? lastSegment(row.prefix) ?? '')
          : (label ?? (job !== null ? `#${job}` : ''));
      out.push({ key: `tr-${row.id}`, dir: 'down', kind: mapped.kind, name, job, files: num(row.filesDone), dest: text(row.dest), finishedAt });
    }
  }
  return out.map((e, i) => ({ e, i })).sort((a, b) => (b.e.finishedAt ?? 0) - (a.e.finishedAt ?? 0) || a.i - b.i).map((x) => x.e);
}

/** The key of the item a link asks for: by transfer (item key, engine id, submission id), else by job. */
export function focusOf(world: Pick<World, 'up' | 'down'>, focus: Focus | undefined): string | null {
  const want = focus?.transfer?.trim();
  if (want) {
    for (const e of [...world.up, ...world.down]) {
      if (e.id === want) return e.id;
      if (isSubmission(e) ? e.submissionId === want : e.engineId === want) return e.id;
    }
  }
  const job = focus?.job;
  if (typeof job === 'number' && job > 0) return world.down.find((i) => i.job === job)?.id ?? null;
  return null;
}

// ---- counts -------------------------------------------------------------------------------------------------------

export interface Counts {
  paused: number;
  up: number;
  down: number;
  auto: number;
  stalled: number;
  net: number;
  partial: number;
  bad: number;
  done: number;
  needs: number;
  moving: number;
  stopped: number;
}

const NEEDS = new Set(['stalled', 'partial', 'error', 'failed']);

function needsUser(e: UpEntry): boolean {
  return NEEDS.has(e.display) && !(isSubmission(e) && e.outOfCredits);
}

export function countsOf(world: Pick<World, 'up' | 'down'>): Counts {
  const all: UpEntry[] = [...world.up, ...world.down];
  const count = (test: (e: UpEntry) => boolean) => all.filter(test).length;
  const up = world.up.filter((e) => e.display === 'uploading').length;
  const down = world.down.filter((e) => e.display === 'running' && e.kind !== 'output-auto').length;
  const stalled = count((e) => e.display === 'stalled');
  const net = count((e) => e.display === 'net');
  return {
    paused: count((e) => e.display === 'paused'),
    up,
    down,
    auto: world.down.filter((e) => e.display === 'running' && e.kind === 'output-auto').length,
    stalled,
    net,
    partial: count((e) => e.display === 'partial'),
    bad: count((e) => e.display === 'error' || e.display === 'failed'),
    done: count((e) => SETTLED.has(e.display)),
    needs: count(needsUser),
    moving: up + down,
    stopped: stalled + net,
  };
}

export type ChipId = 'paused' | 'up' | 'down' | 'stalled' | 'net' | 'partial' | 'bad' | 'auto';

export interface Chip {
  id: ChipId;
  length: number;
  tone: 'muted' | 'plain' | 'warning' | 'error';
  /** The first item of the chip's kind, for chips that jump to it. */
  target: string | null;
}

/** The count chips, in their order, each only when non-zero. */
export function chipsOf(world: Pick<World, 'up' | 'down'>): Chip[] {
  const c = countsOf(world);
  const all: UpEntry[] = [...world.up, ...world.down];
  const first = (test: (e: UpEntry) => boolean) => all.find(test)?.id ?? null;
  const chips: Chip[] = [
    { id: 'paused', length: c.paused, tone: 'muted', target: null },
    { id: 'up', length: c.up, tone: 'plain', target: null },
    { id: 'down', length: c.down, tone: 'plain', target: null },
    { id: 'stalled', length: c.stalled, tone: 'warning', target: first((e) => e.display === 'stalled') },
    { id: 'net', length: c.net, tone: 'warning', target: first((e) => e.display === 'net') },
    { id: 'partial', length: c.partial, tone: 'warning', target: first((e) => e.display === 'partial') },
    { id: 'bad', length: c.bad, tone: 'error', target: first((e) => e.display === 'error' || e.display === 'failed') },
    { id: 'auto', length: c.auto, tone: 'muted', target: null },
  ];
  return chips.filter((chip) => chip.length > 0);
}

// ---- what the chrome shows ----------------------------------------------------------------------------------------

export interface BackgroundTasks {
  items: Array<{ id: string; name: string; display: string; bytesDone: number; bytesTotal: number }>;
  active: number;
  needs: number;
  paused: boolean;
}

/** The status bar's background-tasks panel: the uploads and plug-in submissions going up. */
export function backgroundTasksOf(world: World): BackgroundTasks {
  const uploads = world.up.filter((e): e is ShownItem => !isSubmission(e));
  const subs = world.up.filter(isSubmission).filter((s) => s.state === 'uploading' || s.uploadFailed);
  const rows = [
    ...sortByPhase(uploads, 9).map((i) => ({
      id: i.id,
      name: lastSegment(i.target) ?? '',
      display: i.display,
      bytesDone: i.bytesDone ?? 0,
      bytesTotal: i.bytesTotal ?? 0,
    })),
    ...subs.map((s) => ({
      id: s.id,
      name: s.sceneName,
      display: s.display === 'failed' ? 'error' : s.display,
      bytesDone: s.bytesCompleted,
      bytesTotal: s.totalBytes,
    })),
  ];
  return {
    items: rows,
    active: rows.filter((r) => r.display === 'uploading').length,
    needs: rows.filter((r) => NEEDS.has(r.display)).length,
    paused: world.paused,
  };
}

export type Attention =
  | { kind: 'none' }
  | { kind: 'offline' | 'paused'; items: string[] }
  | { kind: 'need'; items: string[]; moving: number }
  | { kind: 'moving'; up: number; down: number }
  | { kind: 'done'; item: string };

export function attentionOf(world: World): Attention {
  const all: UpEntry[] = [...world.up, ...world.down];
  if (all.length === 0 && world.done.length === 0) return { kind: 'none' };
  const c = countsOf(world);
  const stopped = all.filter((e) => e.display === 'stalled' || e.display === 'net');
  if (world.offline && stopped.length > 0) return { kind: 'offline', items: stopped.map((e) => e.id) };
  const paused = all.filter((e) => e.display === 'paused');
  if (paused.length > 0) return { kind: 'paused', items: paused.map((e) => e.id) };
  const needs = all.filter(needsUser);
  if (needs.length > 0) return { kind: 'need', items: needs.map((e) => e.id), moving: c.moving };
  if (c.moving > 0) return { kind: 'moving', up: c.up, down: c.down };
  const doneUpload = world.up.find((e) => !isSubmission(e) && SETTLED.has(e.display));
  if (doneUpload) return { kind: 'done', item: doneUpload.id };
  return { kind: 'none' };
}

/** The side bar's badge on Transfers: what needs the user, else what moves; none when both are zero. */
export function transfersBadge(world: World): { count: number; tone: 'warning' | 'plain' } | null {
  const c = countsOf(world);
  if (c.needs > 0) return { count: c.needs, tone: 'warning' };
  const moving = c.moving + c.auto;
  return moving > 0 ? { count: moving, tone: 'plain' } : null;
}

export interface Census {
  plugin: string[];
  ups: number;
  downs: number;
  autos: number;
  total: number;
}

/** What is in flight, for the question asked before quitting. */
export function censusOf(world: World): Census {
  const plugin = world.up.filter(isSubmission).filter((s) => s.state === 'uploading' || s.state === 'creating').map((s) => s.sceneName);
  const items = [...world.up.filter((e): e is ShownItem => !isSubmission(e)), ...world.down];
  const ups = items.filter((i) => i.kind === 'upload' && (i.phase === 'uploading' || i.phase === 'stalled')).length;
  const downs = items.filter((i) => i.kind !== 'upload' && i.phase === 'running').length;
  const autos = items.filter((i) => i.kind === 'output-auto' && i.phase === 'running').length;
  return { plugin, ups, downs, autos, total: plugin.length + ups + downs };
}

export interface DestUnavailable {
  code: string;
  dest: string;
  kind?: string;
}

/** True while the held payload stands: no download finished after it into that folder. */
export function destStillUnavailable(rows: TransferRow[], held: DestUnavailable | null, at: number | null): boolean {
  if (!held) return false;
  return !rows.some((row) => {
    if (row.kind === 'upload' || row.kind === 'plugin' || row.state !== 'complete') return false;
    const finished = ms(row.finishedAt);
    const dest = text(row.dest);
    return finished !== null && finished > (at ?? 0) && dest !== null && !!held.dest && pathWithin(dest, held.dest);
  });
}

// ---- download retries ---------------------------------------------------------------------------------------------

export interface RetrySpec {
  prefix: string;
  dest: string;
  id: string;
}

export const isStableDownloadId = (id: string | null | undefined): id is string => !!id && (id.startsWith('out-') || id.startsWith('fold-'));

/** How a download can start again with its stable id, or null. */
export function downloadRetrySpec(item: TransferItem): RetrySpec | null {
  if (item.kind === 'upload' || item.picked || !item.dest || !item.prefix) return null;
  if (!isStableDownloadId(item.engineId)) return null;
  return { prefix: item.prefix, dest: item.dest, id: item.engineId };
}
