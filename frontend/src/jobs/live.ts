// The live job store and the page's one job feed: the last realtime message of each job, and the listeners
// (screens, the shell's forced sign-out) that hear when a job finished or its output changed.
import { channel, invoke } from '../ipc';
import { account, onAccountReset } from '../shell/account';
import { Signal } from '../shell/store';
import { isTerminal, type LiveEvent } from './model';

export class LiveJobStore extends Signal {
  jobs = new Map<number, LiveEvent>();
  sawActive = new Set<number>();
  sawTerminal = new Set<number>();

  /** Ignores messages that are not newer than the one held; returns whether the message was taken. */
  upsert(event: LiveEvent): boolean {
    const held = this.jobs.get(event.backendJobId);
    if (held && held.seq >= event.seq) return false;
    const next = new Map(this.jobs);
    next.set(event.backendJobId, event);
    this.jobs = next;
    const terminal = isTerminal(event.status);
    if (!terminal && event.replayed === false) this.sawActive.add(event.backendJobId);
    if (terminal) this.sawTerminal.add(event.backendJobId);
    this.changed();
    return true;
  }

  remove(id: number): void {
    if (!this.jobs.has(id)) return;
    const next = new Map(this.jobs);
    next.delete(id);
    this.jobs = next;
    this.sawActive.delete(id);
    this.changed();
  }

  reset(): void {
    this.jobs = new Map();
    this.sawActive = new Set();
    this.sawTerminal = new Set();
    this.changed();
  }
}

export const liveJobs = new LiveJobStore();
onAccountReset(() => liveJobs.reset());

export type FeedNotice = { kind: 'terminal'; backendJobId: number } | { kind: 'output'; backendJobId: number };
export type FeedMessage = { kind?: string; replayed?: boolean; [key: string]: unknown };

export interface FeedListener {
  notice?(n: FeedNotice): void;
  /** Messages of every kind, after the store took them (the shell reads "forceLogout" here). */
  message?(m: FeedMessage): void;
}

/** One subscription while the page runs, opened by the first listener; a failed call lets the next one retry. */
export class JobFeed {
  private readonly listeners = new Set<FeedListener>();
  private open = false;
  private openedAtEpoch = 0;

  constructor(
    private readonly store: LiveJobStore,
    private readonly subscribe: (onEvent: unknown) => Promise<unknown>,
    private readonly currentUser: () => number | null,
    private readonly epoch: () => number,
  ) {}

  listen(listener: FeedListener, options: { replayTerminals?: boolean } = {}): () => void {
    this.listeners.add(listener);
    if (options.replayTerminals) {
      for (const [id, event] of this.store.jobs) if (isTerminal(event.status)) listener.notice?.({ kind: 'terminal', backendJobId: id });
    }
    this.ensureOpen();
    return () => void this.listeners.delete(listener);
  }

  private ensureOpen(): void {
    if (this.open) return;
    this.open = true;
    this.openedAtEpoch = this.epoch();
    const ch = channel<FeedMessage>((m) => this.receive(m));
    this.subscribe(ch).catch(() => {
      this.open = false;
    });
  }

  /** @internal exposed for tests: one message of the channel. */
  receive(m: FeedMessage): void {
    if (!m || typeof m !== 'object') return;
    if (m.kind === 'job') {
      const event = m as unknown as LiveEvent;
      const user = this.currentUser();
      if (user !== null ? event.userId !== user : this.epoch() !== this.openedAtEpoch) return;
      if (typeof event.backendJobId !== 'number' || typeof event.seq !== 'number') return;
      this.store.upsert(event);
      if (isTerminal(event.status)) this.tell({ kind: 'terminal', backendJobId: event.backendJobId });
    } else if (m.kind === 'syncJobOutput' && typeof m.backendJobId === 'number') {
      this.tell({ kind: 'output', backendJobId: m.backendJobId });
    }
    for (const l of [...this.listeners]) {
      try {
        l.message?.(m);
      } catch (error) {
        console.warn('feed listener failed', error);
      }
    }
  }

  private tell(n: FeedNotice): void {
    for (const l of [...this.listeners]) {
      try {
        l.notice?.(n);
      } catch (error) {
        console.warn('feed listener failed', error);
      }
    }
  }
}

export const jobFeed = new JobFeed(
  liveJobs,
  (onEvent) => invoke('realtime_subscribe', { onEvent }),
  () => account.currentUserId,
  () => account.captureAccount().epoch,
);
