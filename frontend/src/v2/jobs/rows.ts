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

/** The job's page on the web: the id is URL-encoded into the path. */
export function jobWebPage(base: string, id: number | string): string {
  return `${base}/${encodeURIComponent(String(id))}`;
}
