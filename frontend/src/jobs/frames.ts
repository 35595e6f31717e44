// Frames named by a render check, fetched from the job's own output prefix: the keys come only from listing that
// prefix (one folder level down at most), never from names the report carries.
export const KEYS_PER_BATCH = 200;
export const MAX_PAGES_PER_FOLDER = 10;
export const MAX_SUBFOLDERS = 20;

/** The frame number of a file name: the digits right before its final extension; ".part" files have none. */
export function frameNumberOf(name: string): number | null {
  if (name.endsWith('.part')) return null;
  const m = /(\d+)\.[^./\\]+$/.exec(name);
  return m ? Number(m[1]) : null;
}

export interface ListedEntry {
  key: string;
  name: string;
  is_folder?: boolean;
}

/** The keys of the requested frames, in the requested order (the first file of each frame). */
export function keysForFrames(entries: readonly ListedEntry[], frames: readonly number[]): string[] {
  const byFrame = new Map<number, string>();
  for (const e of entries) {
    if (e.is_folder) continue;
    const n = frameNumberOf(e.name);
    if (n !== null && !byFrame.has(n)) byFrame.set(n, e.key);
  }
  return frames.flatMap((f) => (byFrame.has(f) ? [byFrame.get(f)!] : []));
}

export function batches<T>(items: readonly T[], size = KEYS_PER_BATCH): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}

type Lister = (prefix: string, cursor: string | null) => Promise<{ entries: ListedEntry[]; next_cursor?: string | null }>;

/** Lists a prefix and its subfolders one level down, within the page and folder limits. */
export async function listOutput(prefix: string, list: Lister): Promise<ListedEntry[]> {
  const files: ListedEntry[] = [];
  const folders: string[] = [];
  const readFolder = async (p: string, collectFolders: boolean) => {
    let cursor: string | null = null;
    for (let page = 0; page < MAX_PAGES_PER_FOLDER; page++) {
      const answer = await list(p, cursor);
      for (const e of answer.entries ?? []) {
        if (e.is_folder) {
          if (collectFolders && folders.length < MAX_SUBFOLDERS) folders.push(e.key.endsWith('/') ? e.key : `${e.key}/`);
        } else files.push(e);
      }
      cursor = answer.next_cursor ?? null;
      if (!cursor) break;
    }
  };
  await readFolder(prefix, true);
  for (const f of folders) await readFolder(f, false);
  return files;
}

export interface BatchAnswer {
  jobId?: string | null;
  paths?: string[];
  truncated?: boolean;
}

export type FrameOutcome = { kind: 'none' } | { kind: 'done'; paths: string[] } | { kind: 'failed'; code: string };

/**
 * Downloads `keys` in batches; a batch that started a transfer must finish "complete" or "sync-deferred" before
 * the next one goes. `stillCurrent` is asked before each batch (the account may have changed).
 */
export async function downloadFrameKeys(
  keys: readonly string[],
  runBatch: (keys: string[]) => Promise<{ answer: BatchAnswer; finished: Promise<string | undefined> }>,
  stillCurrent: () => boolean,
): Promise<FrameOutcome> {
  if (keys.length === 0) return { kind: 'none' };
  const paths: string[] = [];
  try {
    for (const batch of batches(keys)) {
      if (!stillCurrent()) return { kind: 'failed', code: 'auth.account-changed' };
      const { answer, finished } = await runBatch(batch);
      if (answer.truncated) return { kind: 'failed', code: 'downloads.truncated' };
      if (answer.jobId) {
        const outcome = await finished;
        if (outcome !== 'complete' && outcome !== 'sync-deferred') return { kind: 'failed', code: 'downloads.incomplete' };
      }
      paths.push(...(answer.paths ?? []));
    }
  } catch (e) {
    const code = typeof (e as { code?: unknown })?.code === 'string' ? (e as { code: string }).code : 'internal';
    return { kind: 'failed', code };
  }
  return { kind: 'done', paths };
}

/** The folder name for "Download output to another folder…": one plain segment, else the job id. */
export function safeFolderName(folderName: unknown, id: number): string {
  if (typeof folderName !== 'string' || folderName === '' || folderName === '.' || folderName === '..') return String(id);
  if (/[\\/]/.test(folderName)) return String(id);
  return folderName;
}

export function joinPicked(picked: string, name: string): string {
  const sep = picked.includes('\\') && !picked.includes('/') ? '\\' : '/';
  return picked.endsWith(sep) ? `${picked}${name}` : `${picked}${sep}${name}`;
}

export type FarmFiles = { kind: 'uncounted' } | { kind: 'counted'; files: number; bytes: number; newest: number | null };

type CountLister = (prefix: string, cursor: string | null) => Promise<{ entries?: Array<ListedEntry & { size?: number; mtime?: number | string | null }>; next_cursor?: string | null }>;

/**
 * What the job wrote on the farm: the files of its output prefix (".part" files left out), their bytes and the
 * newest time (ms). A subfolder, more than ten pages or a failed listing leave it uncounted.
 */
export async function countFarmFiles(prefix: string, list: CountLister): Promise<FarmFiles> {
  let files = 0;
  let bytes = 0;
  let newest: number | null = null;
  let cursor: string | null = null;
  try {
    for (let page = 0; ; page++) {
      if (page >= MAX_PAGES_PER_FOLDER) return { kind: 'uncounted' };
      const answer = await list(prefix, cursor);
      for (const e of answer?.entries ?? []) {
        if (e.is_folder) return { kind: 'uncounted' };
        if (e.name.endsWith('.part')) continue;
        files += 1;
        bytes += typeof e.size === 'number' ? e.size : 0;
        const t = typeof e.mtime === 'number' ? e.mtime * 1000 : typeof e.mtime === 'string' ? Date.parse(e.mtime) : NaN;
        if (Number.isFinite(t) && (newest === null || t > newest)) newest = t;
      }
      cursor = answer?.next_cursor ?? null;
      if (!cursor) break;
    }
  } catch {
    return { kind: 'uncounted' };
  }
  return { kind: 'counted', files, bytes, newest };
}
