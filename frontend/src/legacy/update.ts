// The legacy chrome's update notice: its own check on the shared timing (an hour, or 1, 2, 4, … minutes after
// failures), the offered version and one download-and-install when the user says so. No census and no waiting:
// the legacy interface never asked about running transfers.
import { Signal } from '../shell/store';
import {
  checkInterval,
  isStale,
  pageClock,
  progressOf,
  type CheckOutcome,
  type UpdateClock,
  type UpdateOffer,
  type UpdaterOps,
} from '../shell/updater';

export type LegacyUpdatePhase = 'idle' | 'available' | 'installing' | 'done' | 'error';


export interface LegacyUpdateNotice {
  level: 'info' | 'warn';
  text: string;
  detail?: string;
  action?: 'Update now' | 'Retry';
  dismissible: boolean;
  /** A dismissal holds until this changes. */
  payloadKey: string;
}


export class LegacyUpdates extends Signal {
  offer: UpdateOffer | null = null;
  phase: LegacyUpdatePhase = 'idle';
  pct = 0;
  private mounted = false;
  private timer: unknown = null;
  private errorRun = 0;
  private lastSuccess: number | null = null;
  private running = false;
  private again = false;
  private installing: Promise<void> | null = null;

  constructor(
    private readonly updater: UpdaterOps,
    private readonly clock: UpdateClock = pageClock,
  ) {
    super();
  }

  /** The chrome is shown: check now and keep the timer until the returned unmount. */
  mount(): () => void {
    this.mounted = true;
    void this.check();
    return () => {
      this.mounted = false;
      this.clearTimer();
    };
  }

  async checkIfStale(): Promise<void> {
    if (isStale(this.lastSuccess, this.clock.now())) await this.check();
  }

  async check(): Promise<void> {
    if (this.running) {
      this.again = true;
      return;
    }
    if (this.busy()) return this.arm(checkInterval('busy', this.errorRun));
    this.clearTimer();
    this.running = true;
    let outcome: CheckOutcome;
    let offer: UpdateOffer | null = null;
    try {
      offer = await this.updater.check();
      outcome = offer ? 'available' : 'none';
    } catch {
      outcome = 'error';
    }
    this.running = false;
    if (this.busy()) return this.arm(checkInterval('busy', this.errorRun));
    if (offer) {
      this.offer = offer;
      this.phase = 'available';
      this.changed();
    }
    this.errorRun = outcome === 'error' ? this.errorRun + 1 : 0;
    if (outcome !== 'error') this.lastSuccess = this.clock.now();
    if (this.again) {
      this.again = false;
      return this.check();
    }
    this.arm(checkInterval(outcome, this.errorRun));
  }

  /** "Update now" and "Retry": one download-and-install at a time. */
  install(): Promise<void> {
    if (this.installing) return this.installing;
    if (!this.offer || this.phase === 'done') return Promise.resolve();
    this.phase = 'installing';
    this.pct = 0;
    this.changed();
    const run = async () => {
      try {
        await this.updater.downloadAndInstall(
          progressOf((pct) => {
            if (pct === this.pct) return;
            this.pct = pct;
            this.changed();
          }),
        );
        this.phase = 'done';
      } catch {
        this.phase = 'error';
      } finally {
        this.installing = null;
      }
      this.changed();
    };
    this.installing = run();
    return this.installing;
  }

  notice(): LegacyUpdateNotice | null {
    const version = this.offer?.version;
    if (!version || this.phase === 'idle') return null;
    switch (this.phase) {
      case 'available':
        return {
          level: 'info',
          text: `Update available — v${version}`,
          detail: this.offer?.body ?? undefined,
          action: 'Update now',
          dismissible: true,
          payloadKey: `available:${version}`,
        };
      case 'installing':
        return { level: 'info', text: `Downloading update v${version}… ${this.pct}%`, dismissible: false, payloadKey: `installing:${version}` };
      case 'done':
        return { level: 'info', text: `Update v${version} installed — restart Velmora to apply.`, dismissible: true, payloadKey: `done:${version}` };
      case 'error':
        return { level: 'warn', text: `Update v${version} failed — try again later.`, action: 'Retry', dismissible: true, payloadKey: `error:${version}` };
    }
  }

  private busy(): boolean {
    return this.phase === 'installing' || this.phase === 'done';
  }

  private arm(ms: number): void {
    this.clearTimer();
    if (!this.mounted) return;
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      void this.check();
    }, ms);
  }

  private clearTimer(): void {
    if (this.timer === null) return;
    this.clock.clearTimeout(this.timer);
    this.timer = null;
  }
}
