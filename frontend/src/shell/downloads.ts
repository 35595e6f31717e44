// Starting and following downloads from every layout. A run has a progress channel held until it ends; the
// noticeStore's download half follows runs started with a key, and every start, end and failure is a notice.
import { channel as openChannel, invoke as send, isCmdError, type Channel } from '../ipc';
import { captureAccount, isCurrentAccount, type AccountStamp } from './account';
import { noticeStore, type NoticeStore } from './notices';
import { pickFolder } from './picker';
import { Signal } from './store';

export interface ProgressMessage {
  bytesCompleted?: number;
  totalBytes?: number;
  filesCompleted?: number;
  totalFiles?: number;
  bytesPerSec?: number;
  currentFile?: string | null;
  finished?: boolean;
  outcome?: string;
  failed?: number;
  failedReason?: string | null;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The notice a finished run leaves, and its failure reason (null when everything arrived). */
export function endNotice(label: string, m: ProgressMessage): { text: string; reason: string | null } {
  const missing = Math.max(num(m.failed), num(m.totalFiles) - num(m.filesCompleted), 0);
  if (m.outcome === 'complete' && missing === 0) return { text: `${label} downloaded`, reason: null };
  const why = typeof m.failedReason === 'string' && m.failedReason !== '' ? m.failedReason : null;
  const n = Math.max(missing, 1);
  const text = `${label}: ${n} ${n === 1 ? 'file' : 'files'} failed to download${why ? ` (${why})` : ''}`;
  return { text, reason: why ?? 'download failed' };
}

/**
 * The stable id of a job-output download, "out-<id>", only when the prefix and the local folder both name this
 * job: otherwise two different folders could share one transfer row.
 */
export function stableOutputId(id: number, prefix: string, localDir: string): string | null {
  if (!Number.isSafeInteger(id) || id <= 0) return null;
  const segs = prefix.split('/').filter((s) => s !== '');
  const at = segs.indexOf('VelmoraOutput');
  const next = at >= 0 ? segs[at + 1] : undefined;
  if (next === undefined) return null;
  const idText = String(id);
  if (next === idText) return `out-${idText}`;
  const last = localDir.split(/[\\/]/).filter((s) => s !== '').pop() ?? '';
  if (next.startsWith(`${idText}_`) && (last === idText || last.startsWith(`${idText}_`))) return `out-${idText}`;
  return null;
}

export interface Invoker {
  invoke<T>(name: string, args?: Record<string, unknown>): Promise<T>;
  channel<T>(onmessage: (m: T) => void): Channel<T>;
  captureAccount(): AccountStamp;
  isCurrentAccount(stamp: AccountStamp): boolean;
}

const live: Invoker = {
  invoke: (name, args) => send(name, args),
  channel: (onmessage) => openChannel(onmessage),
  captureAccount,
  isCurrentAccount,
};

export interface StartOptions {
  prefix: string;
  destFolder: string;
  label: string;
  key?: string;
  stamp?: AccountStamp;
  transferId?: string | null;
}

const errorText = (e: unknown) => (isCmdError(e) && e.message ? e.message : typeof e === 'string' && e ? e : null);

export class Downloads {
  /** Channels of runs still going: kept referenced until each run ends. */
  private readonly held = new Set<Channel<ProgressMessage>>();

  constructor(
    private readonly store: NoticeStore = noticeStore,
    private readonly io: Invoker = live,
  ) {}

  async startDownload(o: StartOptions): Promise<void> {
    const stamp = o.stamp ?? this.io.captureAccount();
    if (!this.io.isCurrentAccount(stamp)) return;
    const current = () => this.io.isCurrentAccount(stamp);
    this.store.pushNotification(`Downloading ${o.label}…`);
    if (o.key !== undefined) this.store.downloadBegan(o.key);
    let ended = false;
    let ch: Channel<ProgressMessage> | null = null;
    const end = (reason: string | null) => {
      if (ended) return;
      ended = true;
      if (ch) this.held.delete(ch);
      if (!current()) return;
      this.store.downloadEnded(o.key, reason);
    };
    const open = () => {
      const c = this.io.channel<ProgressMessage>((m) => {
        if (ended || !m) return;
        if (!m.finished) {
          if (o.key !== undefined && current()) this.store.downloadProgress(o.key, num(m.filesCompleted), num(m.totalFiles));
          return;
        }
        const { text, reason } = endNotice(o.label, m);
        if (current()) this.store.pushNotification(text);
        end(reason);
      });
      this.held.add(c);
      return c;
    };
    ch = open();
    const start = (c: Channel<ProgressMessage>, transferId: string | null | undefined) =>
      this.io.invoke('download_start', {
        prefix: o.prefix,
        destFolder: o.destFolder,
        onProgress: c,
        ...(transferId ? { transferId } : {}),
      });
    try {
      try {
        await start(ch, o.transferId);
      } catch (e) {
        if (!(o.transferId && isCmdError(e) && e.code === 'downloads.invalid-transfer-id')) throw e;
        // The stored id is no longer one the engine accepts: start afresh without it, on a new channel.
        this.held.delete(ch);
        if (!current()) {
          end(null);
          return;
        }
        ch = open();
        await start(ch, null);
      }
    } catch (e) {
      if (isCmdError(e) && e.code === 'downloads.already-running') {
        end(null);
        if (current()) this.store.pushNotification(`${o.label} is already downloading — try again after it finishes or is cancelled`);
        return;
      }
      const message = errorText(e);
      end(message ?? 'download failed');
      if (current()) this.store.pushNotification(`${o.label}: ${message ?? 'download failed'}`);
    }
  }

  /**
   * A job's output into its folder in the download folder. `notify` gets the texts of a folder or prefix that
   * cannot be found (the current layout passes one that does nothing).
   */
  async downloadJobOutput(id: number, sceneName: string | null, notify: (text: string) => void, folderError?: (e: unknown) => string): Promise<void> {
    const stamp = this.io.captureAccount();
    const say = (text: string) => {
      if (this.io.isCurrentAccount(stamp)) notify(text);
    };
    let dir: string;
    try {
      const answer = await this.io.invoke<{ dir?: unknown }>('job_output_dir', { backendJobId: id, sceneName });
      if (typeof answer?.dir !== 'string' || !answer.dir) throw new Error('no folder');
      dir = answer.dir;
    } catch (e) {
      say(folderError ? folderError(e) : 'Set a download folder first');
      return;
    }
    let prefix: string;
    try {
      const answer = await this.io.invoke<unknown>('job_output_prefix', { backendJobId: id });
      if (typeof answer !== 'string' || !answer) throw new Error('no prefix');
      prefix = answer;
    } catch {
      say(`Couldn't find the output for #${id} — try again in a moment`);
      return;
    }
    await this.startDownload({
      prefix,
      destFolder: dir,
      label: `output for #${id}`,
      key: String(id),
      stamp,
      transferId: stableOutputId(id, prefix, dir),
    });
  }
}

export const downloads = new Downloads();

// ---- the legacy list's job-output buttons ---------------------------------------------------------------------

export interface OutputButtons {
  download: { label: string; disabled: boolean; tip: string };
  open: { disabled: boolean; tip: string };
}

export function jobOutputButtons(s: {
  configured: boolean;
  present: boolean;
  downloading: { filesCompleted: number; totalFiles: number } | null;
  failed: { reason: string } | null;
}): OutputButtons {
  const openTip = (present: boolean) => (present ? 'Open the downloaded output folder' : 'Not downloaded yet — use Download Output first');
  if (!s.configured) {
    const tip = 'Set a download folder first (below)';
    return { download: { label: 'Download Output', disabled: true, tip }, open: { disabled: true, tip } };
  }
  if (s.downloading) {
    const { filesCompleted, totalFiles } = s.downloading;
    return {
      download: {
        label: totalFiles > 0 ? `Downloading… ${filesCompleted}/${totalFiles}` : 'Downloading…',
        disabled: true,
        tip: "This job's output is downloading",
      },
      open: { disabled: true, tip: 'Available when the download finishes' },
    };
  }
  if (s.failed) {
    return {
      download: { label: 'Download failed — Retry', disabled: false, tip: `The last download did not finish (${s.failed.reason}) — click to try again` },
      open: { disabled: !s.present, tip: openTip(s.present) },
    };
  }
  if (s.present) {
    return {
      download: { label: 'Download Output', disabled: false, tip: 'Download again — fetches only frames that are new or changed' },
      open: { disabled: false, tip: openTip(true) },
    };
  }
  return {
    download: { label: 'Download Output', disabled: false, tip: "Download this job's output to your download folder" },
    open: { disabled: true, tip: openTip(false) },
  };
}

// ---- the auto-download configuration, shared by every screen that shows the download folder ------------------------

export interface AutoDownloadConfig {
  enabled: boolean;
  destFolder: string | null;
  mode: 'ticked' | 'all_from_this_machine';
  modeChosen: boolean;
}

export class AutoDownloadStore extends Signal {
  private cached: AutoDownloadConfig | null = null;
  private reading: Promise<void> | null = null;

  constructor(
    private readonly io: Pick<Invoker, 'invoke'> = live,
    private readonly pickFolderFn: (title: string) => Promise<string | null> = pickFolder,
  ) {
    super();
  }

  get(): AutoDownloadConfig | null {
    return this.cached;
  }

  /** Reads the configuration; a failed read keeps the last good value. Subscribers hear either way. */
  refresh(): Promise<void> {
    this.reading ??= this.io
      .invoke<AutoDownloadConfig>('auto_download_config_get')
      .then(
        (c) => {
          if (c && typeof c === 'object') this.cached = { ...c, destFolder: typeof c.destFolder === 'string' && c.destFolder ? c.destFolder : null };
        },
        () => {},
      )
      .finally(() => {
        this.reading = null;
        this.changed();
      });
    return this.reading;
  }

  /** Reads once when nothing is cached yet. */
  ensure(): void {
    if (!this.cached && !this.reading) void this.refresh();
  }

  private async write(run: () => Promise<unknown>): Promise<void> {
    try {
      await run();
    } finally {
      await this.refresh();
    }
  }

  setEnabled(enabled: boolean): Promise<void> {
    return this.write(() => this.io.invoke('auto_download_config_set', { enabled, destFolder: this.cached?.destFolder ?? null }));
  }

  /** Asks for a folder; nothing happens when none is picked. */
  async change(title: string): Promise<boolean> {
    const folder = await this.pickFolderFn(title);
    if (!folder) return false;
    await this.write(() => this.io.invoke('auto_download_config_set', { enabled: this.cached?.enabled ?? false, destFolder: folder }));
    return true;
  }

  setMode(mode: AutoDownloadConfig['mode']): Promise<void> {
    return this.write(() => this.io.invoke('auto_download_mode_set', { mode }));
  }

  reveal(): void {
    const folder = this.cached?.destFolder;
    if (folder) this.io.invoke('reveal_in_folder', { path: folder }).catch(() => {});
  }

  /** @internal tests and account resets */
  clear(): void {
    this.cached = null;
    this.changed();
  }
}

export const autoDownloadConfig = new AutoDownloadStore();
