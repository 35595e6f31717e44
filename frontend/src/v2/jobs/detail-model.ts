// What the job page says about the job's output on this computer: its latest output transfer, the local state
// with the transfer's figures, the download button, and the texts of both; the elapsed time since submit.
import type { DownloadCount, DownloadFailure } from '../../shell/notices';
import { formatBytes } from '../../shell/format';
import type { TransferRow } from '../../transfers/model';

type T = (key: string, values?: Record<string, unknown>) => string;

/** The job's local output counts (`output_local_counts`); files and bytes are null when the back end capped them. */
export interface LocalCounts {
  present: boolean;
  dir: string | null;
  files: number | null;
  bytes: number | null;
}

/** The figures of a transfer that stopped short: where it stopped. */
export interface StoppedAt {
  bytesDone: number;
  bytesTotal: number;
  filesDone: number;
  filesTotal: number;
}

export type JobLocalState =
  | { kind: 'none' }
  | { kind: 'downloading'; done: number; total: number; bytesDone?: number; bytesTotal?: number; speed?: number }
  | { kind: 'failed'; reason: string; disk: boolean; present: boolean; dir: string | null; files: number | null; stoppedAt?: StoppedAt }
  | { kind: 'present'; dir: string | null; files: number | null; bytes: number | null };

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
const STOPPED_STATES = new Set(['failed', 'partial', 'interrupted']);

/** A path as compared here: "/" separators, no trailing "/", lower case. */
const comparable = (p: string) => p.replace(/\\/g, '/').replace(/\/+$/, '').toLowerCase();

function inside(dest: string, folder: string): boolean {
  const d = comparable(dest);
  const f = comparable(folder);
  return d === f || d.startsWith(`${f}/`);
}

/**
 * The job's latest output transfer: among its rows of kind output or autodl that have no destination or one inside
 * the download folder, the one started last.
 */
export function latestOutputTransfer(rows: readonly TransferRow[], jobId: number, downloadFolder: string | null): TransferRow | null {
  let best: TransferRow | null = null;
  for (const row of rows) {
    if (row.backendJobId !== jobId || (row.kind !== 'output' && row.kind !== 'autodl')) continue;
    if (row.dest && (!downloadFolder || !inside(row.dest, downloadFolder))) continue;
    if (best === null || num(row.startedAt) > num(best.startedAt)) best = row;
  }
  return best;
}

/**
 * The job page's local state: a download of the downloads store wins over its failure, a failure over output that
 * is here. The latest transfer adds its figures: bytes and speed while it runs, where it stopped when it did not end
 * complete. Without an entry in the store (a download of an earlier session, an auto-download) a running transfer
 * counts as downloading and one that stopped short as failed.
 */
export function jobLocalState(download: DownloadCount | undefined, failure: DownloadFailure | undefined, counts: LocalCounts | undefined, transfer: TransferRow | null): JobLocalState {
  const running = transfer?.state === 'running' ? transfer : null;
  const stopped = transfer && STOPPED_STATES.has(transfer.state) ? transfer : null;
  const figures = (row: TransferRow | null) => (row && num(row.bytesTotal) > 0 ? { bytesDone: num(row.bytesDone), bytesTotal: num(row.bytesTotal) } : {});
  if (download || running) {
    const speed = num(running?.live?.bytesPerSec);
    return {
      kind: 'downloading',
      done: download ? download.filesCompleted : num(running?.filesDone),
      total: download ? download.totalFiles : num(running?.filesTotal),
      ...figures(running),
      ...(running && speed > 0 ? { speed } : {}),
    };
  }
  const reason = failure?.reason ?? stopped?.reasonCode ?? (stopped ? 'download failed' : null);
  if (reason !== null) {
    return {
      kind: 'failed',
      reason,
      disk: reason === 'downloads.disk-full',
      present: counts?.present === true,
      dir: counts?.dir ?? null,
      files: counts?.files ?? null,
      ...(stopped && num(stopped.bytesTotal) > 0
        ? { stoppedAt: { bytesDone: num(stopped.bytesDone), bytesTotal: num(stopped.bytesTotal), filesDone: num(stopped.filesDone), filesTotal: num(stopped.filesTotal) } }
        : {}),
    };
  }
  if (counts?.present) return { kind: 'present', dir: counts.dir, files: counts.files, bytes: counts.bytes };
  return { kind: 'none' };
}

export type DownloadButton =
  | { kind: 'stalled'; label: string; tip: string }
  | { kind: 'busy'; label: string; tip: string }
  | { kind: 'folder'; label: string; tip: string }
  | { kind: 'retry'; label: string; tip: string }
  | { kind: 'download'; label: string; tip: string };

/** The job's download button: stalled offline, busy while downloading, a folder change after a full disk, a retry. */
export function downloadButtonOf(t: T, local: JobLocalState, offline: boolean, reasonText: (code: string) => string): DownloadButton {
  if (local.kind === 'downloading' && offline) return { kind: 'stalled', label: t('app_v2.jobs.detail.button_stalled'), tip: t('app_v2.jobs.detail.stopped_offline') };
  if (local.kind === 'downloading') return { kind: 'busy', label: t('app_v2.jobs.verb.downloading', { n: local.done, m: local.total }), tip: t('app_v2.jobs.verb.tip_downloading') };
  if (local.kind === 'failed' && local.disk) return { kind: 'folder', label: t('app_v2.jobs.detail.change_folder'), tip: t('app_v2.jobs.detail.tip_disk') };
  if (local.kind === 'failed') return { kind: 'retry', label: t('app_v2.jobs.verb.retry'), tip: t('app_v2.jobs.verb.tip_retry', { reason: reasonText(local.reason) }) };
  return { kind: 'download', label: t('app_v2.jobs.verb.download'), tip: t(local.kind === 'present' ? 'app_v2.jobs.verb.tip_present' : 'app_v2.jobs.verb.tip_none') };
}

/** What the page says of the local state; empty text when it says nothing. */
export function localStateText(
  t: T,
  local: JobLocalState,
  job: { id: number; completed: boolean; bar: boolean },
  offline: boolean,
): { text: string; tip?: string } {
  if (local.kind === 'present') {
    const head = local.files !== null ? t('app_v2.jobs.detail.local_files', { files: local.files }) : t('app_v2.jobs.detail.local_present');
    return { text: local.bytes !== null ? `${head} · ${formatBytes(local.bytes)}` : head, tip: t('app_v2.jobs.detail.local_present_tip') };
  }
  if (local.kind === 'downloading') {
    const parts = [t(offline ? 'app_v2.jobs.detail.stopped_offline' : 'app_v2.jobs.detail.local_downloading')];
    if (local.bytesTotal !== undefined) parts.push(`${formatBytes(local.bytesDone)} / ${formatBytes(local.bytesTotal)}`);
    if (local.speed !== undefined && !offline) parts.push(t('app_v2.jobs.detail.speed', { speed: formatBytes(local.speed) }));
    if (local.total > 0) parts.push(t('app_v2.jobs.detail.files_of', { done: local.done, total: local.total }));
    return { text: parts.join(' · ') };
  }
  if (local.kind === 'failed') {
    const at = local.stoppedAt;
    const n = Math.max(1, at ? at.filesTotal - at.filesDone : 1);
    let text = t('app_v2.jobs.detail.local_failed', { label: t('app_v2.jobs.detail.output_label', { id: job.id }), n, why: '' });
    if (at) {
      text += ` ${t('app_v2.jobs.detail.stopped_at_bytes', { bytes: `${formatBytes(at.bytesDone)} / ${formatBytes(at.bytesTotal)}` })}`;
      if (at.filesTotal > 0) text += ` · ${t('app_v2.jobs.detail.files_of', { done: at.filesDone, total: at.filesTotal })}`;
    }
    return { text, ...(local.disk ? { tip: t('app_v2.jobs.detail.tip_disk') } : {}) };
  }
  if (job.completed) return { text: t('app_v2.jobs.detail.local_none_completed') };
  if (job.bar) return { text: t('app_v2.jobs.detail.local_none_bar') };
  return { text: '' };
}

/** Minutes since submit, rounded: "{m} min" below an hour, else "{h} h {m} min"; null without a valid time. */
export function sinceSubmit(t: T, createdAt: string | null, now: number): string | null {
  const at = createdAt ? Date.parse(createdAt) : NaN;
  if (Number.isNaN(at)) return null;
  const minutes = Math.max(0, Math.round((now - at) / 60_000));
  const elapsed = minutes < 60 ? t('app_v2.jobs.detail.elapsed_min', { m: minutes }) : t('app_v2.jobs.detail.elapsed_hours', { h: Math.floor(minutes / 60), m: minutes % 60 });
  return t('app_v2.jobs.detail.since_submit', { elapsed });
}

/**
 * The job's output folder in VLX Spaces: its prefix without the account's space root (when the root is not known,
 * or the prefix lies elsewhere, without its first segment, where the root usually is).
 */
export function spacesPathOf(prefix: string, root: string | null = null): string {
  const segments = prefix.split('/').filter(Boolean);
  const rootSegments = (root ?? '').split('/').filter(Boolean);
  const underRoot = rootSegments.length > 0 && rootSegments.every((s, i) => segments[i] === s);
  return segments.slice(underRoot ? rootSegments.length : 1).join('/');
}
