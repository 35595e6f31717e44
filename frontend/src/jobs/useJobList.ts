// The jobs list's data for both layouts: the two loads, the refresh scheduler, finished jobs settling through the
// job feed, the plug-in submissions' extra loads, and the sweep of what lies on this computer.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';

import { invoke, isCmdError } from '../ipc';
import { captureAccount, isCurrentAccount, onAccountReset } from '../shell/account';
import { noticeStore } from '../shell/notices';
import { useStore } from '../shell/store';
import { submissionStore, type SubmissionRow } from '../shell/submissions';
import { jobFeed, liveJobs } from './live';
import { mergeJobSources, settles, staleLiveIds, type QueueRow } from './merge';
import type { JobMeta } from './model';

export const REFRESH_MS = 10_000;
export const LOCAL_SWEEP_MS = 8_000;
const SUBMIT_LOADS_MS = [0, 3_000, 8_000];

const AUTH_GONE = new Set(['auth.expired', 'auth.reuse-detected']);

export interface LocalAnswer {
  present: boolean;
  dir: string | null;
}

function metaMap(list: unknown): Map<number, JobMeta> {
  const out = new Map<number, JobMeta>();
  if (!Array.isArray(list)) return out;
  for (const m of list as JobMeta[]) {
    const id = Number(m?.job_id);
    if (Number.isSafeInteger(id)) out.set(id, m);
  }
  return out;
}

const inFront = () => document.visibilityState === 'visible' && document.hasFocus();

export function useJobList(onAuthGone: () => void) {
  const [queue, setQueue] = useState<QueueRow[]>([]);
  const [meta, setMeta] = useState<Map<number, JobMeta>>(new Map());
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState(false);
  const [updatedAt, setUpdatedAt] = useState<number | null>(null);
  const [local, setLocal] = useState<Map<number, LocalAnswer>>(new Map());
  const metaRef = useRef(meta);
  metaRef.current = meta;
  const alive = useRef(true);
  const plainSeq = useRef(0);
  const firstOk = useRef(false);
  const lastOk = useRef(0);

  const live = useStore(liveJobs, (s) => s.jobs);
  const subs = useStore(submissionStore, (s) => s.rows);
  const done = useStore(noticeStore, (s) => s.downloadsDone);

  const authFailure = (results: PromiseSettledResult<unknown>[]) =>
    results.some((r) => r.status === 'rejected' && isCmdError(r.reason) && AUTH_GONE.has(r.reason.code));

  const finishLoad = (queueRows: unknown, fresh: Map<number, JobMeta>, liveBefore: Map<number, unknown>) => {
    setQueue(Array.isArray(queueRows) ? (queueRows as QueueRow[]) : []);
    metaRef.current = fresh;
    setMeta(fresh);
    setUpdatedAt(Date.now());
    setLoadError(false);
    firstOk.current = true;
    lastOk.current = Date.now();
    for (const id of staleLiveIds(liveBefore as never, liveJobs.jobs, fresh)) liveJobs.remove(id);
  };

  /** On entering, after a finished job, the refresh button, F5: a failed metadata call counts as an empty page. */
  const plainLoad = async (): Promise<void> => {
    const seq = ++plainSeq.current;
    const stamp = captureAccount();
    const liveBefore = liveJobs.jobs;
    const results = await Promise.allSettled([invoke('render_jobs'), invoke('render_job_meta')]);
    if (!alive.current || !isCurrentAccount(stamp)) return;
    setLoading(false);
    if (seq !== plainSeq.current) return;
    if (authFailure(results)) return onAuthGone();
    const [q, m] = results;
    if (q.status === 'rejected') {
      setLoadError(true);
      return;
    }
    finishLoad(q.value, m.status === 'fulfilled' ? metaMap(m.value) : new Map(), liveBefore);
  };

  /** The scheduler's load: both calls must answer; fresh metadata is laid over what is held. */
  const mergingLoad = async (): Promise<void> => {
    const stamp = captureAccount();
    const liveBefore = liveJobs.jobs;
    const results = await Promise.allSettled([invoke('render_jobs'), invoke('render_job_meta')]);
    if (!alive.current || !isCurrentAccount(stamp)) return;
    setLoading(false);
    if (authFailure(results)) return onAuthGone();
    const [q, m] = results;
    if (q.status === 'rejected' || m.status === 'rejected') return;
    const merged = new Map(metaRef.current);
    for (const [id, row] of metaMap(m.value)) merged.set(id, row);
    finishLoad(q.value, merged, liveBefore);
  };

  // One merging load at a time; a request that comes while one runs is remembered ("submit" outranks "front").
  const sched = useRef<{ running: boolean; pending: 'submit' | 'front' | null }>({ running: false, pending: null });
  const request = (why: 'submit' | 'front') => {
    const s = sched.current;
    if (s.running) {
      if (s.pending !== 'submit') s.pending = why;
      return;
    }
    s.running = true;
    void mergingLoad().finally(() => {
      s.running = false;
      const next = s.pending;
      s.pending = null;
      if (!alive.current) return;
      if (next === 'submit' || (next === 'front' && inFront())) request(next);
    });
  };

  // Entering: the first load, the plug-in submissions, the timers and the feed.
  useEffect(() => {
    alive.current = true;
    void plainLoad();
    const mark = submissionStore.arrivalMark;
    invoke<SubmissionRow[]>('plugin_submissions').then(
      (rows) => {
        if (alive.current && Array.isArray(rows)) submissionStore.replaceAll(rows, mark);
      },
      () => {},
    );
    const timer = setInterval(() => {
      if (inFront()) request('front');
    }, REFRESH_MS);
    const onFront = () => {
      if (inFront() && Date.now() - lastOk.current >= REFRESH_MS) request('front');
    };
    window.addEventListener('focus', onFront);
    document.addEventListener('visibilitychange', onFront);

    // Finished jobs: one plain load serves every id that arrived together.
    const pending = new Set<number>();
    let settling = false;
    const settle = async () => {
      if (settling) return;
      settling = true;
      while (pending.size > 0 && alive.current) {
        await plainLoad();
        for (const id of [...pending]) {
          pending.delete(id);
          if (settles(id, metaRef.current, liveJobs.sawActive)) liveJobs.remove(id);
        }
      }
      settling = false;
    };
    const off = jobFeed.listen(
      {
        notice: (n) => {
          if (n.kind === 'terminal') {
            pending.add(n.backendJobId);
            void settle();
          } else void plainLoad();
        },
      },
      { replayTerminals: true },
    );
    const offReset = onAccountReset(() => {
      metaRef.current = new Map();
      setMeta(new Map());
      setQueue([]);
      setLocal(new Map());
    });
    return () => {
      alive.current = false;
      clearInterval(timer);
      window.removeEventListener('focus', onFront);
      document.removeEventListener('visibilitychange', onFront);
      off();
      offReset();
    };
  }, []);

  // A plug-in submission that became a job the metadata does not list yet: loads at 0, 3 and 8 s.
  const submitSeen = useRef(new Set<number>());
  useEffect(() => {
    if (!firstOk.current) return;
    const timers: ReturnType<typeof setTimeout>[] = [];
    for (const row of subs.values()) {
      const jobId = typeof row.jobId === 'number' ? row.jobId : null;
      if (row.state !== 'submitted' || jobId === null || metaRef.current.has(jobId) || submitSeen.current.has(jobId)) continue;
      submitSeen.current.add(jobId);
      SUBMIT_LOADS_MS.forEach((ms, i) =>
        timers.push(
          setTimeout(() => {
            if (i === 0 || !metaRef.current.has(jobId)) request('submit');
          }, ms),
        ),
      );
    }
    // Timers of a submission already seen are not cleared by a later change of the store: only on leaving.
    return () => {
      if (!alive.current) timers.forEach(clearTimeout);
    };
  }, [subs, updatedAt]);

  const merged = useMemo(
    () =>
      mergeJobSources({
        live,
        queue,
        submissions: [...subs.values()].map((s) => ({
          submissionId: s.submissionId,
          state: s.state,
          jobId: typeof s.jobId === 'number' ? s.jobId : null,
          seq: s.seq,
        })),
        meta,
        sawTerminal: liveJobs.sawTerminal,
      }),
    [live, queue, subs, meta],
  );

  // What lies on this computer: each job row in turn, and again every 8 s for those not yet present.
  const sweepKey = merged.entries
    .flatMap((e) => (e.kind === 'submission' ? [] : [`${e.id}|${meta.get(e.id)?.scene_name ?? ''}`]))
    .join(',');
  const sweepSeq = useRef(0);
  const localRef = useRef(local);
  localRef.current = local;
  useEffect(() => {
    let stopped = false;
    const rows = sweepKey ? sweepKey.split(',').map((k) => [Number(k.slice(0, k.indexOf('|'))), k.slice(k.indexOf('|') + 1)] as const) : [];
    const sweep = async (onlyMissing: boolean) => {
      const seq = ++sweepSeq.current;
      const gen = noticeStore.downloadsDone;
      const found = new Map<string, boolean>();
      for (const [id, scene] of rows) {
        if (onlyMissing && localRef.current.get(id)?.present) continue;
        let answer: LocalAnswer;
        try {
          const a = await invoke<{ present?: unknown; dir?: unknown }>('output_local_state', { backendJobId: id, sceneName: scene || null });
          answer = { present: a?.present === true, dir: typeof a?.dir === 'string' ? a.dir : null };
        } catch {
          answer = { present: false, dir: null };
        }
        if (stopped || seq !== sweepSeq.current) return;
        found.set(String(id), answer.present);
        setLocal((m) => new Map(m).set(id, answer));
      }
      noticeStore.noteOutputPresence(found, gen);
    };
    void sweep(false);
    const timer = setInterval(() => void sweep(true), LOCAL_SWEEP_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [sweepKey, done]);

  return { queue, meta, live, merged, loading, loadError, updatedAt, local, plainLoad, submissions: subs };
}
