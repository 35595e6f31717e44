// The v2 interface's update store, one for the page: it decides when to ask the updater, holds the offered
// version, downloads and installs it when the user says so and, before installing, reads the transfers census so
// that an update does not cut running uploads and downloads without asking. The chrome's notice, the "Update now?"
// dialog and the settings screen's Updates tab all read its snapshot.
import { invoke } from '../../ipc';
import type { I18n } from '../../i18n/provider';
import { Signal, useStore } from '../../shell/store';
import {
  CENSUS_POLL_MS,
  checkInterval,
  isStale,
  pageClock,
  progressOf,
  shellUpdater,
  type CheckOutcome,
  type UpdateClock,
  type UpdateOffer,
  type UpdaterOps,
} from '../../shell/updater';

export {
  CENSUS_POLL_MS,
  checkInterval,
  downloadPercent,
  HOUR_MS,
  isStale,
  MAX_BACKOFF_MS,
  MINUTE_MS,
  progressOf,
  readOffer,
  shellUpdater,
  STALE_MS,
} from '../../shell/updater';
export type { CheckOutcome, DownloadEvent, UpdateClock, UpdateOffer, UpdaterOps } from '../../shell/updater';

export type UpdatePhase = 'idle' | 'available' | 'installing' | 'ready' | 'done' | 'error';

/** What `transfers_census` answers: the transfers an install would cut. `downs` includes the `autos`. */
export interface TransfersCensus {
  plugin: string[];
  ups: number;
  downs: number;
  autos: number;
}

export interface UpdateSnapshot {
  phase: UpdatePhase;
  /** The offered version. */
  version: string | null;
  /** Download progress, 0 to 100. */
  pct: number;
  /** The outcome of the last check; an error does not overwrite an earlier outcome. */
  last: CheckOutcome | null;
  checking: boolean;
  /** The "Update now?" dialog is open. */
  asking: boolean;
  /** The user chose to update when transfers finish. */
  waiting: boolean;
  census: TransfersCensus | null;
  /** Updates tabs of the settings screen that are open. */
  pageOpen: number;
  /** phase + ":" + version at which the user said "Later". */
  dismissed: string | null;
}


export interface UpdateStoreDeps {
  updater: UpdaterOps;
  /** `transfers_census`. */
  census(): Promise<unknown>;
  clock?: UpdateClock;
}

export const EMPTY_CENSUS: TransfersCensus = Object.freeze({ plugin: [], ups: 0, downs: 0, autos: 0 }) as TransfersCensus;

const count = (n: unknown) => (typeof n === 'number' && n > 0 ? Math.floor(n) : 0);

/** The census out of `transfers_census`'s answer; null when the answer is not one. */
export function readCensus(value: unknown): TransfersCensus | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  const plugin = Array.isArray(v.plugin) ? v.plugin.filter((s): s is string => typeof s === 'string') : [];
  return { plugin, ups: count(v.ups), downs: count(v.downs), autos: count(v.autos) };
}

function sameCensus(a: TransfersCensus, b: TransfersCensus | null): boolean {
  return (
    b !== null &&
    a.ups === b.ups &&
    a.downs === b.downs &&
    a.autos === b.autos &&
    a.plugin.length === b.plugin.length &&
    a.plugin.every((name, i) => name === b.plugin[i])
  );
}

/** The transfers an install would meet: plug-in submissions, uploads and downloads. */
export function censusCount(census: TransfersCensus | null | undefined): number {
  if (!census) return 0;
  return census.plugin.length + census.ups + census.downs;
}

/** The transfers an update would stop ("2 VLX Spaces uploads · 1 download"); "" when none or no census is known. */
export function censusText(census: TransfersCensus | null | undefined, t: I18n['t']): string {
  if (!census) return '';
  const parts: string[] = [];
  if (census.ups > 0) parts.push(t('app_v2.shell.update.ups', { ups: census.ups }));
  if (census.downs > 0) parts.push(t('app_v2.shell.update.downs', { downs: census.downs }));
  return parts.join(' · ');
}

/** The key "Later" stores, and that hides the notice while it still matches. */
export function dismissKey(snapshot: Pick<UpdateSnapshot, 'phase' | 'version'>): string {
  return `${snapshot.phase}:${snapshot.version}`;
}

/**
 * Which update notice the chrome shows for `snapshot`, or null: none while idle, without a version or while
 * dismissed at this phase and version, and none for an offered update while an Updates tab shows it.
 */
export function noticePhase(snapshot: UpdateSnapshot): 'available' | 'installing' | 'done' | 'error' | null {
  const { phase, version } = snapshot;
  if (phase === 'idle' || version === null || snapshot.dismissed === dismissKey(snapshot)) return null;
  if (phase === 'available' || phase === 'ready') return snapshot.pageOpen > 0 ? null : 'available';
  return phase;
}

const INITIAL: UpdateSnapshot = Object.freeze({
  phase: 'idle',
  version: null,
  pct: 0,
  last: null,
  checking: false,
  asking: false,
  waiting: false,
  census: null,
  pageOpen: 0,
  dismissed: null,
}) as UpdateSnapshot;

// An offered update as the store holds it; compared by identity, so a later check of the same version keeps it.
interface Held {
  version: string;
  offer: UpdateOffer;
}


const BOUND = [
  'getSnapshot',
  'subscribe',
  'start',
  'recheck',
  'checkIfStale',
  'requestInstall',
  'install',
  'installWhenDone',
  'closeAsk',
  'refreshCensus',
  'dismiss',
  'undismiss',
  'openPage',
] as const;

export class UpdateStore extends Signal {
  private snapshot: UpdateSnapshot = INITIAL;
  private held: Held | null = null;
  private downloaded: Held | null = null;
  private starters = 0;
  private checkTimer: unknown = null;
  private censusTimer: unknown = null;
  private errorRun = 0;
  private lastSuccess: number | null = null;
  private running = false;
  private again = false;
  private downloading: Promise<boolean> | null = null;
  private applying: Promise<void> | null = null;
  private readonly clock: UpdateClock;

  constructor(private readonly deps: UpdateStoreDeps) {
    super();
    this.clock = deps.clock ?? pageClock;
    // Screens hand these straight to buttons and effects (onClick={updateStore.recheck}).
    for (const name of BOUND) (this as Record<string, unknown>)[name] = (this[name] as (...args: never[]) => unknown).bind(this);
  }

  getSnapshot(): UpdateSnapshot {
    return this.snapshot;
  }

  /** Holds the store's timers; the first start checks at once. The returned stop gives the start back. */
  start(): () => void {
    this.starters += 1;
    if (this.starters === 1) {
      void this.check()
        .then(() => this.readCensus())
        .then(() => this.pollCensus());
    }
    let stopped = false;
    return () => {
      if (stopped) return;
      stopped = true;
      this.starters -= 1;
      if (this.starters > 0) return;
      this.clearCheckTimer();
      this.clearCensusTimer();
    };
  }

  async recheck(): Promise<void> {
    await this.check();
    this.pollCensus();
  }

  async checkIfStale(): Promise<void> {
    if (!isStale(this.lastSuccess, this.clock.now())) return;
    await this.recheck();
  }

  /** "Update now" in the notice or the Updates tab: asks first when transfers are running. */
  async requestInstall(): Promise<void> {
    const { phase } = this.snapshot;
    if (phase !== 'available' && phase !== 'ready') return;
    if (censusCount(await this.readCensus()) > 0) return this.ask();
    if (!(await this.ensureDownloaded())) return;
    if (censusCount(await this.readCensus()) > 0) return this.ask();
    await this.apply();
  }

  /** "Update now" in the dialog, "Retry" in the error notice. */
  async install(): Promise<void> {
    if (!this.held || this.snapshot.phase === 'done') return;
    this.set({ asking: false, waiting: false });
    if (await this.ensureDownloaded()) await this.apply();
    this.pollCensus();
  }

  /** "Update when transfers finish": downloads, then installs once the census counts nothing. */
  async installWhenDone(): Promise<void> {
    this.set({ asking: false, waiting: true });
    if (await this.ensureDownloaded()) await this.waitStep();
  }

  closeAsk(): void {
    this.set({ asking: false });
  }

  /** The census read afresh, else the last one read, else the empty census. */
  async refreshCensus(): Promise<TransfersCensus> {
    return (await this.readCensus()) ?? this.snapshot.census ?? EMPTY_CENSUS;
  }

  /** "Later": hides the notice for this phase and version. */
  dismiss(): void {
    this.set({ dismissed: dismissKey(this.snapshot) });
  }

  undismiss(): void {
    if (this.snapshot.dismissed !== null) this.set({ dismissed: null });
  }

  /** An Updates tab opened; the returned close says it closed. */
  openPage(): () => void {
    this.set({ pageOpen: this.snapshot.pageOpen + 1 });
    let closed = false;
    return () => {
      if (closed) return;
      closed = true;
      this.set({ pageOpen: Math.max(0, this.snapshot.pageOpen - 1) });
    };
  }

  private set(patch: Partial<UpdateSnapshot>): void {
    let differs = false;
    for (const key of Object.keys(patch) as Array<keyof UpdateSnapshot>) {
      if (this.snapshot[key] !== patch[key]) differs = true;
    }
    if (!differs) return;
    this.snapshot = Object.freeze({ ...this.snapshot, ...patch });
    this.changed();
  }

  private busy(): boolean {
    const { phase } = this.snapshot;
    return phase === 'installing' || phase === 'done';
  }

  private async check(): Promise<void> {
    if (this.running) {
      this.again = true;
      return;
    }
    // A download or install under way, or one finished: nothing to ask until later (done: until the page reloads).
    if (this.busy()) {
      this.armCheck(checkInterval('busy', this.errorRun));
      return;
    }
    this.clearCheckTimer();
    this.running = true;
    this.set({ checking: true });
    let outcome: CheckOutcome;
    let offer: UpdateOffer | null = null;
    try {
      offer = await this.deps.updater.check();
      outcome = offer ? 'available' : 'none';
    } catch {
      outcome = 'error';
    }
    this.running = false;
    if (this.busy()) {
      this.set({ checking: false });
      this.armCheck(checkInterval('busy', this.errorRun));
      return;
    }

    const patch: Partial<UpdateSnapshot> = { checking: false };
    if (offer) {
      patch.last = 'available';
      if (this.held && this.held.version === offer.version) {
        if (this.snapshot.phase === 'error') patch.phase = this.downloaded === this.held ? 'ready' : 'available';
      } else {
        this.held = { version: offer.version, offer };
        Object.assign(patch, { version: offer.version, phase: 'available', asking: false, waiting: false });
      }
    } else if (outcome === 'none') {
      patch.last = 'none';
    } else if (this.snapshot.last === null) {
      patch.last = 'error';
    }
    this.set(patch);
    this.errorRun = outcome === 'error' ? this.errorRun + 1 : 0;
    if (outcome !== 'error') this.lastSuccess = this.clock.now();

    if (this.again) {
      this.again = false;
      await this.check();
      return;
    }
    this.armCheck(checkInterval(outcome, this.errorRun));
  }

  private armCheck(ms: number): void {
    this.clearCheckTimer();
    if (this.starters === 0) return;
    this.checkTimer = this.clock.setTimeout(() => {
      this.checkTimer = null;
      void this.recheck();
    }, ms);
  }

  private clearCheckTimer(): void {
    if (this.checkTimer === null) return;
    this.clock.clearTimeout(this.checkTimer);
    this.checkTimer = null;
  }

  private clearCensusTimer(): void {
    if (this.censusTimer === null) return;
    this.clock.clearTimeout(this.censusTimer);
    this.censusTimer = null;
  }

  private async readCensus(): Promise<TransfersCensus | null> {
    let census: TransfersCensus | null;
    try {
      census = readCensus(await this.deps.census());
    } catch {
      return null;
    }
    if (!census) return null;
    // The poll reads the same census again and again: keep the snapshot as it is when nothing moved.
    if (!sameCensus(census, this.snapshot.census)) this.set({ census });
    return this.snapshot.census;
  }

  // The census is read every 5 s while the store waits for transfers to finish, and while an update is on offer
  // with someone watching, so the notice names what an install would stop.
  private pollCensus(): void {
    this.clearCensusTimer();
    const { phase, waiting } = this.snapshot;
    const waitingReady = waiting && this.held !== null && this.downloaded === this.held;
    if (!waitingReady && !((phase === 'available' || phase === 'ready') && this.starters > 0)) return;
    this.censusTimer = this.clock.setTimeout(() => {
      this.censusTimer = null;
      if (this.snapshot.waiting) void this.waitStep();
      else void this.readCensus().then(() => this.pollCensus());
    }, CENSUS_POLL_MS);
  }

  private async waitStep(): Promise<void> {
    if (!this.snapshot.waiting || !this.held || this.downloaded !== this.held) return;
    const census = await this.readCensus();
    if (!this.snapshot.waiting) return;
    if (census && censusCount(census) === 0) await this.apply();
    else this.pollCensus();
  }

  private ask(): void {
    this.set({ asking: true });
    this.pollCensus();
  }

  private ensureDownloaded(): Promise<boolean> {
    if (this.held && this.downloaded === this.held) return Promise.resolve(true);
    if (this.downloading) return this.downloading;
    const target = this.held;
    if (!target) return Promise.resolve(false);
    this.set({ phase: 'installing', pct: 0 });
    const run = async (): Promise<boolean> => {
      try {
        await this.deps.updater.download(progressOf((pct) => this.set({ pct })));
      } catch {
        this.set({ phase: 'error', waiting: false });
        return false;
      } finally {
        this.downloading = null;
      }
      this.downloaded = target;
      if (this.held !== target) return false;
      this.set({ phase: 'ready', pct: 100 });
      return true;
    };
    this.downloading = run();
    return this.downloading;
  }

  private apply(): Promise<void> {
    if (this.applying) return this.applying;
    if (!this.held || this.snapshot.phase === 'done') return Promise.resolve();
    this.set({ phase: 'installing', pct: 100, asking: false, waiting: false });
    this.clearCensusTimer();
    const run = async () => {
      try {
        await this.deps.updater.install();
        this.set({ phase: 'done' });
      } catch {
        this.set({ phase: 'error' });
      } finally {
        this.applying = null;
      }
    };
    this.applying = run();
    return this.applying;
  }
}

export function createUpdateStore(deps: UpdateStoreDeps): UpdateStore {
  return new UpdateStore(deps);
}

/** The page's update store. */
export const updateStore = createUpdateStore({ updater: shellUpdater, census: () => invoke<unknown>('transfers_census') });

/** The update store's snapshot, re-rendering the caller on every change. */
export function useUpdateSnapshot(): UpdateSnapshot {
  return useStore(updateStore, (s) => s.getSnapshot());
}
