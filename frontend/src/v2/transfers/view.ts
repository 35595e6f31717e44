// Small display rules of the Transfers screen: the finish time of a done entry, long paths, and the four steps of
// a plug-in submission.
import type { SubmissionEntry } from '../../transfers/model';

const two = (n: number) => String(n).padStart(2, '0');

/** "today", "yesterday" or "dd/mm", with "HH:mm" on a 24-hour clock, in the local time zone; null without a time. */
export function doneWhen(at: number | null, now: number): { day: string; time: string } | null {
  if (at === null || !Number.isFinite(at)) return null;
  const d = new Date(at);
  const time = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const today = new Date(now);
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  const same = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (same(d, today)) return { day: 'today', time };
  if (same(d, yesterday)) return { day: 'yesterday', time };
  return { day: `${two(d.getDate())}/${two(d.getMonth() + 1)}`, time };
}

/** A long path keeps its last two segments visible. */
export function shortPath(path: string, max = 48): string {
  if (path.length <= max) return path;
  const sep = path.includes('\\') && !path.includes('/') ? '\\' : '/';
  const segs = path.split(/[\\/]/).filter((s) => s !== '');
  if (segs.length <= 2) return path;
  return `…${sep}${segs.slice(-2).join(sep)}`;
}

export type StepStatus = 'done' | 'current' | 'todo' | 'failed' | 'wait' | 'stop';

export interface Step {
  status: StepStatus;
  /** The step's text key under the submission texts. */
  text: string;
  values?: Record<string, unknown>;
}

const ORDER = ['received', 'uploading', 'creating', 'submitted'];

/** Received → Upload → Create the job → Send to the farm, by the submission's state. */
export function submissionSteps(s: Pick<SubmissionEntry, 'state' | 'uploadFailed' | 'jobId'>): Step[] {
  let status: StepStatus[];
  if (s.uploadFailed) status = ['done', 'failed', 'todo', 'todo'];
  else if (ORDER.includes(s.state)) {
    const at = ORDER.indexOf(s.state);
    status = ORDER.map((_, i) => (i < at ? 'done' : i === at ? 'current' : 'todo'));
  } else status = ['done', 'done', s.state === 'retrying' ? 'wait' : s.state === 'packaged' ? 'stop' : 'failed', 'todo'];

  const upload = status[1] === 'current' ? 'uploading' : status[1] === 'done' ? 'uploaded' : status[1] === 'failed' ? 'upload_failed' : 'upload';
  const create =
    status[2] === 'current'
      ? 'creating'
      : status[2] === 'wait'
        ? 'waiting'
        : status[2] === 'stop'
          ? 'not_enabled'
          : status[2] === 'failed'
            ? 'no_job'
            : status[2] === 'done'
              ? 'job_created'
              : 'create';
  const send: Step =
    status[3] === 'todo'
      ? { status: 'todo', text: 'send' }
      : s.jobId !== null
        ? { status: status[3], text: 'sending_id', values: { id: s.jobId } }
        : { status: status[3], text: 'sending' };
  return [{ status: status[0], text: 'received' }, { status: status[1], text: upload }, { status: status[2], text: create }, send];
}
