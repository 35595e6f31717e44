// What the storage space screens use of the page's upload task list, and of the shell's file drops: one place, so
// the screens do not depend on how the task list is built. While the shell's task list does not yet offer these
// operations, a small interim list below runs uploads itself (start, progress, retry, keep what uploaded), without
// the stall timer, the missing-files question or notices.
import { channel, invoke, isCmdError, type Channel } from '../ipc';
import { captureAccount, isCurrentAccount } from '../shell/account';
import { Signal } from '../shell/store';
import { uploadTasks } from '../shell/uploads';
import { raise, RefreshEvent } from '../shell/window-events';

export type UploadPhase = 'scanning' | 'preparing' | 'uploading' | 'stalled' | 'complete' | 'syncDeferred' | 'partial' | 'cancelled' | 'error';

export interface UploadEntry {
  path: string;
  rel: string;
  size?: number;
  restat?: boolean;
}

export interface ScanWarning {
  outRefs: Array<{ scene: string; ref: string }>;
  binaryScenes: string[];
}

export interface AskMissing {
  renderRelevant: string[];
  critical: string[];
  accepted: Array<{ key: string; reason: string; tier: string }>;
}

export interface UploadTask {
  id: string;
  jobId?: string | null;
  kind: 'upload';
  phase: UploadPhase;
  label: string;
  filesDone: number;
  filesTotal: number;
  bytesDone: number;
  bytesTotal: number;
  pct: number;
  failedCount?: number;
  entries?: UploadEntry[] | null;
  scanWarning?: ScanWarning | null;
  askMissing?: AskMissing | null;
  submitBusy?: boolean;
  error?: string | null;
}

export interface BeginUpload {
  files: string[];
  dirs: string[];
  platform: string;
  simulate: boolean;
  browsePrefix: string;
  label?: string;
}

export interface UploadTaskStore {
  tasks: UploadTask[];
  subscribe(listener: () => void): () => void;
  /** Starts a task; it is first in `tasks` when this returns. */
  beginUpload(o: BeginUpload): unknown;
  retryFailed(id: string): unknown;
  acceptPartial(id: string): unknown;
  proceedUpload(id: string): unknown;
  cancelScanWarning(id: string): unknown;
  clearAskMissing(id: string): unknown;
}

// ---- the interim task list --------------------------------------------------------------------------------------

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
const BINARY_SCENE = /\.(max|c4d|blend|hip|hipnc|mb)$/i;
const localSegments = (p: string) => p.replace(/[:\\]/g, '/').split('/').filter((s) => s !== '');
const baseName = (p: string) => localSegments(p).pop() ?? p;
const relOf = (...parts: string[]) =>
  parts
    .join('/')
    .split('/')
    .filter((s) => s !== '' && s !== '.' && s !== '..')
    .join('/');

interface Progress {
  bytesCompleted?: number;
  totalBytes?: number;
  filesCompleted?: number;
  totalFiles?: number;
  finished?: boolean;
  outcome?: string;
  failed?: number;
  skipped?: number;
  failedReason?: string | null;
}

class InterimUploads extends Signal implements UploadTaskStore {
  tasks: UploadTask[] = [];
  private counter = 0;
  private readonly held = new Map<string, Channel<unknown>>();

  private patch(id: string, p: Partial<UploadTask>): void {
    this.tasks = this.tasks.map((t) => (t.id === id ? { ...t, ...p } : t));
    this.changed();
  }

  private find = (id: string) => this.tasks.find((t) => t.id === id);

  beginUpload(o: BeginUpload): string {
    const id = String(++this.counter);
    const folders = o.dirs.length;
    const label = o.label ?? (folders > 0 ? `Uploading ${folders} ${folders === 1 ? 'folder' : 'folders'}` : 'Uploading files');
    this.tasks = [
      { id, kind: 'upload', phase: folders > 0 ? 'scanning' : 'preparing', label, filesDone: 0, filesTotal: o.files.length, bytesDone: 0, bytesTotal: 0, pct: 0 },
      ...this.tasks,
    ];
    this.changed();
    void this.prepare(id, o);
    return id;
  }

  private async prepare(id: string, o: BeginUpload): Promise<void> {
    const stamp = captureAccount();
    const inSpace = (p: string) => (o.simulate ? localSegments(p).join('/') : null);
    const entries: UploadEntry[] = o.files.map((path) => ({ path, rel: relOf(o.browsePrefix, inSpace(path) ?? baseName(path)) }));
    try {
      for (const dir of o.dirs) {
        const listed = await invoke<Array<{ path: string; size: number }>>('enumerate_dir_files', { dir, onScan: channel() });
        const parent = localSegments(dir).slice(0, -1);
        for (const f of Array.isArray(listed) ? listed : []) {
          const segs = localSegments(f.path);
          const under = segs.length > parent.length && parent.every((s, i) => segs[i] === s) ? segs.slice(parent.length).join('/') : `${baseName(dir)}/${baseName(f.path)}`;
          entries.push({ path: f.path, rel: relOf(o.browsePrefix, inSpace(f.path) ?? under), size: num(f.size) });
        }
      }
    } catch (e) {
      if (isCurrentAccount(stamp)) this.patch(id, { phase: 'error', error: isCmdError(e) && e.message ? e.message : 'Could not read that folder.' });
      return;
    }
    if (!isCurrentAccount(stamp) || !this.find(id)) return;
    const binaryScenes = entries.filter((e) => BINARY_SCENE.test(e.path)).map((e) => e.path);
    this.patch(id, { entries, filesTotal: entries.length, bytesTotal: entries.reduce((n, e) => n + num(e.size), 0) });
    if (binaryScenes.length > 0) this.patch(id, { scanWarning: { outRefs: [], binaryScenes } });
    else void this.run(id);
  }

  private async run(id: string, restat = false): Promise<void> {
    const task = this.find(id);
    if (!task?.entries) return;
    const stamp = captureAccount();
    const entries = restat ? task.entries.map((e) => ({ ...e, restat: true })) : task.entries;
    const progress = channel<Progress>((m) => {
      if (!m || !isCurrentAccount(stamp)) return;
      const counters = {
        bytesDone: num(m.bytesCompleted),
        bytesTotal: num(m.totalBytes),
        filesDone: num(m.filesCompleted),
        filesTotal: num(m.totalFiles),
        pct: num(m.totalBytes) > 0 ? Math.min(100, Math.round((num(m.bytesCompleted) * 100) / num(m.totalBytes))) : 0,
      };
      if (!m.finished) return this.patch(id, { phase: 'uploading', ...counters });
      this.held.delete(id);
      const phase: UploadPhase =
        m.outcome === 'complete' ? 'complete' : m.outcome === 'sync-deferred' ? 'syncDeferred' : m.outcome === 'failed' ? 'error' : 'partial';
      const failed = num(m.failed) || Math.max(0, counters.filesTotal - counters.filesDone - num(m.skipped));
      this.patch(id, { phase, ...counters, failedCount: failed, error: phase === 'error' ? (m.failedReason ?? 'Upload failed.') : null });
      raise(RefreshEvent, { source: 'upload' });
    });
    this.held.set(id, progress as Channel<unknown>);
    this.patch(id, { phase: 'preparing', error: null, failedCount: 0 });
    try {
      const answer = await invoke<{ job_id?: unknown }>('upload_start', { entries, onProgress: progress, onPrepare: channel() });
      if (!isCurrentAccount(stamp)) return;
      if (typeof answer?.job_id === 'string') this.patch(id, { jobId: answer.job_id });
    } catch (e) {
      this.held.delete(id);
      if (isCurrentAccount(stamp)) this.patch(id, { phase: 'error', error: isCmdError(e) && e.message ? e.message : 'Upload failed.' });
    }
  }

  retryFailed(id: string): void {
    void this.run(id, true);
  }

  proceedUpload(id: string): void {
    this.patch(id, { scanWarning: null });
    void this.run(id);
  }

  cancelScanWarning(id: string): void {
    this.patch(id, { scanWarning: null, phase: 'cancelled' });
  }

  clearAskMissing(id: string): void {
    this.patch(id, { askMissing: null });
  }

  async acceptPartial(id: string): Promise<void> {
    const task = this.find(id);
    if (!task?.jobId) return;
    const accepted = task.askMissing?.accepted ?? [];
    this.patch(id, { askMissing: null, submitBusy: true });
    try {
      const answer = await invoke<{ synced?: unknown; decision?: unknown }>('submit_partial', { jobId: task.jobId, entries: task.entries ?? [], accepted });
      const synced = answer?.synced === true || answer?.decision === 'synced';
      this.patch(id, { submitBusy: false, phase: synced ? 'complete' : 'syncDeferred', pct: 100 });
      raise(RefreshEvent, { source: 'upload' });
    } catch {
      this.patch(id, { submitBusy: false, phase: 'partial' });
    }
  }
}

const shellStore = uploadTasks as unknown as Partial<UploadTaskStore> & Signal;

/** The page's upload task list: the shell's once it offers these operations, else the interim one. */
export const uploadStore: UploadTaskStore = typeof shellStore.beginUpload === 'function' ? (shellStore as UploadTaskStore) : new InterimUploads();

// ---- drops ------------------------------------------------------------------------------------------------------

export interface ShellDrop {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths: string[];
}

/** The window event the shell's drags arrive as. */
export const ShellDragEvent = 'vlx:shell-drag';

/** Hears the shell's drags of local files over the window; the returned function stops. */
export function subscribeDrops(handler: (drop: ShellDrop) => void): () => void {
  const on = (e: Event) => {
    const d = (e as CustomEvent).detail as Partial<ShellDrop> | undefined;
    if (!d || !['enter', 'over', 'drop', 'leave'].includes(d.type as string)) return;
    handler({ type: d.type as ShellDrop['type'], paths: Array.isArray(d.paths) ? d.paths.filter((p): p is string => typeof p === 'string') : [] });
  };
  window.addEventListener(ShellDragEvent, on);
  return () => window.removeEventListener(ShellDragEvent, on);
}
