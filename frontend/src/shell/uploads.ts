// The upload task list: the one owner of every upload of local files the page starts. It scans picked folders,
// checks scenes for assets outside the pick, starts the run, follows its progress and preparation channels,
// notices stalls, retries failed files, asks about partial runs and keeps what uploaded when the user says so.
// It also holds the global pause flag as the page sees it; the connectivity check stands aside while a task here
// is busy. Both layouts read the same store.
import { channel as openChannel, invoke as send, isCmdError, type Channel } from '../ipc';
import type { Locale } from '../i18n/catalogue';
import { registerUploadActions } from '../transfers/upload-actions';
import { englishKeepNotice, loadKeepNotice, type KeepNoticeTranslator } from '../uploads/keep-notice';
import {
  ACTIVE_PHASES,
  fileEntries,
  finishRun,
  folderEntries,
  isOutsideRef,
  missingQuestion,
  num,
  percentOf,
  sceneKindOf,
  sceneRefs,
  startErrorText,
  type AcceptedKey,
  type ProgressEvent,
  type UploadEntry,
  type UploadPhase,
} from '../uploads/rules';
import { account, captureAccount, isCurrentAccount, type AccountStamp } from './account';
import { noticeStore, type NoticeStore } from './notices';
import { Signal } from './store';
import { raise, RefreshEvent } from './window-events';

export type { UploadEntry, UploadPhase, ProgressEvent } from '../uploads/rules';

export const STALL_AFTER_MS = 90_000;
export const PREPARING_SLOW_AFTER_MS = 12_000;
export const STALL_CHECK_EVERY_MS = 5_000;
export const SCENE_SCAN_LIMIT_MS = 8_000;

export interface ScanWarning {
  outRefs: Array<{ scene: string; ref: string }>;
  binaryScenes: string[];
}

export interface AskMissing {
  renderRelevant: string[];
  critical: string[];
  accepted: AcceptedKey[];
}

export interface UploadTask {
  id: string;
  jobId?: string;
  kind: 'upload';
  phase: UploadPhase;
  label: string;
  scanFound: number;
  filesDone: number;
  filesTotal: number;
  bytesDone: number;
  bytesTotal: number;
  pct: number;
  etaSeconds: number;
  bytesPerSec: number;
  currentFile: string;
  failedCount: number;
  skippedCount: number;
  preparingSlow: boolean;
  prepareDone: number;
  cancelRequested: boolean;
  lastEventTs: number;
  entries?: UploadEntry[];
  error: string | null;
  failureReason: string | null;
  scanWarning?: ScanWarning;
  askMissing?: AskMissing;
  userAcceptedPartial: boolean;
  submitBusy: boolean;
  /** The folder of the space the upload was started from ("" for the root; none for a re-attached run). */
  browsePrefix?: string;
}

export interface BeginUpload {
  files?: readonly string[];
  dirs?: readonly string[];
  /** `os_platform`'s answer; the keys only depend on `simulate`, which the caller sets for Windows. */
  platform?: string;
  /** Keep the full local path in the key (keep-local-path on Windows). */
  simulate?: boolean;
  browsePrefix?: string;
  label?: string;
}

/** What the store needs from the world: commands, channels, the account stamp, notices, time and timers. */
export interface UploadIo {
  invoke<T>(name: string, args?: Record<string, unknown>): Promise<T>;
  channel<T>(onmessage: (m: T) => void): Channel<T>;
  captureAccount(): AccountStamp;
  isCurrentAccount(stamp: AccountStamp): boolean;
  notices: NoticeStore;
  now(): number;
  refresh(): void;
  setInterval(fn: () => void, ms: number): unknown;
  setTimeout(fn: () => void, ms: number): unknown;
  keepNotice(locale: Locale): Promise<KeepNoticeTranslator>;
  registerActions(jobId: string, actions: { retry?: () => void; resend?: () => void; keep?: () => void }): () => void;
}

const live: UploadIo = {
  invoke: (name, args) => send(name, args),
  channel: (onmessage) => openChannel(onmessage),
  captureAccount,
  isCurrentAccount,
  notices: noticeStore,
  now: () => Date.now(),
  refresh: () => {
    if (typeof window !== 'undefined') raise(RefreshEvent, { source: 'upload' });
  },
  setInterval: (fn, ms) => setInterval(fn, ms),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  keepNotice: (locale) => loadKeepNotice(locale),
  registerActions: (jobId, actions) => registerUploadActions(jobId, actions),
};

/** One start of a run: messages of an earlier run of the same task (before a retry or a cancel) are ignored. */
interface Run {
  cancelled: boolean;
  /** The back end's id of this run, once `upload_start` answered (a retry's run has none until then). */
  jobId?: string;
  progress: Channel<ProgressEvent>;
  prepare: Channel<{ done?: number; total?: number }>;
}

const ignore = () => {};
const messageOf = (e: unknown) => (isCmdError(e) && typeof e.message === 'string' ? e.message : '');

export class UploadTasks extends Signal {
  tasks: UploadTask[] = [];
  open = false;
  paused = false;

  private nextId = 1;
  private timer: unknown = null;
  /** The live run of each task by task id: its channels stay referenced here until the run ends. */
  private readonly runs = new Map<string, Run>();
  private readonly scans = new Map<string, Array<Channel<{ found?: number }>>>();
  private readonly actions = new Map<string, { sig: string; off: () => void }>();
  /** The render-relevant keys a partial run left out, by task id, for keeping what uploaded. */
  private readonly accepted = new Map<string, AcceptedKey[]>();
  private noticeLocale: Locale = 'en-US';

  constructor(private readonly io: UploadIo = live) {
    super();
  }

  // ---- reading ----

  task(id: string): UploadTask | undefined {
    return this.tasks.find((t) => t.id === id);
  }

  /** True while any task is scanning, preparing or uploading. */
  anyActive(): boolean {
    return this.tasks.some((t) => ACTIVE_PHASES.has(t.phase));
  }

  /** The language of the keep notices (the current layout's; the legacy layout keeps the default). */
  setNoticeLocale(locale: Locale): void {
    this.noticeLocale = locale;
  }

  // ---- flags ----

  setOpen(open: boolean): void {
    this.open = open;
    this.changed();
  }

  setPaused(paused: boolean): void {
    this.paused = paused;
    // Time spent paused must never read as a stall: lifting the pause counts as a sign of life.
    if (!paused) {
      const now = this.io.now();
      this.tasks = this.tasks.map((t) => (ACTIVE_PHASES.has(t.phase) ? { ...t, lastEventTs: now } : t));
    }
    this.changed();
  }

  async togglePause(): Promise<void> {
    const want = !this.paused;
    try {
      await this.io.invoke(want ? 'upload_pause_all' : 'upload_resume_paused');
      this.setPaused(want);
    } catch {
      try {
        const now = await this.io.invoke<unknown>('upload_paused');
        if (typeof now === 'boolean') this.setPaused(now);
      } catch {
        // Neither answered: the flag stays as it was.
      }
    }
  }

  // ---- starting ----

  /** Starts a task; it is first in `tasks` when this returns. The promise settles once the run started or the task ended. */
  beginUpload(o: BeginUpload): Promise<string> {
    const files = [...(o.files ?? [])];
    const dirs = [...(o.dirs ?? [])];
    const id = String(this.nextId++);
    const label = o.label || (dirs.length > 0 ? `Uploading ${dirs.length} ${dirs.length === 1 ? 'folder' : 'folders'}` : 'Uploading files');
    const task: UploadTask = {
      ...blankTask(id, label, this.io.now()),
      phase: dirs.length > 0 ? 'scanning' : 'preparing',
      filesTotal: files.length,
      browsePrefix: (o.browsePrefix ?? '').replace(/^\/+|\/+$/g, ''),
    };
    this.tasks = [task, ...this.tasks];
    this.open = true;
    this.startTimer();
    this.changed();
    const stamp = this.io.captureAccount();
    return this.begin(id, stamp, files, dirs, o).then(() => id);
  }

  private async begin(id: string, stamp: AccountStamp, files: string[], dirs: string[], o: BeginUpload): Promise<void> {
    const current = () => this.io.isCurrentAccount(stamp);
    const prefix = o.browsePrefix ?? '';
    const simulate = o.simulate === true;
    let entries: UploadEntry[] = fileEntries(files, prefix, simulate);

    if (dirs.length > 0) {
      const found = dirs.map(() => 0);
      const channels: Array<Channel<{ found?: number }>> = [];
      this.scans.set(id, channels);
      let listed: Array<Array<{ path: string; size?: number }>>;
      try {
        listed = await Promise.all(
          dirs.map((dir, i) => {
            const onScan = this.io.channel<{ found?: number }>((m) => {
              if (!current() || !this.task(id) || this.task(id)?.phase !== 'scanning') return;
              found[i] = num(m?.found);
              this.patch(id, { scanFound: found.reduce((a, b) => a + b, 0) });
            });
            channels.push(onScan);
            return this.io.invoke<Array<{ path: string; size?: number }>>('enumerate_dir_files', { dir, onScan });
          }),
        );
      } catch (error) {
        this.scans.delete(id);
        if (!current() || !this.task(id) || this.task(id)?.phase === 'cancelled') return;
        const text = messageOf(error) || 'Could not read that folder.';
        this.patch(id, { phase: 'error', error: text });
        this.io.notices.pushNotification(text);
        return;
      }
      this.scans.delete(id);
      if (!current() || !this.task(id)) return;
      dirs.forEach((dir, i) => {
        const found = folderEntries(dir, Array.isArray(listed[i]) ? listed[i] : [], prefix, simulate);
        if (entries.length === 0) entries = found;
        // One by one: spreading a big pick into push() can overflow the call stack.
        else for (const entry of found) entries.push(entry);
      });
      this.patch(id, { scanFound: entries.length });
    }

    const held = this.task(id);
    if (!held || held.phase === 'cancelled') return;
    if (entries.length === 0) {
      this.patch(id, { phase: 'error', error: 'Nothing to upload — the selection has no files.' });
      return;
    }
    this.patch(id, { entries, filesTotal: entries.length });

    const warning = await this.sceneCheck(entries, dirs);
    if (!current()) return;
    const now = this.task(id);
    if (!now || now.phase === 'cancelled') return;
    if (warning) {
      this.patch(id, { scanWarning: warning });
      return;
    }
    await this.startRun(id, stamp);
  }

  /** The scene-asset warning of an entry list, or null when nothing needs the user's word. */
  private async sceneCheck(entries: UploadEntry[], dirs: string[]): Promise<ScanWarning | null> {
    const textScenes: string[] = [];
    const binaryScenes: string[] = [];
    for (const e of entries) {
      const kind = sceneKindOf(e.path);
      if (kind === 'text') textScenes.push(e.path);
      else if (kind === 'binary') binaryScenes.push(e.path);
    }
    const outRefs: ScanWarning['outRefs'] = [];
    if (textScenes.length > 0) {
      // A slow or failed read never holds the upload back: the check is skipped then.
      const texts = await Promise.race([
        this.io.invoke<Array<{ path: string; text: string }>>('scan_scene_texts', { paths: textScenes }).catch(() => null),
        new Promise<null>((resolve) => this.io.setTimeout(() => resolve(null), SCENE_SCAN_LIMIT_MS)),
      ]);
      for (const scene of Array.isArray(texts) ? texts : []) {
        if (!scene || typeof scene.path !== 'string' || typeof scene.text !== 'string') continue;
        for (const ref of sceneRefs(scene.path, scene.text)) {
          if (isOutsideRef(ref, dirs)) outRefs.push({ scene: scene.path, ref });
        }
      }
    }
    return outRefs.length > 0 || binaryScenes.length > 0 ? { outRefs, binaryScenes } : null;
  }

  /** Opens the channels and sends `upload_start` with the task's entries. */
  private async startRun(id: string, stamp: AccountStamp, restat = false): Promise<void> {
    const task = this.task(id);
    if (!task?.entries) return;
    const entries = restat ? task.entries.map((e) => ({ ...e, restat: true })) : task.entries;
    // A re-send names the run it sends again, so the back end finishes that run's history row instead of leaving
    // it "partial" beside a new one.
    const resendOf = restat ? task.jobId : undefined;
    const run: Run = {
      cancelled: false,
      progress: this.io.channel<ProgressEvent>((m) => this.onProgress(id, run, stamp, m)),
      prepare: this.io.channel<{ done?: number; total?: number }>((m) => {
        if (this.runs.get(id) !== run || !this.io.isCurrentAccount(stamp)) return;
        const t = this.task(id);
        if (!t || t.phase !== 'preparing') return;
        const total = num(m?.total);
        this.patch(id, { prepareDone: num(m?.done), ...(total !== 0 ? { filesTotal: total } : {}), lastEventTs: this.io.now() });
      }),
    };
    this.runs.set(id, run);
    this.patch(id, { phase: 'preparing', prepareDone: 0, error: null, failureReason: null, cancelRequested: false, lastEventTs: this.io.now(), preparingSlow: false });

    let answer: { job_id?: unknown } | null;
    try {
      answer = await this.io.invoke<{ job_id?: unknown } | null>('upload_start', {
        entries,
        onProgress: run.progress,
        onPrepare: run.prepare,
        ...(resendOf !== undefined ? { resendOf } : {}),
      });
    } catch (error) {
      if (!this.io.isCurrentAccount(stamp) || this.runs.get(id) !== run) return;
      this.runs.delete(id);
      const text = startErrorText(isCmdError(error) ? error : null);
      this.patch(id, { phase: 'error', error: text });
      this.io.notices.pushNotification(text);
      return;
    }
    const jobId = typeof answer?.job_id === 'string' && answer.job_id !== '' ? answer.job_id : undefined;
    // Cancelled while the start was on its way: the run began anyway, and would upload unseen and replace files
    // of the same name. Stop it now; the task stays cancelled.
    if (run.cancelled) {
      if (jobId !== undefined) this.io.invoke('upload_cancel', { jobId }).catch(ignore);
      return;
    }
    if (!this.io.isCurrentAccount(stamp)) {
      this.runs.delete(id);
      this.remove(id);
      return;
    }
    if (this.runs.get(id) !== run || !this.task(id)) return;
    run.jobId = jobId;
    if (jobId !== undefined) this.patch(id, { jobId });
  }

  private onProgress(id: string, run: Run, stamp: AccountStamp, m: ProgressEvent): void {
    if (!m || typeof m !== 'object' || this.runs.get(id) !== run || !this.io.isCurrentAccount(stamp)) return;
    const task = this.task(id);
    if (!task) return;
    const bytesDone = num(m.bytesCompleted);
    const bytesTotal = num(m.totalBytes);
    const counters = {
      filesDone: num(m.filesCompleted),
      filesTotal: num(m.totalFiles),
      bytesDone,
      bytesTotal,
      pct: percentOf(bytesDone, bytesTotal),
      etaSeconds: typeof m.etaSeconds === 'number' ? m.etaSeconds : -1,
      bytesPerSec: num(m.bytesPerSec),
    };
    if (m.finished !== true) {
      this.patch(id, { ...counters, phase: 'uploading', currentFile: typeof m.currentFile === 'string' ? m.currentFile : '', preparingSlow: false, lastEventTs: this.io.now() });
      return;
    }
    this.runs.delete(id);
    const end = finishRun(m, task.cancelRequested);
    const ended: Partial<UploadTask> = {
      ...counters,
      phase: end.phase,
      failedCount: end.failedCount,
      skippedCount: end.skippedCount,
      filesDone: end.filesDone,
      currentFile: '',
      error: end.error,
      failureReason: end.failureReason,
      lastEventTs: this.io.now(),
    };
    if (end.phase === 'complete' || end.phase === 'syncDeferred') ended.pct = 100;
    const question = end.phase === 'partial' ? missingQuestion(Array.isArray(m.omittedKeys) ? m.omittedKeys : []) : null;
    if (end.phase === 'partial') this.accepted.set(id, question?.accepted ?? []);
    if (question) {
      ended.askMissing = question;
      const n = question.renderRelevant.length;
      this.io.notices.pushNotification(`Upload finished — ${n} ${n === 1 ? 'file needs' : 'files need'} attention`);
    } else {
      this.io.notices.pushNotification(end.notice);
    }
    this.patch(id, ended);
    this.io.refresh();
  }

  // ---- the user's operations ----

  cancel(id: string): void {
    const task = this.task(id);
    if (!task || (!ACTIVE_PHASES.has(task.phase) && task.phase !== 'stalled')) return;
    const run = this.runs.get(id);
    if (run?.jobId !== undefined) {
      this.patch(id, { cancelRequested: true });
      this.io.invoke('upload_cancel', { jobId: run.jobId }).catch(ignore);
      return;
    }
    // No job id for this run yet (a retry's earlier id names a run that is over): the task ends now, and a start
    // still on its way is cancelled when its answer arrives.
    if (run) run.cancelled = true;
    this.runs.delete(id);
    this.scans.delete(id);
    this.patch(id, { cancelRequested: true, phase: 'cancelled', currentFile: '', scanWarning: undefined });
  }

  /** Sends the task's entries again; the back end re-reads each file and skips what already went up. */
  retryFailed(id: string): Promise<void> {
    const task = this.task(id);
    if (!task?.entries || ACTIVE_PHASES.has(task.phase)) return Promise.resolve();
    this.patch(id, { failedCount: 0, pct: 0, currentFile: '', lastEventTs: this.io.now(), askMissing: undefined });
    return this.startRun(id, this.io.captureAccount(), true);
  }

  dismiss(id: string): void {
    const run = this.runs.get(id);
    if (run) run.cancelled = true;
    this.runs.delete(id);
    this.scans.delete(id);
    this.remove(id);
  }

  /** The user read the scene-asset warning and uploads anyway. */
  proceedUpload(id: string): Promise<void> {
    const task = this.task(id);
    if (!task?.scanWarning) return Promise.resolve();
    this.patch(id, { scanWarning: undefined });
    return this.startRun(id, this.io.captureAccount());
  }

  cancelScanWarning(id: string): void {
    const task = this.task(id);
    if (!task?.scanWarning) return;
    this.patch(id, { scanWarning: undefined, phase: 'cancelled', cancelRequested: true });
  }

  clearAskMissing(id: string): void {
    if (!this.task(id)?.askMissing) return;
    this.patch(id, { askMissing: undefined });
  }

  /** Keeps what uploaded of a partial run: the keys that landed are committed. */
  async acceptPartial(id: string): Promise<void> {
    const task = this.task(id);
    if (!task || task.phase !== 'partial' || task.submitBusy || task.jobId === undefined) return;
    const stamp = this.io.captureAccount();
    // The question may have been put away (STOP) before the user chose to keep from elsewhere: the keys it held
    // were kept aside when the run ended.
    const accepted = task.askMissing?.accepted ?? this.accepted.get(id) ?? [];
    this.patch(id, { askMissing: undefined, userAcceptedPartial: true, submitBusy: true });
    const texts = await this.io.keepNotice(this.noticeLocale).catch(() => englishKeepNotice);
    if (!this.io.isCurrentAccount(stamp) || !this.task(id)) return;
    const n = accepted.length;
    this.io.notices.pushNotification(texts.busy(n));
    let answer: { synced?: unknown; decision?: unknown } | null;
    try {
      answer = await this.io.invoke('submit_partial', { jobId: task.jobId, entries: task.entries ?? [], accepted });
    } catch (error) {
      if (!this.io.isCurrentAccount(stamp) || !this.task(id)) return;
      const msg = messageOf(error);
      this.patch(id, { phase: 'partial', submitBusy: false });
      this.io.notices.pushNotification(msg ? texts.failed(msg) : texts.failedPlain());
      return;
    }
    if (!this.io.isCurrentAccount(stamp) || !this.task(id)) return;
    const synced = answer?.synced === true || answer?.decision === 'synced';
    this.patch(id, { phase: synced ? 'complete' : 'syncDeferred', pct: 100, submitBusy: false });
    this.io.notices.pushNotification(synced ? texts.done(n) : texts.held(n));
    this.io.refresh();
  }

  /** Re-attaches runs the back end already has going (a reload of the page, the legacy shell's mount). */
  async reconcile(): Promise<void> {
    const stamp = this.io.captureAccount();
    let active: Array<{ jobId?: unknown; progress?: ProgressEvent }>;
    try {
      active = await this.io.invoke('upload_active');
    } catch {
      return;
    }
    if (!this.io.isCurrentAccount(stamp) || !Array.isArray(active)) return;
    for (const item of active) {
      const jobId = typeof item?.jobId === 'string' ? item.jobId : null;
      if (jobId === null || this.tasks.some((t) => t.jobId === jobId)) continue;
      const id = String(this.nextId++);
      const p = item.progress ?? {};
      const bytesDone = num(p.bytesCompleted);
      const bytesTotal = num(p.totalBytes);
      const task: UploadTask = {
        ...blankTask(id, 'Uploading (resumed)', this.io.now()),
        jobId,
        phase: 'uploading',
        filesDone: num(p.filesCompleted),
        filesTotal: num(p.totalFiles),
        bytesDone,
        bytesTotal,
        pct: percentOf(bytesDone, bytesTotal),
        bytesPerSec: num(p.bytesPerSec),
        etaSeconds: typeof p.etaSeconds === 'number' ? p.etaSeconds : -1,
        currentFile: typeof p.currentFile === 'string' ? p.currentFile : '',
      };
      const run: Run = {
        cancelled: false,
        jobId,
        progress: this.io.channel<ProgressEvent>((m) => this.onProgress(id, run, stamp, m)),
        prepare: this.io.channel(ignore),
      };
      this.runs.set(id, run);
      this.tasks = [task, ...this.tasks];
      this.open = true;
      this.startTimer();
      this.changed();
      this.io.invoke('upload_attach', { jobId, onProgress: run.progress }).catch(ignore);
    }
  }

  /** The account reset: every channel and every task go. */
  forgetAccount(): void {
    for (const run of this.runs.values()) run.cancelled = true;
    this.runs.clear();
    this.scans.clear();
    this.accepted.clear();
    this.tasks = [];
    this.changed();
  }

  // ---- the stall timer ----

  /** One check of the stall timer (every 5 s while the page lives). */
  tick(): void {
    if (this.paused) return;
    const now = this.io.now();
    let touched = false;
    const next = this.tasks.map((t) => {
      if (t.phase === 'uploading' && now - t.lastEventTs > STALL_AFTER_MS) {
        touched = true;
        return { ...t, phase: 'stalled' as const };
      }
      if (t.phase === 'preparing' && !t.preparingSlow && now - t.lastEventTs > PREPARING_SLOW_AFTER_MS) {
        touched = true;
        return { ...t, preparingSlow: true };
      }
      return t;
    });
    if (!touched) return;
    this.tasks = next;
    this.changed();
  }

  private startTimer(): void {
    if (this.timer !== null) return;
    this.timer = this.io.setInterval(() => this.tick(), STALL_CHECK_EVERY_MS);
  }

  // ---- internals ----

  private patch(id: string, change: Partial<UploadTask>): void {
    let hit = false;
    this.tasks = this.tasks.map((t) => {
      if (t.id !== id) return t;
      hit = true;
      const next = { ...t, ...change };
      for (const key of Object.keys(change) as Array<keyof UploadTask>) if (change[key] === undefined) delete next[key];
      return next;
    });
    if (hit) this.changed();
  }

  private remove(id: string): void {
    const before = this.tasks.length;
    this.tasks = this.tasks.filter((t) => t.id !== id);
    if (this.tasks.length !== before) this.changed();
  }

  protected override changed(): void {
    this.syncActions();
    super.changed();
  }

  // The Transfers screen's upload rows offer Retry, Re-send and Keep through handlers registered by job id while
  // the task still holds its entries (a re-attached run has none, so it offers nothing); Keep only while partial.
  private syncActions(): void {
    const want = new Map<string, { sig: string; taskId: string; keep: boolean }>();
    for (const t of this.tasks) {
      if (t.jobId === undefined || !t.entries) continue;
      const keep = t.phase === 'partial';
      want.set(t.jobId, { sig: `${t.id}|${keep}`, taskId: t.id, keep });
    }
    for (const [jobId, held] of this.actions) {
      if (want.get(jobId)?.sig === held.sig) continue;
      held.off();
      this.actions.delete(jobId);
    }
    for (const [jobId, w] of want) {
      if (this.actions.has(jobId)) continue;
      const retry = () => void this.retryFailed(w.taskId);
      const actions = w.keep ? { retry, resend: retry, keep: () => void this.acceptPartial(w.taskId) } : { retry, resend: retry };
      this.actions.set(jobId, { sig: w.sig, off: this.io.registerActions(jobId, actions) });
    }
  }
}

function blankTask(id: string, label: string, now: number): UploadTask {
  return {
    id,
    kind: 'upload',
    phase: 'preparing',
    label,
    scanFound: 0,
    filesDone: 0,
    filesTotal: 0,
    bytesDone: 0,
    bytesTotal: 0,
    pct: 0,
    etaSeconds: -1,
    bytesPerSec: 0,
    currentFile: '',
    failedCount: 0,
    skippedCount: 0,
    preparingSlow: false,
    prepareDone: 0,
    cancelRequested: false,
    lastEventTs: now,
    error: null,
    failureReason: null,
    userAcceptedPartial: false,
    submitBusy: false,
  };
}

export const uploadTasks = new UploadTasks();
// The page's task list empties with the page's account (the account module does not know this one).
account.forgetWithAccount(() => uploadTasks.forgetAccount());
