// The job page (/jobs/:id): one render job's stage, progress, facts and attempts, its next step, the render-check
// card, and the tabs "Why it stopped", "Scene analysis" and "Output".
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { AlertTriangle, Info, MoreHorizontal } from 'lucide-preact';

import { channel, follow, invoke, isCmdError } from '../../ipc';
import { useI18n } from '../../i18n/provider';
import { countFarmFiles, downloadFrameKeys, joinPicked, keysForFrames, listOutput, safeFolderName, type FarmFiles, type ListedEntry } from '../../jobs/frames';
import { jobFeed, liveJobs } from '../../jobs/live';
import { APP_PAGE } from '../../jobs/merge';
import {
  DCC_NAMES,
  appVerbOf,
  failureClassOf,
  frameRangeOf,
  isTerminal,
  pageAttempts,
  progressOf,
  renderCheckOf,
  stageLabel,
  stageTone,
  summarise,
  type JobMeta,
  type JobStage,
} from '../../jobs/model';
import { captureAccount, isCurrentAccount } from '../../shell/account';
import { useNet } from '../../shell/connectivity';
import { autoDownloadConfig, downloads, type ProgressMessage } from '../../shell/downloads';
import { WebPage, openExternal } from '../../shell/external';
import { formatBytes } from '../../shell/format';
import { noticeStore } from '../../shell/notices';
import { useMenu } from '../../shell/menu';
import { pickFolder } from '../../shell/picker';
import { useRouter, useSearchParam, type Params } from '../../shell/router';
import { useStore } from '../../shell/store';
import { PageState } from '../PageState';
import type { TransferRow } from '../../transfers/model';
import { clockTime, dayMonthTime, jobAutoCall, jobAutoSwitch, jobWebPage, parseJobAuto, supportSummary, type JobAutoAnswer } from './rows';
import { downloadButtonOf, jobLocalState, latestOutputTransfer, localStateText, sinceSubmit, spacesPathOf, type LocalCounts } from './detail-model';

type Tab = 'why' | 'analysis' | 'output';
const WHY_STAGES: ReadonlySet<JobStage> = new Set(['failed', 'no_output', 'paused']);
const WAITING_STAGES: ReadonlySet<JobStage> = new Set(['queued', 'analyzing', 'restarting', 'rendering', 'resuming', 'pausing', 'paused']);
const META_RETRY_MS = 15_000;
const AUTH_GONE = new Set(['auth.expired', 'auth.reuse-detected']);

/** The route's id: 1 to 12 digits and above 0, else not a job id. */
export function routeJobId(text: string | undefined): number | null {
  if (!text || !/^\d{1,12}$/.test(text)) return null;
  const n = Number(text);
  return n > 0 ? n : null;
}

export function tabsFor(stage: JobStage): Tab[] {
  return WHY_STAGES.has(stage) ? ['why', 'analysis', 'output'] : ['analysis', 'output'];
}

export function defaultTab(stage: JobStage, asked: string | null): Tab {
  const tabs = tabsFor(stage);
  if (asked && (tabs as string[]).includes(asked)) return asked as Tab;
  if (WHY_STAGES.has(stage)) return 'why';
  if (stage === 'queued' || stage === 'analyzing') return 'analysis';
  return 'output';
}

/** Each analysis entry is an object whose first value carries the message. */
export function analysisRows(data: unknown): Array<{ level: 'error' | 'warning' | 'info'; text: string }> {
  const out: Array<{ level: 'error' | 'warning' | 'info'; text: string }> = [];
  if (!data || typeof data !== 'object') return out;
  for (const level of ['error', 'warning', 'info'] as const) {
    const list = (data as Record<string, unknown>)[level];
    if (!Array.isArray(list)) continue;
    for (const entry of list) {
      if (!entry || typeof entry !== 'object') continue;
      const first = Object.values(entry as Record<string, unknown>)[0];
      const text = typeof first === 'string' ? first : first && typeof first === 'object' ? (first as { message?: unknown }).message : undefined;
      if (typeof text === 'string' && text.trim() !== '') out.push({ level, text: text.trim() });
    }
  }
  return out;
}

function metaMap(list: unknown): Map<number, JobMeta> {
  const out = new Map<number, JobMeta>();
  if (Array.isArray(list)) for (const m of list as JobMeta[]) if (Number.isSafeInteger(Number(m?.job_id))) out.set(Number(m.job_id), m);
  return out;
}

// The map outlives one job page: moving to another job keeps it.
let heldMeta: Map<number, JobMeta> | null = null;

export function JobDetail({ params }: { params: Params }) {
  const id = routeJobId(params.id);
  const tab = useSearchParam('tab');
  return <JobPage key={`${params.id}?${tab ?? ''}`} id={id} rawId={params.id ?? ''} askedTab={tab} />;
}

function JobPage({ id, rawId, askedTab }: { id: number | null; rawId: string; askedTab: string | null }) {
  const i18n = useI18n();
  const { t } = i18n;
  const router = useRouter();
  const net = useNet();
  const offline = net.offline;
  const [meta, setMeta] = useState<Map<number, JobMeta> | null>(heldMeta);
  const [failures, setFailures] = useState(0);
  const [failure, setFailure] = useState<{ code: string } | null>(null);
  const [counts, setCounts] = useState<LocalCounts | null>(null);
  const [transfers, setTransfers] = useState<TransferRow[]>([]);
  const [now, setNow] = useState(() => Date.now());
  const [analysis, setAnalysis] = useState<{ kind: 'loading' } | { kind: 'result'; data: unknown } | { kind: 'none' } | { kind: 'error' } | null>(null);
  const [frameState, setFrameState] = useState<{ busy: boolean; reason?: string }>({ busy: false });
  const [farm, setFarm] = useState<FarmFiles | 'loading'>('loading');
  const [autoAnswer, setAutoAnswer] = useState<JobAutoAnswer | null>(null);
  const [headerGone, setHeaderGone] = useState(false);
  const headerRef = useRef<HTMLElement>(null);
  const live = useStore(liveJobs, (s) => (id !== null ? s.jobs.get(id) : undefined));
  const running = useStore(noticeStore, (s) => (id !== null ? s.downloads.get(String(id)) : undefined));
  const failedDl = useStore(noticeStore, (s) => (id !== null ? s.downloadFailed.get(String(id)) : undefined));
  const done = useStore(noticeStore, (s) => s.downloadsDone);
  const config = useStore(autoDownloadConfig, (s) => s.get());
  const metaRef = useRef(meta);
  metaRef.current = meta;

  const load = async () => {
    const stamp = captureAccount();
    try {
      const list = await invoke<unknown>('render_job_meta');
      if (!isCurrentAccount(stamp)) return;
      const map = metaMap(list);
      if (map.size > 0) {
        heldMeta = map;
        setMeta(map);
        setFailures(0);
      } else setFailures((n) => n + 1);
    } catch (e) {
      if (isCmdError(e) && AUTH_GONE.has(e.code)) return router.navigate('/login?reason=expired', { replace: true });
      setFailures((n) => n + 1);
    }
  };

  useEffect(() => {
    autoDownloadConfig.ensure();
    void load();
    const timer = setInterval(() => {
      if (!heldMeta || heldMeta.size === 0) void load();
      else clearInterval(timer);
    }, META_RETRY_MS);
    const off = jobFeed.listen({
      notice: (n) => {
        if (n.backendJobId !== id) return;
        const held = metaRef.current?.get(id);
        if (n.kind === 'terminal' && !liveJobs.sawActive.has(id) && isTerminal(held?.job_status)) return;
        void load();
      },
    });
    return () => {
      clearInterval(timer);
      off();
    };
  }, []);

  const jobMeta = id !== null ? meta?.get(id) : undefined;
  const job = useMemo(() => (id !== null && jobMeta ? summarise(id, jobMeta, live ?? null, failure) : null), [id, jobMeta, live, failure]);
  const stage = job?.stage;

  // Side loads: the failure record, what lies here, the analysis when its tab shows.
  useEffect(() => {
    if (id === null || stage !== 'failed') return;
    let live = true;
    invoke<{ is_failed?: boolean; code?: string }>('job_failure_reason', { id }).then(
      (r) => live && r?.is_failed && typeof r.code === 'string' && setFailure({ code: r.code }),
      () => {},
    );
    return () => void (live = false);
  }, [id, stage]);

  const scene = job?.scene ?? null;
  useEffect(() => {
    if (id === null || !job) return;
    let live = true;
    invoke<{ present?: boolean; dir?: string | null; files?: number; bytes?: number; filesCapped?: boolean }>('output_local_counts', { backendJobId: id, sceneName: scene }).then(
      (r) =>
        live &&
        setCounts({
          present: r?.present === true,
          dir: typeof r?.dir === 'string' ? r.dir : null,
          files: r?.filesCapped ? null : (r?.files ?? null),
          bytes: r?.filesCapped ? null : (r?.bytes ?? null),
        }),
      () => live && setCounts({ present: false, dir: null, files: null, bytes: null }),
    );
    return () => void (live = false);
  }, [id, scene, done, !!job]);

  // What the job wrote on the farm: again when a download finishes or the stage changes.
  const onPage = !!job;
  useEffect(() => {
    if (id === null || !onPage) return;
    let current = true;
    setFarm('loading');
    void (async () => {
      let counted: FarmFiles;
      try {
        const prefix = await invoke<string>('job_output_prefix', { backendJobId: id });
        counted = typeof prefix === 'string' && prefix ? await countFarmFiles(prefix, (p, cursor) => invoke('spaces_list', { prefix: p, cursor })) : { kind: 'uncounted' };
      } catch {
        counted = { kind: 'uncounted' };
      }
      if (current) setFarm(counted);
    })();
    return () => void (current = false);
  }, [id, onPage, stage, done]);

  const readAuto = () => {
    if (id === null) return;
    invoke('auto_download_job_get', { backendJobId: id }).then(
      (a) => setAutoAnswer(parseJobAuto(a)),
      () => {},
    );
  };
  useEffect(readAuto, [id]);

  // The job's output transfers: on the page, on every change of the history, and when downloads change.
  useEffect(() => {
    if (id === null || !onPage) return;
    let current = true;
    let req = 0;
    const read = () => {
      const mine = ++req;
      invoke<unknown>('transfers_list', { filter: { kinds: ['output', 'autodl'], limit: 50 } }).then(
        (list) => current && mine === req && setTransfers(Array.isArray(list) ? (list as TransferRow[]) : []),
        () => {},
      );
    };
    read();
    const off = follow('transfers-changed', read);
    return () => {
      current = false;
      off();
    };
  }, [id, onPage, done, running?.filesCompleted, running === undefined]);

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(timer);
  }, []);

  // The sticky line shows once the header has scrolled out of the scroller.
  useEffect(() => {
    const el = headerRef.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const seen = new IntersectionObserver(([e]) => setHeaderGone(!e.isIntersecting && e.boundingClientRect.top < (e.rootBounds?.top ?? 0)), {
      root: document.getElementById('v2-content-column'),
    });
    seen.observe(el);
    return () => seen.disconnect();
  }, [onPage]);

  const attempts = useMemo(() => {
    if (!job || !meta) return null;
    const page = [...meta.entries()].map(([mid, m]) => summarise(mid, m, mid === id ? (live ?? null) : null));
    return pageAttempts(job, page);
  }, [job, meta]);

  const verb = job ? appVerbOf(job, attempts ? { newer: attempts.newerId !== null, prev: attempts.prev, failedN: attempts.failedN } : null) : null;
  const tabs = stage ? tabsFor(stage) : [];
  const [current, setCurrent] = useState<Tab | null>(null);
  const shownTab = current ?? (stage ? defaultTab(stage, askedTab) : null);
  const whyRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (id === null || shownTab !== 'analysis' || analysis) return;
    setAnalysis({ kind: 'loading' });
    invoke<unknown>('job_analysis_result', { id }).then(
      (data) => setAnalysis({ kind: 'result', data }),
      (e) => setAnalysis(isCmdError(e) && (e.code === 'analysis.none' || e.code === 'job.not-found') ? { kind: 'none' } : { kind: 'error' }),
    );
  }, [id, shownTab]);

  // ---- views ----
  if (id === null || (meta && !meta.has(id))) return <NotOnPage rawId={rawId} offline={offline} folder={config?.destFolder ?? null} />;
  if (!job) {
    if (failures >= 2 || offline) {
      return (
        <PageState
          state="error"
          onRetry={() => void load()}
          action={
            <button type="button" class="v2-button" onClick={() => router.navigate('/jobs')}>
              {t('app_v2.jobs.detail.back', { jobs: t('app_v2.jobs.title') })}
            </button>
          }
        />
      );
    }
    return <div class="v2-state" role="status" aria-busy="true" aria-label={t('app_v2.common.loading')} />;
  }

  const progress = progressOf(job.status, job.progress);
  const range = frameRangeOf(job.startFrame, job.endFrame, job.cameras.length);
  const transfer = latestOutputTransfer(transfers, job.id, config?.destFolder ?? null);
  const local = jobLocalState(running, failedDl, counts ?? undefined, transfer);
  const hasBar = progress.kind === 'bar';
  const localText = localStateText(t, local, { id: job.id, completed: job.stage === 'completed', bar: hasBar }, offline);
  const check = renderCheckOf(job.qc);
  const card = check && (check.verdict === 'FAIL' || check.verdict === 'PARTIAL') ? check : null;
  const web = jobWebPage(WebPage.renderDashboard, job.id);
  const needs = t('app_v2.common.offline.needs_connection');
  const folderDir = counts?.dir ?? null;
  // A folder is known once output of the job lies in it.
  const knownFolder = folderDir && (counts?.present || (local.kind === 'failed' && local.present)) ? folderDir : null;

  const downloadHere = () => void downloads.downloadJobOutput(job.id, job.scene, () => {});
  const downloadElsewhere = async () => {
    const picked = await pickFolder(t('app_v2.jobs.location.picker_title'));
    if (!picked) return;
    let prefix: string;
    try {
      prefix = await invoke<string>('job_output_prefix', { backendJobId: job.id });
      if (typeof prefix !== 'string' || !prefix) return;
    } catch {
      return;
    }
    let name = String(job.id);
    try {
      const r = await invoke<{ folderName?: unknown }>('job_output_dir', { backendJobId: job.id, sceneName: job.scene });
      name = safeFolderName(r?.folderName, job.id);
    } catch {
      // The job id names the folder.
    }
    await downloads.startDownload({ prefix, destFolder: joinPicked(picked, name), label: `output for #${job.id}`, key: `${job.id}@${picked}` });
  };
  const downloadFrames = async (frames: number[]) => {
    const stamp = captureAccount();
    setFrameState({ busy: true });
    let prefix: string;
    let entries: ListedEntry[];
    try {
      prefix = await invoke<string>('job_output_prefix', { backendJobId: job.id });
      entries = await listOutput(prefix, (p, cursor) => invoke('spaces_list', { prefix: p, cursor }));
    } catch (e) {
      setFrameState({ busy: false, reason: isCmdError(e) ? e.code : 'internal' });
      return;
    }
    const keys = keysForFrames(entries, frames);
    const outcome = await downloadFrameKeys(
      keys,
      async (batch) => {
        let finish: (o: string | undefined) => void = () => {};
        const finished = new Promise<string | undefined>((r) => (finish = r));
        const ch = channel<ProgressMessage>((m) => m?.finished && finish(m.outcome));
        const answer = await invoke<{ jobId?: string | null; paths?: string[]; truncated?: boolean }>('download_keys', {
          backendJobId: job.id,
          sceneName: job.scene,
          keys: batch,
          onProgress: ch,
        });
        return { answer: answer ?? {}, finished };
      },
      () => isCurrentAccount(stamp),
    );
    if (outcome.kind === 'done' && frames.length === 1 && outcome.paths[0] && isCurrentAccount(stamp)) {
      void invoke('reveal_in_folder', { path: outcome.paths[0] }).catch(() => {});
    }
    setFrameState({ busy: false, reason: outcome.kind === 'failed' ? outcome.code : outcome.kind === 'none' ? 'none' : undefined });
  };

  const frameReason = (code: string) =>
    code === 'none'
      ? t('app_v2.render_check.reason_none')
      : code === 'net.unreachable'
        ? needs
        : code === 'downloads.output-unresolved'
          ? t('app_v2.render_check.reason_temporary')
          : code === 'downloads.disk-full'
            ? t('app_v2.jobs.detail.tip_disk')
            : t('app_v2.jobs.row.not_finished');
  const button = downloadButtonOf(t, local, offline, frameReason);
  const changeFolder = async () => {
    await autoDownloadConfig.refresh();
    await autoDownloadConfig.change(t('app_v2.jobs.detail.change_folder'));
  };
  // The download button in the header's verb and the Output tab's card (quiet there).
  const downloadControl = (quiet: boolean) => {
    const cls = `v2-button${quiet ? ' v2-button--small' : ''}`;
    if (button.kind === 'stalled' || button.kind === 'busy')
      return (
        <button type="button" class={cls} disabled title={button.tip}>
          {button.label}
        </button>
      );
    if (button.kind === 'folder')
      return (
        <button type="button" class={cls} title={button.tip} onClick={() => void changeFolder()}>
          {button.label}
        </button>
      );
    return (
      <button
        type="button"
        class={`${cls}${quiet ? '' : ' v2-button--primary'}`}
        disabled={offline}
        title={offline ? `${needs} — ${t('app_v2.jobs.row.offline_download')}` : button.tip}
        onClick={downloadHere}
      >
        {button.label}
      </button>
    );
  };
  const diskRetry =
    local.kind === 'failed' && local.disk ? (
      <button type="button" class="v2-button v2-button--small" disabled={offline} title={offline ? `${needs} — ${t('app_v2.jobs.row.offline_download')}` : undefined} onClick={downloadHere}>
        {t('app_v2.jobs.verb.retry')}
      </button>
    ) : null;
  const openOutput = knownFolder ? (
    <button type="button" class="v2-button v2-button--small" onClick={() => void invoke('reveal_in_folder', { path: knownFolder }).catch(() => {})}>
      {t('app_v2.jobs.detail.open_output')}
    </button>
  ) : null;
  const openInSpaces = async () => {
    try {
      const prefix = await invoke<string>('job_output_prefix', { backendJobId: job.id });
      if (typeof prefix !== 'string' || !prefix) return;
      const user = await invoke<{ space_prefix?: unknown } | null>('auth_current_user').catch(() => null);
      const root = typeof user?.space_prefix === 'string' ? user.space_prefix : null;
      router.navigate(`/spaces?path=${encodeURIComponent(spacesPathOf(prefix, root))}`);
    } catch {
      // No prefix yet: nothing to open.
    }
  };

  const verbButton = (() => {
    if (!verb) return null;
    if (verb === 'download') return downloadControl(false);
    if (verb === 'web_resume' || verb === 'support')
      return (
        <button type="button" class="v2-button v2-button--tint" disabled={offline} title={verb === 'support' ? t('app_v2.jobs.verb.support_tip') : undefined} onClick={() => openExternal(web)}>
          {t(`app_v2.jobs.verb.${verb}`)}
        </button>
      );
    if (verb === 'newer' && attempts?.newerId)
      return (
        <button type="button" class="v2-button" disabled={offline} onClick={() => router.navigate(`/jobs/${attempts.newerId}`)}>
          {t('app_v2.jobs.verb.newer')}
        </button>
      );
    return (
      <button
        type="button"
        class="v2-button v2-button--tint"
        onClick={() => {
          setCurrent('why');
          setTimeout(() => whyRef.current?.focus(), 0);
        }}
      >
        {t(`app_v2.jobs.verb.${verb}`)}
      </button>
    );
  })();

  const autoSwitch = jobAutoSwitch(autoAnswer, job.stage, counts?.present === true);
  const offerElsewhere = job.stage === 'completed' || (progress.kind === 'bar' && (progress.pct ?? 0) > 0) || local.kind !== 'none';

  return (
    <article class="v2-detail" aria-labelledby="v2-detail-title">
      <nav class="v2-detail__crumbs" aria-label={t('app_v2.jobs.title')}>
        <button type="button" class="v2-link" onClick={() => router.navigate('/jobs')}>
          {t('app_v2.jobs.title')}
        </button>{' '}
        › <span>{job.scene ?? `#${job.id}`}</span>
      </nav>
      {headerGone ? (
        <div class="v2-detail__sticky" data-sticky-header>
          <span class="v2-detail__sticky-scene">{job.scene ?? `#${job.id}`}</span>
          <span class="v2-mono">#{job.id}</span>
          <span class={`v2-badge v2-badge--${stageTone(job.stage)}`}>{t(stageLabel(job.stage))}</span>
          {verbButton}
        </div>
      ) : null}
      <header class="v2-detail__header" ref={headerRef}>
        {/* The application's tile: preview images live on storage the page may not load. */}
        <div class="v2-job__app v2-detail__tile" aria-hidden="true">
          {job.dcc ? DCC_NAMES[job.dcc] : (job.software ?? '—')}
        </div>
        <div class="v2-detail__titles">
          <h1 id="v2-detail-title" class="v2-detail__title">
            {(job.scene ?? `#${job.id}`).split(/(?<=[_.-])/).map((part, i) => (
              <span key={i}>
                {i > 0 ? <wbr /> : null}
                {part}
              </span>
            ))}
          </h1>
          <p class="v2-job__line">
            <span class="v2-idchip v2-mono">#{job.id}</span> {[job.software, job.engine].filter(Boolean).join(' · ')}
            {range ? ` · ${range.start === range.end ? t('app_v2.jobs.frames.one', { n: range.start }) : t('app_v2.jobs.frames.range', { start: range.start, end: range.end })}` : ''}
            {range?.cameras ? ` · ${t('app_v2.jobs.frames.cameras', { n: range.cameras })}` : ''}
          </p>
          <p class="v2-detail__status">
            <span class={`v2-badge v2-badge--${stageTone(job.stage)} v2-badge--large`}>{t(stageLabel(job.stage))}</span>
            {progress.kind === 'bar' ? (
              <span class="v2-progress v2-progress--large">
                <span class={`v2-progress__bar v2-progress__bar--${stageTone(job.stage)}`} style={{ width: `${progress.pct ?? 0}%` }} />
                <span class="v2-progress__pct v2-mono">{progress.pct === null ? '—' : t('app_v2.common.percent', { pct: progress.pct })}</span>
              </span>
            ) : null}
            {progress.kind === 'stopped' ? <span>{t('app_v2.jobs.row.stopped_at', { pct: progress.pct })}</span> : null}
          </p>
          {hasBar ? (
            <p class="v2-detail__progress-facts" data-progress-facts>
              {[
                job.frames ? t('app_v2.jobs.frames.done', job.frames) : null,
                job.stage === 'rendering' || job.stage === 'resuming' ? sinceSubmit(t, job.createdAt, now) : null,
                t('app_v2.jobs.detail.no_eta'),
              ]
                .filter((part): part is string => !!part)
                .join(' · ')}
            </p>
          ) : null}
          <dl class="v2-detail__facts">
            {facts(job, i18n).map(([term, value, tip]) => (
              <div key={term}>
                <dt>{term}</dt>
                <dd title={tip}>{value}</dd>
              </div>
            ))}
          </dl>
          {(shownTab !== 'output' || local.kind === 'failed') && (local.kind !== 'none' || job.stage === 'completed' || hasBar) ? (
            <p class="v2-detail__receipt" data-receipt>
              <strong>{t('app_v2.jobs.head.local')}</strong> <span title={localText.tip}>{localText.text}</span> {openOutput}
              {verb === 'download' ? diskRetry : null}
            </p>
          ) : null}
          {attempts ? (
            <p class="v2-detail__attempts">
              <span title={t('app_v2.jobs.detail.attempt_tip', { n: APP_PAGE })}>{t('app_v2.jobs.detail.attempt', { attempt: attempts.position, n: attempts.n })}</span>{' '}
              {t('app_v2.jobs.detail.among', { n: APP_PAGE })}
              {attempts.newerId !== null ? (
                <>
                  {' · '}
                  {verb === 'newer' ? (
                    <span>
                      {t('app_v2.jobs.detail.newer')} #{attempts.newerId}
                    </span>
                  ) : (
                    <button type="button" class="v2-link" disabled={offline} onClick={() => router.navigate(`/jobs/${attempts.newerId}`)}>
                      {t('app_v2.jobs.detail.newer')} #{attempts.newerId}
                    </button>
                  )}
                </>
              ) : null}
            </p>
          ) : null}
        </div>
        <div class="v2-detail__verb">
          {verbButton}
          <JobMenu
            job={job}
            offline={offline}
            web={web}
            folderDir={knownFolder}
            elsewhere={offerElsewhere ? () => void downloadElsewhere() : null}
          />
        </div>
      </header>

      {card ? (
        <section class="v2-card v2-detail__check" aria-labelledby="v2-check-title">
          <h2 id="v2-check-title" class="v2-card__title">
            {t('app_v2.render_check.title')}
          </h2>
          {card.template ? <p class="v2-detail__headline">{t(`app_v2.render_check.templates.${card.template}.headline`)}</p> : null}
          {card.frames.length > 0 ? (
            <div class="v2-detail__frames">
              <span>{t('app_v2.render_check.affected')}</span>
              {card.frames.map((f) => (
                <button
                  key={f}
                  type="button"
                  class="v2-idchip v2-mono"
                  disabled={offline || frameState.busy}
                  title={frameState.busy ? t('app_v2.jobs.verb.tip_downloading') : frameState.reason ? t('app_v2.jobs.verb.tip_retry', { reason: frameReason(frameState.reason) }) : t('app_v2.render_check.frame_tip', { n: f })}
                  onClick={() => void downloadFrames([f])}
                >
                  {t('app_v2.render_check.frame', { n: f })}
                </button>
              ))}
            </div>
          ) : null}
          {card.template ? (
            <>
              <h3>{t('app_v2.render_check.what_happened')}</h3>
              <p>{t(`app_v2.render_check.templates.${card.template}.happened`)}</p>
              <h3>{t('app_v2.render_check.what_to_do')}</h3>
              <p>{t(`app_v2.render_check.templates.${card.template}.todo`)}</p>
            </>
          ) : null}
          {typeof job.qc?.report?.sampling?.n_checked === 'number' && typeof job.qc?.report?.sampling?.N === 'number' ? (
            <p>
              {t('app_v2.common.label', { label: t('app_v2.render_check.checked'), value: t('app_v2.render_check.checked_body', { checked: job.qc.report.sampling.n_checked, total: job.qc.report.sampling.N }) })}
            </p>
          ) : null}
          <div class="v2-state__actions">
            {knownFolder ? (
              openOutput
            ) : (
              <button
                type="button"
                class="v2-button v2-button--small"
                disabled={offline}
                title={offline ? `${needs} — ${t('app_v2.render_check.offline_spaces')}` : t('app_v2.render_check.open_spaces_tip')}
                onClick={() => void openInSpaces()}
              >
                {t('app_v2.render_check.open_spaces')}
              </button>
            )}
            {!knownFolder && card.frames.length > 0 ? (
              <button
                type="button"
                class="v2-button v2-button--small"
                disabled={offline || frameState.busy}
                title={offline ? `${needs} — ${t('app_v2.render_check.offline_frames')}` : undefined}
                onClick={() => void downloadFrames(card.frames)}
              >
                {t('app_v2.render_check.download_frames', { n: card.frames.length })}
              </button>
            ) : null}
            <button type="button" class="v2-button v2-button--small" disabled={offline} onClick={() => openExternal(web)}>
              {t('app_v2.render_check.request_review')}
            </button>
          </div>
        </section>
      ) : null}

      <div class="v2-tabs" role="tablist" aria-label={t('app_v2.jobs.title')}>
        {tabs.map((tb) => (
          <button
            key={tb}
            ref={tb === 'why' ? whyRef : undefined}
            type="button"
            role="tab"
            id={`v2-tab-${tb}`}
            aria-selected={shownTab === tb}
            aria-controls="v2-tabpanel"
            tabIndex={shownTab === tb ? 0 : -1}
            class={`v2-tab${shownTab === tb ? ' v2-tab--on' : ''}`}
            onClick={() => setCurrent(tb)}
            onKeyDown={(e) => {
              const i = tabs.indexOf(tb);
              const to = e.key === 'ArrowRight' ? (i + 1) % tabs.length : e.key === 'ArrowLeft' ? (i - 1 + tabs.length) % tabs.length : -1;
              if (to < 0) return;
              e.preventDefault();
              setCurrent(tabs[to]);
              (e.currentTarget.parentElement?.children[to] as HTMLElement | undefined)?.focus();
            }}
          >
            {t(`app_v2.jobs.detail.${tb}`)}
            {tb === 'analysis' && analysis?.kind === 'result' ? ` (${analysisRows(analysis.data).length})` : ''}
          </button>
        ))}
      </div>
      <section class="v2-tabpanel" id="v2-tabpanel" role="tabpanel" aria-labelledby={`v2-tab-${shownTab}`}>
        {shownTab === 'why' ? (
          <div class="v2-detail__why">
            <h2>{t('app_v2.jobs.detail.why_title')}</h2>
            <p>{t(`app_v2.jobs.failure.${failure && failureClassOf(failure) !== 'none' ? (failureClassOf(failure) === 'unknown' ? 'unknown' : failure.code) : 'none'}`)}</p>
            <button type="button" class="v2-button v2-button--small" disabled={offline} onClick={() => openExternal(web)}>
              {t('app_v2.jobs.detail.open_web')}
            </button>
          </div>
        ) : shownTab === 'analysis' ? (
          <AnalysisPanel state={analysis} stage={job.stage} />
        ) : (
          <div class="v2-detail__output">
            <h2>{t('app_v2.jobs.detail.output_title')}</h2>
            <div class="v2-detail__cards">
              <section class="v2-card" aria-labelledby="v2-farm-title" aria-busy={farm === 'loading'}>
                <h3 id="v2-farm-title" class="v2-card__title">
                  {t('app_v2.jobs.detail.farm_title')}
                </h3>
                {farm === 'loading' ? (
                  <div class="v2-state__placeholder v2-state__placeholder--line" role="status" aria-label={t('app_v2.common.loading')} />
                ) : farm.kind === 'uncounted' ? (
                  <p>{t('app_v2.jobs.detail.farm_uncounted')}</p>
                ) : (
                  <p data-farm-files>
                    {farm.newest !== null ? `${t('app_v2.jobs.detail.farm_newest')} ${dayMonthTime(t, new Date(farm.newest))} · ` : ''}
                    {t('app_v2.jobs.detail.farm_files', { files: farm.files })} · {formatBytes(farm.bytes)}
                  </p>
                )}
              </section>
              <section class="v2-card" aria-labelledby="v2-here-title">
                <h3 id="v2-here-title" class="v2-card__title">
                  {t('app_v2.jobs.head.local')}
                </h3>
                {local.kind !== 'failed' && localText.text ? (
                  <p data-local-text title={localText.tip}>
                    {localText.text}
                  </p>
                ) : null}
                {folderDir ? (
                  <p class="v2-mono v2-detail__path" title={folderDir}>
                    <span dir="ltr">{folderDir}</span>
                  </p>
                ) : null}
                <div class="v2-state__actions">
                  {openOutput}
                  {diskRetry}
                  {verb !== 'download' && (button.kind === 'download' || button.kind === 'retry') && (job.stage === 'completed' || hasBar || local.kind !== 'none')
                    ? downloadControl(true)
                    : null}
                </div>
                {autoSwitch ? (
                  <label class="v2-check" title={t('app_v2.jobs.row.auto_tip')}>
                    <input
                      type="checkbox"
                      role="switch"
                      checked={autoSwitch.on}
                      onChange={(e) => {
                        const [command, args] = jobAutoCall(autoSwitch.command, job.id, (e.target as HTMLInputElement).checked);
                        void invoke(command, args).catch(() => {}).then(readAuto);
                      }}
                    />
                    {t('app_v2.jobs.row.auto_on')}
                  </label>
                ) : null}
              </section>
            </div>
            {job.cameras.length > 1 ? (
              <section class="v2-detail__cameras" aria-labelledby="v2-cameras-title">
                <h3 id="v2-cameras-title">{t('app_v2.jobs.detail.by_camera')}</h3>
                <p>{t('app_v2.jobs.detail.by_camera_body')}</p>
                <ul>
                  {job.cameras.map((c) => (
                    <li key={c} class="v2-mono">
                      {c}
                    </li>
                  ))}
                </ul>
              </section>
            ) : null}
          </div>
        )}
      </section>
    </article>
  );
}

const STARTED_STAGES: ReadonlySet<JobStage> = new Set(['rendering', 'resuming', 'pausing', 'paused', 'completed', 'no_output', 'failed']);
const ENDED_STAGES: ReadonlySet<JobStage> = new Set(['completed', 'no_output', 'failed']);

/** The header's facts: when it was submitted, started and finished, its tasks and cameras. */
function facts(job: ReturnType<typeof summarise>, i18n: ReturnType<typeof useI18n>): Array<[string, string, string?]> {
  const { t } = i18n;
  const out: Array<[string, string, string?]> = [];
  const date = (iso: string | null) => {
    const d = iso ? new Date(iso) : null;
    return d && !Number.isNaN(d.getTime()) ? d : null;
  };
  const submitted = date(job.createdAt);
  if (submitted) {
    let text = dayMonthTime(t, submitted);
    if (!ENDED_STAGES.has(job.stage)) {
      const days = Math.round((new Date().setHours(0, 0, 0, 0) - new Date(submitted).setHours(0, 0, 0, 0)) / 86_400_000);
      const time = clockTime(submitted);
      if (days === 0) text = t('app_v2.jobs.row.today', { time });
      else if (days === 1) text = t('app_v2.jobs.row.yesterday', { time });
    }
    out.push([t('app_v2.jobs.detail.submitted'), text]);
  }
  if (STARTED_STAGES.has(job.stage)) {
    const started = date(job.startedAt);
    if (started) out.push([t('app_v2.jobs.detail.started'), dayMonthTime(t, started)]);
    if (job.tasks) {
      const failed = job.tasks.failed ? t('app_v2.jobs.detail.tasks_failed', { n: job.tasks.failed }) : '';
      out.push([t('app_v2.jobs.detail.tasks'), `${t('app_v2.jobs.detail.tasks_value', { done: job.tasks.done, total: job.tasks.total })}${failed}`]);
    }
  }
  if (job.cameras.length === 1) out.push([t('app_v2.jobs.detail.camera'), job.cameras[0]]);
  else if (job.cameras.length > 1) out.push([t('app_v2.jobs.detail.cameras'), t('app_v2.jobs.detail.cameras_value', { n: job.cameras.length }), job.cameras.join(', ')]);
  const finished = job.stage === 'completed' ? date(job.completedAt) : null;
  if (finished) out.push([t('app_v2.jobs.detail.finished'), dayMonthTime(t, finished)]);
  return out;
}

function AnalysisPanel({ state, stage }: { state: { kind: string; data?: unknown } | null; stage: JobStage }) {
  const { t } = useI18n();
  if (!state || state.kind === 'loading') return <div role="status" aria-busy="true" aria-label={t('app_v2.common.loading')} />;
  if (state.kind === 'error') return null;
  const rows = state.kind === 'result' ? analysisRows(state.data) : [];
  return (
    <div class="v2-detail__analysis">
      <h2>
        {t('app_v2.jobs.detail.analysis')}
        {state.kind === 'result' ? ` · ${t('app_v2.jobs.detail.analysis_items', { n: rows.length })}` : ''}
      </h2>
      {state.kind === 'result' ? (
        <>
          <p>{t('app_v2.jobs.detail.analysis_intro')}</p>
          <ul>
            {rows.map((r, i) => (
              <li key={i} class={`v2-analysis v2-analysis--${r.level}`}>
                {r.level === 'info' ? <Info size={14} aria-label={t('app_v2.jobs.detail.info')} /> : <AlertTriangle size={14} aria-label={t('app_v2.jobs.detail.worth_a_look')} />}{' '}
                {r.text}
              </li>
            ))}
          </ul>
        </>
      ) : (
        <p>{WAITING_STAGES.has(stage) ? t('app_v2.jobs.detail.analysis_waiting') : t('app_v2.jobs.detail.analysis_none')}</p>
      )}
    </div>
  );
}

function NotOnPage({ rawId, offline, folder }: { rawId: string; offline: boolean; folder: string | null }) {
  const { t } = useI18n();
  const router = useRouter();
  const needs = t('app_v2.common.offline.needs_connection');
  return (
    <article class="v2-detail v2-detail--missing" aria-labelledby="v2-detail-title">
      <nav class="v2-detail__crumbs" aria-label={t('app_v2.jobs.title')}>
        <button type="button" class="v2-link" onClick={() => router.navigate('/jobs')}>
          {t('app_v2.jobs.title')}
        </button>{' '}
        › <span>#{rawId}</span>
      </nav>
      <h1 id="v2-detail-title">{t('app_v2.jobs.detail.job_title', { id: rawId })}</h1>
      <div class="v2-notice v2-notice--warn">
        <div class="v2-notice__body">
          <p class="v2-notice__text">{t('app_v2.jobs.detail.not_loaded')}</p>
          <p class="v2-notice__detail">{t('app_v2.jobs.detail.not_loaded_body', { n: APP_PAGE })}</p>
        </div>
      </div>
      <p>
        <span class="v2-idchip v2-mono">#{rawId}</span>{' '}
        <button
          type="button"
          class="v2-button v2-button--small"
          disabled={offline}
          title={offline ? needs : t('app_v2.jobs.detail.page_tip', { id: rawId })}
          onClick={() => openExternal(jobWebPage(WebPage.renderDashboard, rawId))}
        >
          {t('app_v2.jobs.detail.open_web')}
        </button>
      </p>
      <h2>{t('app_v2.jobs.head.local')}</h2>
      <p>{t('app_v2.jobs.detail.local_hint', { id: rawId })}</p>
      <p class="v2-mono">{folder ?? '—'}</p>
      <button type="button" class="v2-button v2-button--small" disabled={!folder} title={t('app_v2.jobs.detail.open_folder_tip')} onClick={() => autoDownloadConfig.reveal()}>
        {t('app_v2.jobs.detail.open_folder')}
      </button>
    </article>
  );
}

function JobMenu({ job, offline, web, folderDir, elsewhere }: { job: ReturnType<typeof summarise>; offline: boolean; web: string; folderDir: string | null; elsewhere: (() => void) | null }) {
  const { t } = useI18n();
  const menu = useMenu();
  const scene = job.scene ?? `#${job.id}`;
  const hint = t('app_v2.jobs.detail.needs_connection_hint');
  const choose = (run: () => void) => {
    menu.close(true);
    run();
  };
  const copy = (text: string) => void navigator.clipboard?.writeText(text).catch(() => {});
  return (
    <div class="v2-menu-root" {...menu.rootProps}>
      <button type="button" class="v2-icon-button" aria-label={t('app_v2.jobs.detail.more', { scene })} {...menu.triggerProps}>
        <MoreHorizontal size={16} aria-hidden="true" />
      </button>
      {menu.open ? (
        <div class="v2-menu" {...menu.menuProps}>
          <button
            type="button"
            class="v2-menu__item v2-menu__item--two"
            {...menu.itemProps}
            disabled={offline}
            title={offline ? hint : `${t('app_v2.jobs.detail.web_tip')} · ${web}`}
            onClick={() => choose(() => openExternal(web))}
          >
            {t('app_v2.jobs.detail.open_web')}
            <span class="v2-menu__hint">{offline ? hint : t('app_v2.jobs.detail.open_web_hint')}</span>
          </button>
          {folderDir ? (
            <button type="button" class="v2-menu__item" {...menu.itemProps} title={folderDir} onClick={() => choose(() => void invoke('reveal_in_folder', { path: folderDir }).catch(() => {}))}>
              {t('app_v2.jobs.detail.open_output')}
            </button>
          ) : null}
          {elsewhere ? (
            <button type="button" class="v2-menu__item" {...menu.itemProps} disabled={offline} title={offline ? hint : undefined} onClick={() => choose(elsewhere)}>
              {t('app_v2.jobs.detail.another_folder')}
            </button>
          ) : null}
          <div class="v2-menu__separator" role="separator" />
          <button type="button" class="v2-menu__item" {...menu.itemProps} onClick={() => choose(() => copy(String(job.id)))}>
            {t('app_v2.jobs.detail.copy_job_id')} <span class="v2-menu__hint">#{job.id}</span>
          </button>
          <button type="button" class="v2-menu__item" {...menu.itemProps} onClick={() => choose(() => copy(supportSummary(job, t(stageLabel(job.stage)))))}>
            {t('app_v2.jobs.detail.copy_summary')}
          </button>
        </div>
      ) : null}
    </div>
  );
}
