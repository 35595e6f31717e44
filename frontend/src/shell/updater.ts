// The desktop shell's updater as the page reaches it, and the check timing both interfaces follow: an hour between
// checks, a back-off of 1, 2, 4, … minutes (at most 30) after failures, and a check counted stale after 15 minutes.
import { useEffect } from 'preact/hooks';

import { channel, follow, invoke } from '../ipc';
import { RefreshEvent } from './window-events';

/** The back-end event of the tray's "Check for updates". */
export const CHECK_UPDATES_EVENT = 'lifecycle-check-updates';

/** What starts an interface's update checks while its chrome is shown. */
export interface UpdateTriggers {
  /** Runs once on mount; its answer runs on leaving. */
  start: () => () => void;
  /** Every refresh request ("vlx:refresh"). */
  recheck: () => void;
  /** The window coming back into view. */
  checkIfStale: () => void;
  /** The tray's "Check for updates". */
  checkAsked: () => void;
}

/** Wires `triggers` to the refresh requests, the document's visibility and the tray's ask while mounted. */
export function useUpdateTriggers(triggers: UpdateTriggers, deps: readonly unknown[]): void {
  useEffect(() => {
    const stop = triggers.start();
    const onRefresh = () => triggers.recheck();
    const onVisible = () => {
      if (document.visibilityState === 'visible') triggers.checkIfStale();
    };
    window.addEventListener(RefreshEvent, onRefresh);
    document.addEventListener('visibilitychange', onVisible);
    const unfollow = follow(CHECK_UPDATES_EVENT, () => triggers.checkAsked());
    return () => {
      unfollow();
      window.removeEventListener(RefreshEvent, onRefresh);
      document.removeEventListener('visibilitychange', onVisible);
      stop();
    };
    // The caller names what the triggers depend on.
  }, deps);
}

export type CheckOutcome = 'available' | 'none' | 'error';

/** `updater.check`'s answer when it offers a version. */
export interface UpdateOffer {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}

/** A message on a download's progress channel. */
export interface DownloadEvent {
  event: 'Started' | 'Progress' | 'Finished';
  data?: { contentLength?: number | null; chunkLength?: number };
}

/**
 * The desktop shell's updater. The shell keeps the update its last check offered: the downloads take that one, and
 * `install` puts the downloaded bytes in place.
 */
export interface UpdaterOps {
  check(): Promise<UpdateOffer | null>;
  download(onEvent: (event: DownloadEvent) => void): Promise<unknown>;
  install(): Promise<unknown>;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<unknown>;
}

/** The clock and timers the update checks run on; tests hand in their own. */
export interface UpdateClock<H = unknown> {
  now(): number;
  setTimeout(fn: () => void, ms: number): H;
  clearTimeout(handle: H): void;
}

/** The page's own clock and timers. */
export const pageClock: UpdateClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export const HOUR_MS = 3_600_000;
export const MINUTE_MS = 60_000;
export const MAX_BACKOFF_MS = 1_800_000;
export const STALE_MS = 900_000;
export const CENSUS_POLL_MS = 5_000;

/**
 * The wait before the next check: an hour after an answer (or a check skipped because an install is under way);
 * after `errors` failures in a row 1, 2, 4, … minutes, at most 30.
 */
export function checkInterval(outcome: CheckOutcome | 'busy', errors: number): number {
  if (outcome !== 'error') return HOUR_MS;
  return Math.min(MAX_BACKOFF_MS, MINUTE_MS * 2 ** Math.max(0, errors - 1));
}

/** Whether a check is due: none succeeded yet, or the last good one is 15 minutes old. */
export function isStale(lastSuccess: number | null, now: number): boolean {
  return lastSuccess === null || now - lastSuccess >= STALE_MS;
}

/** The share of `received` in `total` as a percentage below 100 while data arrives; 0 when the length is unknown. */
export function downloadPercent(received: number, total: number | null | undefined): number {
  if (typeof total !== 'number' || !(total > 0)) return 0;
  return Math.min(99, Math.round((received / total) * 100));
}

/** Follows a download's channel and reports its percentage: 0 at the start, 100 at the finish. */
export function progressOf(report: (pct: number) => void): (event: DownloadEvent) => void {
  let total: number | null = null;
  let received = 0;
  return (message) => {
    if (!message || typeof message !== 'object') return;
    if (message.event === 'Started') {
      const length = message.data?.contentLength;
      total = typeof length === 'number' && length > 0 ? length : null;
      received = 0;
      report(0);
    } else if (message.event === 'Progress') {
      const chunk = message.data?.chunkLength;
      if (typeof chunk === 'number' && chunk > 0) received += chunk;
      report(downloadPercent(received, total));
    } else if (message.event === 'Finished') {
      report(100);
    }
  };
}

export function readOffer(value: unknown): UpdateOffer | null {
  if (value === null || value === undefined) return null;
  const v = value as Record<string, unknown>;
  if (typeof v !== 'object' || typeof v.version !== 'string' || v.version === '') {
    throw new Error('the updater answered no version');
  }
  return {
    version: v.version,
    currentVersion: typeof v.currentVersion === 'string' ? v.currentVersion : '',
    date: typeof v.date === 'string' ? v.date : null,
    body: typeof v.body === 'string' && v.body !== '' ? v.body : null,
  };
}

// Several checks asked for at once (the shell's on the tray's request and the store's) share one call.
let checking: Promise<UpdateOffer | null> | null = null;

/** The desktop shell's updater as the page reaches it. */
export const shellUpdater: UpdaterOps = {
  check: () => {
    checking ??= invoke<unknown>('updater.check')
      .then(readOffer)
      .finally(() => (checking = null));
    return checking;
  },
  download: (onEvent) => invoke('updater.download', { onEvent: channel<DownloadEvent>(onEvent) }),
  install: () => invoke('updater.install'),
  downloadAndInstall: (onEvent) => invoke('updater.download_and_install', { onEvent: channel<DownloadEvent>(onEvent) }),
};
