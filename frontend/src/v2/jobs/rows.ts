// What one row of the v2 list shows, derived from the job's summary, the downloads store and the local answer.
import type { DownloadCount, DownloadFailure } from '../../shell/notices';
import type { LocalAnswer } from '../../jobs/useJobList';

export type LocalOutputState =
  | { kind: 'none' }
  | { kind: 'downloading'; done: number; total: number }
  | { kind: 'failed'; reason: string; present: boolean; dir: string | null }
  | { kind: 'present'; dir: string | null };

/** Downloading wins over failed, failed over present. */
export function localOutputOf(download: DownloadCount | undefined, failure: DownloadFailure | undefined, answer: LocalAnswer | undefined): LocalOutputState {
  if (download) return { kind: 'downloading', done: download.filesCompleted, total: download.totalFiles };
  if (failure) return { kind: 'failed', reason: failure.reason, present: answer?.present === true, dir: answer?.dir ?? null };
  if (answer?.present) return { kind: 'present', dir: answer.dir };
  return { kind: 'none' };
}

export function hasOutputHere(s: LocalOutputState): boolean {
  return s.kind === 'present' || (s.kind === 'failed' && s.present) || (s.kind === 'downloading' && s.done >= 1);
}

/** A long scene name as a truncating head and a tail that stays whole. */
export function splitName(name: string): { head: string; tail: string } | null {
  const chars = Array.from(name);
  if (chars.length <= 20) return null;
  const last = chars.slice(-18);
  const at = last.findIndex((c) => c === '_' || c === '-' || c === '.' || c === ' ');
  let tail = at >= 0 ? last.slice(at) : chars.slice(-14);
  if (tail.length < 14) tail = chars.slice(-14);
  // Never start the tail on a combining mark: it belongs to the character before it.
  let start = chars.length - tail.length;
  while (start > 0 && /\p{M}/u.test(chars[start])) start -= 1;
  return { head: chars.slice(0, start).join(''), tail: chars.slice(start).join('') };
}

const pad = (n: number) => String(n).padStart(2, '0');

/** A day of the month and its month, two digits each ("dd/mm" in English), in the order and marks of the language. */
export function dayMonth(t: (key: string, values?: Record<string, unknown>) => string, d: Date): string {
  return t('app_v2.jobs.date.day_month', { day: pad(d.getDate()), month: pad(d.getMonth() + 1) });
}

/** The hour and minute on a 24-hour clock, "HH:MM". */
export function clockTime(d: Date): string {
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** The day and month, then the clock time: the job page's "dd/mm HH:MM" in English. */
export function dayMonthTime(t: (key: string, values?: Record<string, unknown>) => string, d: Date): string {
  return `${dayMonth(t, d)} ${clockTime(d)}`;
}

/** The job's page on the web: the id is URL-encoded into the path. */
export function jobWebPage(base: string, id: number | string): string {
  return `${base}/${encodeURIComponent(String(id))}`;
}

/** A job's auto-download answer (`auto_download_job_get`). */
export interface JobAutoAnswer {
  optedIn: boolean;
  optedOut: boolean;
  fromThisMachine: boolean;
  mode: 'ticked' | 'all_from_this_machine';
}

export function parseJobAuto(a: unknown): JobAutoAnswer | null {
  if (!a || typeof a !== 'object') return null;
  const o = a as Record<string, unknown>;
  if (o.mode !== 'ticked' && o.mode !== 'all_from_this_machine') return null;
  return { optedIn: o.optedIn === true, optedOut: o.optedOut === true, fromThisMachine: o.fromThisMachine === true, mode: o.mode };
}

/**
 * The row menu's auto-download item, or null where it does not apply: it needs the global switch on with a folder,
 * a job from this computer in the "every job from this computer" mode, and output still to come.
 */
export function rowAutoItem(
  config: { enabled: boolean; destFolder: string | null } | null,
  answer: JobAutoAnswer | null | undefined,
  stage: string,
  local: LocalOutputState,
): { label: 'auto_on' | 'auto_off'; optedOut: boolean } | null {
  if (!config?.enabled || !config.destFolder || !answer) return null;
  if (answer.mode !== 'all_from_this_machine' || !answer.fromThisMachine) return null;
  if (stage === 'failed' || stage === 'no_output') return null;
  if (stage === 'completed' && local.kind === 'present') return null;
  return answer.optedOut ? { label: 'auto_on', optedOut: false } : { label: 'auto_off', optedOut: true };
}

const TICKABLE_STAGES = new Set(['queued', 'analyzing', 'restarting', 'rendering', 'resuming', 'pausing']);

/** The job page's "Auto-download this job" switch: whether it is on and the command a toggle sends; null: hidden. */
export function jobAutoSwitch(
  answer: JobAutoAnswer | null | undefined,
  stage: string,
  outputPresent: boolean,
): { on: boolean; command: 'auto_download_job_opt_out' | 'auto_download_job_set' } | null {
  if (!answer || stage === 'failed' || stage === 'no_output' || (stage === 'completed' && outputPresent)) return null;
  if (answer.mode === 'all_from_this_machine') return answer.fromThisMachine ? { on: !answer.optedOut, command: 'auto_download_job_opt_out' } : null;
  return TICKABLE_STAGES.has(stage) ? { on: answer.optedIn, command: 'auto_download_job_set' } : null;
}

/** The switch's call for the new value: opting out is the inverse of the switch, ticking is the switch itself. */
export function jobAutoCall(command: 'auto_download_job_opt_out' | 'auto_download_job_set', backendJobId: number, on: boolean): [string, Record<string, unknown>] {
  return command === 'auto_download_job_opt_out' ? [command, { backendJobId, optedOut: !on }] : [command, { backendJobId, optedIn: on }];
}

/** "Copy summary for support": "#id", the scene, software and engine, and the stage, joined by " — ". */
export function supportSummary(job: { id: number; scene: string | null; software: string | null; engine: string | null }, stageText: string): string {
  const app = [job.software, job.engine].filter(Boolean).join(' · ');
  return [`#${job.id}`, job.scene, app, stageText].filter((p) => typeof p === 'string' && p !== '').join(' — ');
}
