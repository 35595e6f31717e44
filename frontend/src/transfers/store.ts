// The page's transfers store: the history rows the back end reports, the global pause switch, the last
// destination the download engine found unusable, the stall tracks of plug-in submissions and the model clock.
// Views compute their world from it with `world()`; only the feed and the shared operations write it.
import { Signal } from '../shell/store';
import {
  buildWorld,
  destStillUnavailable,
  nextTrack,
  submissionEntry,
  type DestUnavailable,
  type Focus,
  type SubmissionEntry,
  type Track,
  type TransferRow,
  type World,
} from './model';

export class TransfersStore extends Signal {
  rows: TransferRow[] = [];
  loaded = false;
  paused = false;
  destUnavailable: DestUnavailable | null = null;
  destAt: number | null = null;
  tracks = new Map<string, Track>();
  submissions: SubmissionEntry[] = [];
  now: number;
  gateOpenedAt: number | null = null;
  resumedAt = new Map<number, number>();
  offline = false;
  offlineSince: number | null = null;
  /** Raised on every account reset: answers asked before it are dropped. */
  epoch = 0;

  constructor(private readonly clock: () => number = Date.now) {
    super();
    this.now = clock();
  }

  setRows(rows: TransferRow[]): void {
    const before = new Map(this.rows.map((r) => [r.id, r]));
    const at = this.clock();
    for (const row of rows) {
      // A row un-paused by itself starts its stall clock again, like the global switch does.
      if (before.get(row.id)?.paused === true && row.paused !== true) this.resumedAt.set(row.id, at);
    }
    this.rows = rows;
    this.loaded = true;
    this.changed();
  }

  setPaused(paused: boolean): void {
    if (paused === this.paused) return;
    if (!paused) {
      const at = this.clock();
      this.gateOpenedAt = at;
      for (const [id, track] of this.tracks) this.tracks.set(id, { ...track, movedAt: Math.max(track.movedAt, at) });
    }
    this.paused = paused;
    this.changed();
  }

  setOffline(offline: boolean): void {
    if (offline === this.offline) return;
    this.offline = offline;
    this.offlineSince = offline ? this.clock() : null;
    this.now = this.clock();
    this.changed();
  }

  setDestUnavailable(payload: DestUnavailable | null): void {
    this.destUnavailable = payload;
    this.destAt = payload ? this.clock() : null;
    this.changed();
  }

  /** Advances the model clock and the stall track of every submission. */
  tick(submissionRows: Iterable<Record<string, unknown>> = []): void {
    this.now = this.clock();
    this.submissions = [...submissionRows].map(submissionEntry).filter((s) => s.submissionId !== '');
    const tracks = new Map<string, Track>();
    for (const s of this.submissions) tracks.set(s.submissionId, nextTrack(this.tracks.get(s.submissionId), s, this.now, this.paused));
    this.tracks = tracks;
    this.changed();
  }

  reset(): void {
    this.rows = [];
    this.loaded = false;
    this.paused = false;
    this.destUnavailable = null;
    this.destAt = null;
    this.tracks = new Map();
    this.submissions = [];
    this.gateOpenedAt = null;
    this.resumedAt = new Map();
    this.epoch += 1;
    this.changed();
  }

  world(focus?: Focus): World {
    return buildWorld({
      rows: this.rows,
      submissions: this.submissions,
      tracks: this.tracks,
      paused: this.paused,
      offline: this.offline,
      offlineSince: this.offlineSince,
      now: this.now,
      gateOpenedAt: this.gateOpenedAt,
      resumedAt: this.resumedAt,
      focus,
    });
  }

  /** Whether the download folder is still known to be unusable. */
  destProblem(): DestUnavailable | null {
    return destStillUnavailable(this.rows, this.destUnavailable, this.destAt) ? this.destUnavailable : null;
  }
}

export const transfersStore = new TransfersStore();
