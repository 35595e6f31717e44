// The page's list of notices (newest first): account notices are forgotten with the account, machine notices stay.
// Its download half follows the job-output downloads of every layout: the running ones by key (the job id as
// text), a counter of ended runs, and the failures, which clear themselves once output shows up after them.
import { Signal } from './store';

export const MAX_NOTIFICATIONS = 50;

export interface Notification {
  id: number;
  text: string;
  ts: number;
  machine?: true;
}

export type NoticeOrigin = 'account' | 'machine';

export interface DownloadCount {
  filesCompleted: number;
  totalFiles: number;
}

export interface DownloadFailure {
  reason: string;
  /** The `downloadsDone` value the failure was recorded at. */
  gen: number;
  /** Whether output was present the first time it was checked after the failure; null until then. */
  presentAtFailure: boolean | null;
}

export class NoticeStore extends Signal {
  notifications: Notification[] = [];
  downloads = new Map<string, DownloadCount>();
  downloadsDone = 0;
  downloadFailed = new Map<string, DownloadFailure>();
  private nextId = 1;

  constructor(private readonly now: () => number = Date.now) {
    super();
  }

  pushNotification(text: string, origin: NoticeOrigin = 'account'): void {
    const entry: Notification = { id: this.nextId++, text, ts: this.now() };
    if (origin === 'machine') entry.machine = true;
    this.notifications = [entry, ...this.notifications].slice(0, MAX_NOTIFICATIONS);
    this.changed();
  }

  clearNotifications(): void {
    this.notifications = [];
    this.changed();
  }

  forgetAccount(): void {
    this.notifications = this.notifications.filter((n) => n.machine);
    this.downloads = new Map();
    this.downloadFailed = new Map();
    this.changed();
  }

  /** A run of `key` begins: it counts from zero and its last failure is forgotten. */
  downloadBegan(key: string): void {
    this.downloads = new Map(this.downloads).set(key, { filesCompleted: 0, totalFiles: 0 });
    const failed = new Map(this.downloadFailed);
    failed.delete(key);
    this.downloadFailed = failed;
    this.changed();
  }

  downloadProgress(key: string, filesCompleted: number, totalFiles: number): void {
    const held = this.downloads.get(key);
    if (!held || (held.filesCompleted === filesCompleted && held.totalFiles === totalFiles)) return;
    this.downloads = new Map(this.downloads).set(key, { filesCompleted, totalFiles });
    this.changed();
  }

  /** A run ended (once per run); `key` is absent for runs nobody follows by key. */
  downloadEnded(key: string | undefined, reason: string | null): void {
    if (key !== undefined) {
      const running = new Map(this.downloads);
      running.delete(key);
      this.downloads = running;
    }
    this.downloadsDone += 1;
    if (key !== undefined && reason !== null) {
      this.downloadFailed = new Map(this.downloadFailed).set(key, { reason, gen: this.downloadsDone, presentAtFailure: null });
    }
    this.changed();
  }

  /**
   * Presence checks made at generation `gen`: a failure notes what it finds the first time, and clears once
   * output is present where it was not when the failure was first checked.
   */
  noteOutputPresence(presence: ReadonlyMap<string, boolean>, gen: number): void {
    let next: Map<string, DownloadFailure> | null = null;
    for (const [key, failure] of this.downloadFailed) {
      const present = presence.get(key);
      if (present === undefined || failure.gen > gen) continue;
      next ??= new Map(this.downloadFailed);
      if (failure.presentAtFailure === null) next.set(key, { ...failure, presentAtFailure: present });
      else if (failure.presentAtFailure === false && present) next.delete(key);
    }
    if (!next) return;
    this.downloadFailed = next;
    this.changed();
  }
}

export const noticeStore = new NoticeStore();
