// The bell's model: the items the back end lists (`bell_list`), which of them can be shown, the unread count on
// the button, each item's time and link. The texts stay the translations' and the service's: scene names and
// reason codes are only ever shown as text.

export interface BellItem {
  id: number;
  kind: string;
  jobId: number | null;
  scene: string | null;
  textKey: string;
  params: unknown;
  at: number;
  read: boolean;
}

const JOB_KINDS = new Set(['job_failed', 'job_completed', 'quoba_asked']);

/** The answer of `bell_list` as items; anything that is not an item is left out. */
export function readBellItems(answer: unknown): BellItem[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (item): item is BellItem =>
      typeof item === 'object' &&
      item !== null &&
      typeof item.id === 'number' &&
      typeof item.kind === 'string' &&
      typeof item.textKey === 'string' &&
      typeof item.at === 'number',
  );
}

/** The items whose text the translations hold, in the order the back end sent them (newest first). */
export function shownItems(items: BellItem[], has: (key: string) => boolean): BellItem[] {
  return items.filter((item) => has(item.textKey));
}

export function unreadIds(items: BellItem[]): number[] {
  return items.filter((item) => !item.read).map((item) => item.id);
}

/** The count on the button: none at 0, "9+" past nine. */
export function badgeText(unread: number): string | null {
  if (unread <= 0) return null;
  return unread > 9 ? '9+' : String(unread);
}

/** The item's parameters as the translation's values (an object, else none). */
export function itemValues(item: BellItem): Record<string, unknown> {
  return typeof item.params === 'object' && item.params !== null && !Array.isArray(item.params)
    ? (item.params as Record<string, unknown>)
    : {};
}

/** A failed job's reason code, when the enrichment found one. */
export function reasonCode(item: BellItem): string | null {
  if (item.kind !== 'job_failed') return null;
  const code = itemValues(item).reason_code;
  return typeof code === 'string' && code.trim() !== '' ? code : null;
}

/** "/jobs/{id}" for the job kinds with a job id; none otherwise. */
export function jobPath(item: BellItem): string | null {
  if (!JOB_KINDS.has(item.kind) || item.jobId === null || !Number.isFinite(item.jobId)) return null;
  return `/jobs/${item.jobId}`;
}

/** Whether `at` (Unix seconds) falls on the same local day as `now` (milliseconds). */
export function isToday(at: number, now: number): boolean {
  const a = new Date(at * 1000);
  const b = new Date(now);
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}
