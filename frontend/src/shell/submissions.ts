// The plug-in submissions the page has heard of, by submission id, each the last "plugin-submission" row, with
// the order in which they arrived.
import { Signal } from './store';

export interface SubmissionRow {
  submissionId: string;
  seq: number;
  resumed?: boolean;
  state?: string;
  [key: string]: unknown;
}

export class SubmissionStore extends Signal {
  rows = new Map<string, SubmissionRow>();
  arrived = new Map<string, number>();
  private counter = 0;

  /** The arrival number the next row will get, less one: `replaceAll` keeps rows that arrived after it. */
  get arrivalMark(): number {
    return this.counter;
  }

  /** Stores `row` unless a row of the same submission with the same or a later `seq` is there already. */
  apply(row: SubmissionRow): boolean {
    const known = this.rows.get(row.submissionId);
    if (known && !(row.seq > known.seq)) return false;
    this.rows.set(row.submissionId, row);
    this.arrived.set(row.submissionId, ++this.counter);
    this.changed();
    return true;
  }

  /**
   * Takes a full listing read after arrival `since`: rows in both keep the later `seq`; a stored row missing from
   * the listing survives only when it arrived after `since` (the listing could not have known it).
   */
  replaceAll(rows: SubmissionRow[], since: number): void {
    const next = new Map<string, SubmissionRow>();
    for (const row of rows) {
      const known = this.rows.get(row.submissionId);
      next.set(row.submissionId, known && known.seq > row.seq ? known : row);
    }
    for (const [id, row] of this.rows) {
      if (!next.has(id) && (this.arrived.get(id) ?? 0) > since) next.set(id, row);
    }
    const arrived = new Map<string, number>();
    for (const id of next.keys()) {
      const stamp = this.arrived.get(id);
      if (stamp !== undefined) arrived.set(id, stamp);
    }
    this.rows = next;
    this.arrived = arrived;
    this.changed();
  }

  reset(): void {
    this.rows = new Map();
    this.arrived = new Map();
    this.changed();
  }
}

export const submissionStore = new SubmissionStore();
