// Which realtime job messages become a legacy notice, and with what text.
//
// A live message is news as it arrives, whatever time stamp it carries (the service may stamp a job with the time it
// started, or send 0 when it has none). Only messages replayed after a reconnect or a restart can be old news: a
// replayed failure is announced while it is at most STALE_FAILURE_SECS old, and one without a time stamp never, so a
// restart does not flood the panel with failures the user already saw.

export const STALE_FAILURE_SECS = 900;

export interface JobMessage {
  kind: string;
  backendJobId?: number | string;
  userId?: number;
  status?: string;
  /** Seconds since the epoch; 0 or absent when the service gave none. */
  ts?: number;
  replayed?: boolean;
  reason?: string;
}

function isCompleted(status: string): boolean {
  return status === 'JobCompleted' || status === 'Completed';
}

function isFailed(status: string): boolean {
  return /fail|error/i.test(status);
}

/** Whether a failure message is still worth a notice at `nowSecs`. */
export function failureAnnounced(m: Pick<JobMessage, 'replayed' | 'ts'>, nowSecs: number): boolean {
  if (m.replayed !== true) return true;
  if (typeof m.ts !== 'number' || !Number.isFinite(m.ts) || m.ts <= 0) return false;
  return nowSecs - m.ts <= STALE_FAILURE_SECS;
}

/** The notice a job message calls for, or undefined (not a job message, a status of no interest, a stale failure). */
export function jobNoticeText(m: JobMessage, nowSecs: number): string | undefined {
  if (m.kind !== 'job' || typeof m.status !== 'string' || m.backendJobId === undefined) return undefined;
  if (isCompleted(m.status)) return `Render job #${m.backendJobId} completed`;
  if (isFailed(m.status) && failureAnnounced(m, nowSecs)) return `Render job #${m.backendJobId} failed`;
  return undefined;
}
