// Older job folders: "<job id>_<scene>" folders in the download folder whose jobs are beyond the page the list
// reads. One scan runs at a time for the whole front end; the jobs screen keeps the entries that are not rows.
import { idDigits, normaliseQuery } from './merge';

export interface OlderFolder {
  jobId: number;
  folder: string;
  dir: string;
  files: number;
  bytes: number;
  partial: boolean;
}

/** The entries of an `output_dirs_scan` answer; anything malformed is left out. */
export function parseScan(answer: unknown): OlderFolder[] {
  const list = (answer as { entries?: unknown } | null)?.entries;
  if (!Array.isArray(list)) return [];
  const out: OlderFolder[] = [];
  for (const e of list as Array<Record<string, unknown>>) {
    const jobId = Number(e?.jobId);
    if (!Number.isSafeInteger(jobId) || jobId <= 0 || typeof e.folder !== 'string' || typeof e.dir !== 'string') continue;
    out.push({
      jobId,
      folder: e.folder,
      dir: e.dir,
      files: typeof e.files === 'number' ? e.files : 0,
      bytes: typeof e.bytes === 'number' ? e.bytes : 0,
      partial: e.partial === true,
    });
  }
  return out;
}

/** The folders the list shows below its rows: not a row of the list, and matching the search. */
export function olderMatches(entries: readonly OlderFolder[], rowIds: ReadonlySet<number>, query: string): OlderFolder[] {
  const q = normaliseQuery(query);
  const digits = idDigits(q);
  return entries.filter((e) => {
    if (rowIds.has(e.jobId)) return false;
    if (!q) return true;
    return e.folder.toLowerCase().includes(q) || (digits !== null && String(e.jobId).includes(digits));
  });
}

type Listener = (entries: OlderFolder[]) => void;

/**
 * One scan at a time: a request for another folder, or a "changed" request, while a scan runs marks it to run
 * again for the latest folder when it ends (while anyone listens). A result reaches the listeners only when its
 * folder is still the one asked for; a failed scan delivers an empty list.
 */
export function createOlderScanner(scan: () => Promise<unknown>) {
  const listeners = new Set<Listener>();
  let folder: string | null = null;
  let running = false;
  let again = false;

  const run = async (): Promise<void> => {
    running = true;
    again = false;
    const asked = folder;
    let entries: OlderFolder[];
    try {
      entries = parseScan(await scan());
    } catch {
      entries = [];
    }
    running = false;
    if (again) {
      if (listeners.size > 0 && folder !== null) return run();
      return;
    }
    if (asked === folder) for (const l of [...listeners]) l(entries);
  };

  return {
    listen(l: Listener): () => void {
      listeners.add(l);
      return () => void listeners.delete(l);
    },
    /** Asks for a scan of `dir` (null: no download folder, nothing to scan). */
    request(dir: string | null, changed = false): Promise<void> {
      const other = dir !== folder;
      folder = dir;
      if (dir === null) {
        for (const l of [...listeners]) l([]);
        return Promise.resolve();
      }
      if (running) {
        if (other || changed) again = true;
        return Promise.resolve();
      }
      return run();
    },
  };
}
