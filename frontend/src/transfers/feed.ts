// Keeps the transfers store fed while the current layout is shown: the history rows (again on every
// "transfers-changed"), the pause switch, the unusable-destination event, the plug-in submissions and the 5 s tick.
// Answers that arrive after a newer request, after teardown or after an account reset are dropped.
import { invoke as send, listen as hear, type UnlistenFn } from '../ipc';
import { onAccountReset } from '../shell/account';
import { autoDownloadConfig, type AutoDownloadStore } from '../shell/downloads';
import { submissionStore, type SubmissionRow, type SubmissionStore } from '../shell/submissions';
import { pathWithin, type DestUnavailable, type TransferRow } from './model';
import { transfersStore, type TransfersStore } from './store';

export const TICK_MS = 5_000;

export interface FeedDeps {
  store: TransfersStore;
  submissions: SubmissionStore;
  autoDownload: AutoDownloadStore;
  invoke<T>(name: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn>;
  onAccountReset(hook: () => void): () => void;
}

const liveDeps: FeedDeps = {
  store: transfersStore,
  submissions: submissionStore,
  autoDownload: autoDownloadConfig,
  invoke: (name, args) => send(name, args),
  listen: (event, handler) => hear(event, (e) => handler(e.payload as never)),
  onAccountReset,
};

function asDest(payload: unknown): DestUnavailable | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.code !== 'string') return null;
  return { code: p.code, dest: typeof p.dest === 'string' ? p.dest : '', kind: typeof p.kind === 'string' ? p.kind : undefined };
}

/** Starts feeding; the returned function stops every listener, timer and pending answer. */
export function mountTransfersFeed(deps: FeedDeps = liveDeps): () => void {
  const { store } = deps;
  let mounted = true;
  let request = 0;
  const offs: Array<() => void> = [];

  const list = () => {
    const mine = ++request;
    const epoch = store.epoch;
    deps.invoke<TransferRow[]>('transfers_list', { filter: { limit: 200 } }).then(
      (rows) => {
        if (!mounted || mine !== request || epoch !== store.epoch || !Array.isArray(rows)) return;
        store.setRows(rows);
      },
      () => {},
    );
  };
  const readPaused = () => {
    const epoch = store.epoch;
    deps.invoke<unknown>('upload_paused').then(
      (paused) => {
        if (mounted && epoch === store.epoch && typeof paused === 'boolean') store.setPaused(paused);
      },
      () => {},
    );
  };
  const tick = () => store.tick(deps.submissions.rows.values() as Iterable<Record<string, unknown>>);

  const on = <T,>(event: string, handler: (payload: T) => void) => {
    void deps.listen<T>(event, (payload) => mounted && handler(payload)).then(
      (off) => (mounted ? offs.push(off) : off()),
      () => {},
    );
  };
  on('transfers-changed', () => list());
  on<unknown>('lifecycle-paused', (paused) => {
    if (typeof paused === 'boolean') store.setPaused(paused);
  });
  on<unknown>('download-dest-unavailable', (payload) => store.setDestUnavailable(asDest(payload)));

  list();
  readPaused();
  const mark = deps.submissions.arrivalMark;
  const epoch = store.epoch;
  deps.invoke<SubmissionRow[]>('plugin_submissions').then(
    (rows) => {
      if (mounted && epoch === store.epoch && Array.isArray(rows)) deps.submissions.replaceAll(rows, mark);
    },
    () => {},
  );

  tick();
  const timer = setInterval(tick, TICK_MS);
  offs.push(() => clearInterval(timer));
  offs.push(deps.submissions.subscribe(tick));
  offs.push(
    deps.onAccountReset(() => {
      store.reset();
      list();
      readPaused();
    }),
  );

  // A new auto-download folder that does not hold the unusable destination makes the warning stale.
  let folder = deps.autoDownload.get()?.destFolder ?? null;
  offs.push(
    deps.autoDownload.subscribe(() => {
      const next = deps.autoDownload.get()?.destFolder ?? null;
      if (next === folder) return;
      folder = next;
      const held = store.destUnavailable;
      if (held && next && !pathWithin(held.dest, next)) store.setDestUnavailable(null);
    }),
  );

  return () => {
    mounted = false;
    for (const off of offs.splice(0)) off();
  };
}
