// The v2 jobs screen (/jobs): the account's render jobs, newest first, live while the farm renders.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Download, FolderOpen, MoreHorizontal, RefreshCw, Search } from 'lucide-preact';

import { invoke } from '../../ipc';
import { useI18n } from '../../i18n/provider';
import { FILTERS, applyFilter, chipCounts, normaliseQuery, webJobOfQuery, type Filter } from '../../jobs/merge';
import {
  DCC_NAMES,
  appVerbOf,
  creditOf,
  formatCreditFigure,
  frameRangeOf,
  listAttempts,
  priceOf,
  progressOf,
  renderCheckOf,
  stageLabel,
  stageTone,
  summarise,
  type JobSummary,
  type Verb,
} from '../../jobs/model';
import { createOlderScanner, olderMatches, type OlderFolder } from '../../jobs/older';
import { useJobList } from '../../jobs/useJobList';
import { useNet } from '../../shell/connectivity';
import { autoDownloadConfig, downloads } from '../../shell/downloads';
import { WebPage, openExternal } from '../../shell/external';
import { formatBytes } from '../../shell/format';
import { useMenu } from '../../shell/menu';
import { noticeStore } from '../../shell/notices';
import { useRouter } from '../../shell/router';
import { useStore } from '../../shell/store';
import { DownloadLocation } from '../DownloadLocation';
import { PageState } from '../PageState';
import { DCC_NAMES as PLUGIN_DCC_NAMES, firstRunApps, firstRunLines, parseRows, platformOf, rowKey, type InstallRow, type Platform } from '../plugins/model';
import { dayMonth, hasOutputHere, jobWebPage, localOutputOf, parseJobAuto, rowAutoItem, splitName, type JobAutoAnswer, type LocalOutputState } from './rows';

interface Row {
  job: JobSummary;
  local: LocalOutputState;
  verb: Verb | null;
  prev: { id?: number; stage: string; createdAt?: string | null } | null;
  auto?: { label: 'auto_on' | 'auto_off'; optedOut: boolean } | null;
}

const RUNNING_STAGES = new Set(['rendering', 'resuming']);

// The older-folder scan outlives the screen: one for the whole front end.
const olderScanner = createOlderScanner(() => invoke('output_dirs_scan'));

function OlderFolders({ entries, query, pageSize, offline }: { entries: OlderFolder[]; query: string; pageSize: number; offline: boolean }) {
  const { t } = useI18n();
  const q = query.trim();
  return (
    <section class="v2-jobs__older" aria-labelledby="v2-older-title">
      <h2 id="v2-older-title" class="v2-jobs__older-title">
        {t('app_v2.jobs.empty.older_head', { n: entries.length, match: q ? t('app_v2.jobs.empty.older_match', { q }) : '' })}
      </h2>
      <p class="v2-job__sub">
        {t('app_v2.jobs.empty.older_body', { pattern: '<job id>_<scene>', n: pageSize })}{' '}
        <button type="button" class="v2-link" disabled={offline} onClick={() => openExternal(WebPage.renderDashboard)}>
          {t('app_v2.jobs.empty.see_web')}
        </button>
      </p>
      <ul class="v2-jobs__older-list">
        {entries.map((e) => (
          <li key={e.dir} class="v2-jobs__older-item" data-older-job={e.jobId}>
            <span class="v2-mono">{e.folder}</span> <span class="v2-idchip v2-mono">#{e.jobId}</span>
            {!e.partial ? (
              <span class="v2-job__sub">
                {' '}
                {t('app_v2.jobs.empty.files', { n: e.files })} · {formatBytes(e.bytes)}
              </span>
            ) : null}
            <button type="button" class="v2-link" onClick={() => void invoke('reveal_in_folder', { path: e.dir }).catch(() => {})}>
              <FolderOpen size={13} aria-hidden="true" /> {t('app_v2.jobs.row.open_folder')}
            </button>
            <button type="button" class="v2-link" disabled={offline} onClick={() => openExternal(jobWebPage(WebPage.renderDashboard, e.jobId))}>
              {t('app_v2.jobs.empty.older_open_web', { id: e.jobId })}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function useDownloadConfig() {
  const config = useStore(autoDownloadConfig, (s) => s.get());
  useEffect(() => autoDownloadConfig.ensure(), []);
  return config;
}

function Chips({ filter, counts, onChoose }: { filter: Filter; counts: Record<Filter, number> | null; onChoose: (f: Filter) => void }) {
  const { t } = useI18n();
  const refs = useRef<Array<HTMLButtonElement | null>>([]);
  const onKey = (e: KeyboardEvent, i: number) => {
    const n = FILTERS.length;
    const to = e.key === 'ArrowRight' ? (i + 1) % n : e.key === 'ArrowLeft' ? (i - 1 + n) % n : e.key === 'Home' ? 0 : e.key === 'End' ? n - 1 : -1;
    if (to < 0) return;
    e.preventDefault();
    refs.current[to]?.focus();
    onChoose(FILTERS[to]);
  };
  return (
    <div class="v2-jobs__chips" role="toolbar" aria-label={t('app_v2.jobs.filter.label')}>
      {FILTERS.map((f, i) => (
        <button
          key={f}
          ref={(el) => {
            refs.current[i] = el;
          }}
          type="button"
          class={`v2-chip${filter === f ? ' v2-chip--on' : ''}`}
          aria-pressed={filter === f}
          tabIndex={filter === f ? 0 : -1}
          title={f === 'running' ? t('app_v2.jobs.filter.running_tip') : f === 'local' ? t('app_v2.jobs.filter.local_tip') : undefined}
          onClick={() => onChoose(f)}
          onKeyDown={(e) => onKey(e, i)}
        >
          {t(`app_v2.jobs.filter.${f}`)}
          {counts ? <span class="v2-chip__count">{counts[f]}</span> : null}
        </button>
      ))}
    </div>
  );
}

function RowMenu({ row, offline, onAutoChanged }: { row: Row; offline: boolean; onAutoChanged: (id: number) => void }) {
  const { t } = useI18n();
  const menu = useMenu();
  const { job, local } = row;
  const scene = job.scene ?? `#${job.id}`;
  const dir = local.kind === 'present' || local.kind === 'failed' ? local.dir : null;
  const choose = (run: () => void) => {
    menu.close(true);
    run();
  };
  return (
    <div class="v2-menu-root" {...menu.rootProps} onClick={(e) => e.stopPropagation()}>
      <button type="button" class="v2-icon-button" aria-label={t('app_v2.jobs.row.more', { scene })} {...menu.triggerProps}>
        <MoreHorizontal size={16} aria-hidden="true" />
      </button>
      {menu.open ? (
        <div class="v2-menu" {...menu.menuProps}>
          <button
            type="button"
            class="v2-menu__item"
            {...menu.itemProps}
            disabled={offline}
            onClick={() => choose(() => openExternal(jobWebPage(WebPage.renderDashboard, job.id)))}
          >
            {t('app_v2.jobs.row.open_web')}
            {offline ? <span class="v2-menu__hint">{t('app_v2.common.offline.needs_connection')}</span> : null}
          </button>
          {hasOutputHere(local) && dir ? (
            <button type="button" class="v2-menu__item" {...menu.itemProps} title={dir} onClick={() => choose(() => void invoke('reveal_in_folder', { path: dir }).catch(() => {}))}>
              {t('app_v2.jobs.row.open_folder')}
            </button>
          ) : null}
          {row.auto ? (
            <button
              type="button"
              class="v2-menu__item"
              {...menu.itemProps}
              title={t('app_v2.jobs.row.auto_tip')}
              onClick={() =>
                choose(() => {
                  const optedOut = row.auto!.optedOut;
                  void invoke('auto_download_job_opt_out', { backendJobId: job.id, optedOut })
                    .catch(() => {})
                    .then(() => onAutoChanged(job.id));
                })
              }
            >
              {t(`app_v2.jobs.row.${row.auto.label}`)}
            </button>
          ) : null}
          <div class="v2-menu__separator" role="separator" />
          <button
            type="button"
            class="v2-menu__item"
            {...menu.itemProps}
            onClick={() => choose(() => void navigator.clipboard?.writeText(String(job.id)).catch(() => {}))}
          >
            {t('app_v2.jobs.row.copy_job_id')} <span class="v2-menu__hint">#{job.id}</span>
          </button>
        </div>
      ) : null}
    </div>
  );
}

function VerbButton({ row, offline, open }: { row: Row; offline: boolean; open: (tab?: string) => void }) {
  const { t } = useI18n();
  const { verb, job, local } = row;
  if (!verb) return null;
  const tint = verb === 'fix' || verb === 'howto' || verb === 'support';
  const cls = `v2-button v2-button--small${tint ? ' v2-button--tint' : ''}`;
  const needs = t('app_v2.common.offline.needs_connection');
  const stop = (e: Event) => e.stopPropagation();
  if (verb === 'download') {
    if (local.kind === 'downloading') {
      return (
        <button type="button" class={cls} disabled title={t('app_v2.jobs.verb.tip_downloading')} onClick={stop}>
          {t('app_v2.jobs.verb.downloading', { n: local.done, m: local.total })}
        </button>
      );
    }
    const failed = local.kind === 'failed';
    const tip = failed ? t('app_v2.jobs.verb.tip_retry', { reason: local.reason }) : local.kind === 'present' ? t('app_v2.jobs.verb.tip_present') : t('app_v2.jobs.verb.tip_none');
    return (
      <button
        type="button"
        class={`${cls} v2-button--primary`}
        disabled={offline}
        title={offline ? `${needs} — ${t('app_v2.jobs.row.offline_download')}` : tip}
        onClick={(e) => {
          stop(e);
          void downloads.downloadJobOutput(job.id, job.scene, () => {});
        }}
      >
        <Download size={14} aria-hidden="true" /> {failed ? t('app_v2.jobs.verb.retry') : t('app_v2.jobs.verb.download')}
      </button>
    );
  }
  if (verb === 'web_resume' || verb === 'support') {
    return (
      <button
        type="button"
        class={cls}
        disabled={offline}
        title={offline ? needs : verb === 'support' ? t('app_v2.jobs.verb.support_tip') : undefined}
        onClick={(e) => {
          stop(e);
          openExternal(jobWebPage(WebPage.renderDashboard, job.id));
        }}
      >
        {t(`app_v2.jobs.verb.${verb}`)}
      </button>
    );
  }
  const label = verb === 'howto' ? t('app_v2.jobs.verb.howto_list') : t(`app_v2.jobs.verb.${verb}`);
  return (
    <button
      type="button"
      class={cls}
      disabled={offline}
      title={offline ? `${needs} — ${t('app_v2.jobs.row.offline_open')}` : undefined}
      onClick={(e) => {
        stop(e);
        open(verb === 'howto' || verb === 'fix' ? 'why' : undefined);
      }}
    >
      {label}
    </button>
  );
}

function when(t: ReturnType<typeof useI18n>, iso: string | null): { text: string; tip: string } | null {
  if (!iso) return null;
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return null;
  const now = new Date();
  const day = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const diff = Math.round((day(now) - day(d)) / 86_400_000);
  const time = t.formatTime(d);
  const text =
    diff === 0
      ? t.t('app_v2.jobs.row.today', { time })
      : diff === 1
        ? t.t('app_v2.jobs.row.yesterday', { time })
        : `${t.formatDate(d, { month: 'short', day: 'numeric', ...(d.getFullYear() !== now.getFullYear() ? { year: 'numeric' } : {}) })} ${time}`;
  const utc = new Intl.DateTimeFormat('en-GB', { timeZone: 'UTC', dateStyle: 'short', timeStyle: 'short' }).format(d);
  return { text, tip: t.t('app_v2.jobs.row.time_tip', { local: t.formatDate(d, { dateStyle: 'short', timeStyle: 'short', hourCycle: 'h23' }), utc }) };
}

function JobRow({ row, offline, open, onAutoChanged }: { row: Row; offline: boolean; open: (id: number, tab?: string) => void; onAutoChanged: (id: number) => void }) {
  const i18n = useI18n();
  const { t } = i18n;
  const { job, local } = row;
  const [copied, setCopied] = useState(false);
  const name = job.scene ?? `#${job.id}`;
  const split = job.scene ? splitName(job.scene) : null;
  const progress = progressOf(job.status, job.progress);
  const credit = creditOf(job);
  const creditFigure = formatCreditFigure(credit, i18n.locale);
  const creditText = creditFigure === null ? null : t('app_v2.jobs.credit.figure', { figure: creditFigure });
  const price = priceOf(job);
  const range = frameRangeOf(job.startFrame, job.endFrame, job.cameras.length);
  const check = renderCheckOf(job.qc);
  const showCheck = check && (check.verdict === 'FAIL' || check.verdict === 'PARTIAL');
  const submitted = job.stage !== 'queued' && job.stage !== 'analyzing' ? when(i18n, job.createdAt) : null;
  const openRow = () => {
    if (!offline) open(job.id);
  };
  const stop = (e: Event) => e.stopPropagation();
  const dir = local.kind === 'present' || local.kind === 'failed' ? local.dir : null;
  const prevDate = row.prev?.createdAt ? new Date(row.prev.createdAt) : null;
  return (
    <li
      class={`v2-job${offline ? ' v2-job--inert' : ''}`}
      aria-label={t('app_v2.jobs.row.label', { scene: name, id: job.id })}
      title={offline ? `${t('app_v2.common.offline.needs_connection')} — ${t('app_v2.jobs.row.offline_open')}` : undefined}
      onClick={openRow}
      data-job-id={job.id}
      data-stage={job.stage}
    >
      <div class="v2-job__app" aria-hidden="true">
        {job.dcc ? DCC_NAMES[job.dcc] : job.software ?? '—'}
      </div>
      <div class="v2-job__main">
        <button type="button" class="v2-link v2-job__name" disabled={offline} onClick={(e) => (stop(e), openRow())}>
          {split ? (
            <>
              <span class="v2-job__head">{split.head}</span>
              <span class="v2-job__tail">{split.tail}</span>
            </>
          ) : (
            name
          )}
        </button>
        <div class="v2-job__line">
          <button
            type="button"
            class="v2-idchip v2-mono"
            aria-label={t('app_v2.jobs.row.copy_id', { id: job.id })}
            onClick={(e) => {
              stop(e);
              void navigator.clipboard?.writeText(String(job.id)).then(() => {
                setCopied(true);
                setTimeout(() => setCopied(false), 1500);
              }, () => {});
            }}
          >
            {copied ? t('app_v2.jobs.row.copied') : `#${job.id}`}
          </button>
          {[job.software, job.engine].filter(Boolean).join(' · ')}
        </div>
        <div class="v2-job__facts">
          {range
            ? range.start === range.end
              ? t('app_v2.jobs.frames.one', { n: range.start })
              : `${t('app_v2.jobs.frames.range', { start: range.start, end: range.end })} · ${t('app_v2.jobs.frames.count', { count: range.count })}`
            : t('app_v2.jobs.frames.none')}
          {price ? ` · ${price.kind === 'gpu' ? t('app_v2.jobs.price.gpu') : t('app_v2.common.label', { label: t('app_v2.jobs.price.priority'), value: price.name ? t(`app_v2.jobs.price.${price.name}`) : price.priority })}` : ''}
        </div>
        {job.frames && progress.kind === 'bar' ? <div class="v2-job__facts">{t('app_v2.jobs.frames.done', job.frames)}</div> : null}
        {job.stage === 'failed' && row.prev?.stage === 'failed' && row.prev.id !== undefined ? (
          <div class="v2-job__facts v2-job__facts--bad">
            {t('app_v2.jobs.row.prev_stopped', {
              id: row.prev.id,
              date: prevDate && !Number.isNaN(prevDate.getTime()) ? dayMonth(t, prevDate) : '—',
            })}
          </div>
        ) : null}
      </div>
      <div class="v2-job__status">
        <span class={`v2-badge v2-badge--${stageTone(job.stage)}`}>{t(stageLabel(job.stage))}</span>
        {progress.kind === 'bar' ? (
          <span class="v2-progress">
            <span class={`v2-progress__bar v2-progress__bar--${stageTone(job.stage)}`} style={{ width: `${progress.pct ?? 0}%` }} />
            <span class="v2-progress__pct v2-mono">{progress.pct === null ? '—' : t('app_v2.common.percent', { pct: progress.pct })}</span>
          </span>
        ) : null}
        {job.stage === 'failed' && progress.kind === 'stopped' && progress.pct < 100 ? (
          <span class="v2-job__facts">{t('app_v2.jobs.row.stopped_at', { pct: progress.pct })}</span>
        ) : null}
        {job.stage === 'failed' ? (
          <button type="button" class="v2-link" disabled={offline} onClick={(e) => (stop(e), !offline && open(job.id, 'why'))}>
            {t('app_v2.jobs.row.see_why')}
          </button>
        ) : null}
        {showCheck && check ? (
          <button
            type="button"
            class="v2-link v2-job__check"
            disabled={offline}
            title={check.frames.length ? `${t('app_v2.jobs.row.render_check')} · ${check.frames.map((f) => `F ${f}`).join(', ')}` : undefined}
            onClick={(e) => (stop(e), !offline && open(job.id, 'output'))}
          >
            {check.template
              ? t('app_v2.jobs.row.render_check_line', {
                  title: t('app_v2.jobs.row.render_check'),
                  verdict: t(`app_v2.render_check.templates.${check.template}.headline`).replace(/\.$/, ''),
                })
              : t('app_v2.jobs.row.render_check')}
          </button>
        ) : null}
      </div>
      <div class="v2-job__credits">
        {credit?.kind === 'number' ? (
          <>
            <span class="v2-mono">{creditText}</span>
            {credit.sub ? <span class="v2-job__sub">{t(`app_v2.jobs.credit.${credit.sub}`)}</span> : null}
          </>
        ) : credit?.kind === 'free' ? (
          <span class="v2-job__sub">{t(`app_v2.jobs.credit.${credit.sub}`)}</span>
        ) : credit?.kind === 'pending' ? (
          <span>
            — · <span class="v2-job__sub">{t('app_v2.jobs.credit.no_figure')}</span>
          </span>
        ) : (
          <span>
            —<span class="v2-sr-only">{t('app_v2.jobs.credit.not_charged_yet')}</span>
          </span>
        )}
        {submitted ? (
          <span class="v2-job__sub" title={submitted.tip}>
            {t('app_v2.jobs.head.submitted')} {submitted.text}
          </span>
        ) : null}
      </div>
      <div class="v2-job__actions">
        <div class="v2-job__buttons">
          <VerbButton row={row} offline={offline} open={(tab) => open(job.id, tab)} />
          <RowMenu row={row} offline={offline} onAutoChanged={onAutoChanged} />
          <button type="button" class="v2-ghost" disabled={offline} onClick={(e) => (stop(e), openRow())}>
            {t('app_v2.jobs.row.details')}
          </button>
        </div>
        <div class="v2-job__local">
          {local.kind === 'present' || (local.kind === 'failed' && local.present) ? (
            <>
              <span title={dir ?? undefined}>{t('app_v2.jobs.row.here')}</span>
              {dir ? (
                <button type="button" class="v2-link" onClick={(e) => (stop(e), void invoke('reveal_in_folder', { path: dir }).catch(() => {}))}>
                  <FolderOpen size={13} aria-hidden="true" /> {t('app_v2.jobs.row.open_folder')}
                </button>
              ) : null}
            </>
          ) : null}
          {local.kind === 'failed' ? <span class="v2-job__sub">{t('app_v2.jobs.row.not_finished')}</span> : null}
          {local.kind === 'downloading' && row.verb !== 'download' ? <span>{t('app_v2.jobs.verb.downloading', { n: local.done, m: local.total })}</span> : null}
        </div>
      </div>
    </li>
  );
}

export function JobsScreen() {
  const i18n = useI18n();
  const { t, formatTime } = i18n;
  const router = useRouter();
  const net = useNet();
  const offline = net.offline;
  const config = useDownloadConfig();
  const data = useJobList(() => router.navigate('/login?reason=expired', { replace: true }));
  const running = useStore(noticeStore, (s) => s.downloads);
  const failed = useStore(noticeStore, (s) => s.downloadFailed);
  const downloadsDone = useStore(noticeStore, (s) => s.downloadsDone);
  const [olderAll, setOlderAll] = useState<OlderFolder[]>([]);
  const [autoAnswers, setAutoAnswers] = useState<Map<number, JobAutoAnswer | null>>(new Map());
  const shownScreen = useRef(true);
  useEffect(() => () => void (shownScreen.current = false), []);
  const readAuto = async (id: number) => {
    let answer: JobAutoAnswer | null = null;
    try {
      answer = parseJobAuto(await invoke('auto_download_job_get', { backendJobId: id }));
    } catch {
      // No answer: the item stays hidden.
    }
    if (shownScreen.current) setAutoAnswers((m) => new Map(m).set(id, answer));
  };
  const [filter, setFilter] = useState<Filter>('all');
  const [query, setQuery] = useState('');
  const [stripOpen, setStripOpen] = useState<boolean | null>(null);
  const listRef = useRef<HTMLUListElement>(null);

  // F5 and Ctrl/Cmd+R reload the list wherever focus is.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'F5' || ((e.ctrlKey || e.metaKey) && (e.key === 'r' || e.key === 'R'))) {
        e.preventDefault();
        void data.plainLoad();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const folderSet = !!config?.destFolder;
  // Asked on entering, when the download folder changes and when a download finishes.
  useEffect(() => olderScanner.listen(setOlderAll), []);
  useEffect(() => {
    if (config === null || config === undefined) return;
    void olderScanner.request(config.destFolder ?? null, true);
  }, [config?.destFolder, downloadsDone, config === null || config === undefined]);
  const rows: Row[] = useMemo(() => {
    const summaries = data.merged.entries.flatMap((e) =>
      e.kind === 'submission' ? [] : [summarise(e.id, data.meta.get(e.id), e.kind === 'live' ? data.live.get(e.id) : null)],
    );
    const attempts = listAttempts(summaries);
    return summaries.map((job) => {
      const a = attempts.get(job.id) ?? null;
      const local = folderSet ? localOutputOf(running.get(String(job.id)), failed.get(String(job.id)), data.local.get(job.id)) : localOutputOf(running.get(String(job.id)), failed.get(String(job.id)), undefined);
      const verb = job.stage === 'failed' && a?.newer ? null : appVerbOf(job, a);
      return { job, local, verb, prev: a?.prev ?? null, auto: rowAutoItem(config ?? null, autoAnswers.get(job.id), job.stage, local) };
    });
  }, [data.merged, data.meta, data.live, data.local, running, failed, folderSet, config, autoAnswers]);

  // The per-job auto-download answers: each row in turn whenever the set of rows changes.
  const rowIds = rows.map((r) => r.job.id).join(',');
  useEffect(() => {
    let current = true;
    void (async () => {
      for (const id of rowIds ? rowIds.split(',').map(Number) : []) {
        if (!current) return;
        await readAuto(id);
      }
    })();
    return () => void (current = false);
  }, [rowIds]);

  const filterRows = rows.map((r) => ({ id: r.job.id, scene: r.job.scene, stage: r.job.stage, hasLocalOutput: hasOutputHere(r.local), row: r }));
  const shown = applyFilter(filterRows, filter, query).map((r) => r.row);
  const q = normaliseQuery(query);
  const anyMatch = q === '' || filterRows.some((r) => applyFilter([r], 'all', query).length > 0);
  const older = olderMatches(olderAll, new Set(rows.map((r) => r.job.id)), query);
  const counts = data.loading || !anyMatch ? null : chipCounts(filterRows, query, older.length);
  const showOlder = older.length > 0 && (filter === 'local' || (filter === 'all' && q !== ''));
  const submissionEntries = data.merged.entries.filter((e) => e.kind === 'submission');
  const renderingN = rows.filter((r) => RUNNING_STAGES.has(r.job.stage)).length;
  const uploadingN = submissionEntries.filter((e) => e.kind === 'submission' && e.state === 'uploading').length;
  const open = (id: number, tab?: string) => router.navigate(tab ? `/jobs/${id}?tab=${tab}` : `/jobs/${id}`);
  const empty = !data.loading && !data.loadError && !offline && data.merged.empty;

  const choose = (f: Filter) => {
    setFilter(f);
    const head = listRef.current;
    const scroller = document.getElementById('v2-content-column');
    if (head && scroller) {
      const box = scroller.getBoundingClientRect();
      if (head.getBoundingClientRect().top - box.top > box.height * 0.45) head.scrollIntoView({ block: 'start' });
    }
  };

  let status;
  if (offline) {
    status = (
      <>
        {t('app_v2.jobs.status.offline', { time: net.lastGood !== undefined ? formatTime(net.lastGood) : '—' })}{' '}
        <button type="button" class="v2-link" onClick={() => void data.plainLoad()}>
          {t('app_v2.jobs.status.try_again')}
        </button>
      </>
    );
  } else if (data.loadError) status = t('app_v2.jobs.status.load_error');
  else if (data.merged.empty && !data.loading) status = t('app_v2.jobs.status.empty');
  else if (data.loading) status = <span class="v2-state__placeholder v2-state__placeholder--line" role="status" aria-label={t('app_v2.jobs.status.loading')} />;
  else
    status = (
      <>
        {renderingN > 0 ? (
          <button type="button" class="v2-link" title={t('app_v2.jobs.status.rendering_tip')} onClick={() => choose('running')}>
            {t('app_v2.jobs.status.rendering', { n: renderingN })}
          </button>
        ) : (
          t('app_v2.jobs.status.none_rendering')
        )}
        {uploadingN > 0 ? t('app_v2.jobs.status.uploading', { n: uploadingN }) : null}
      </>
    );
  const showUpdated = !offline && !data.loading && !data.merged.empty && data.updatedAt !== null;
  const folderName = config?.destFolder ? config.destFolder.split(/[\\/]/).filter(Boolean).pop() ?? config.destFolder : '—';
  const strip = stripOpen ?? empty;
  const webQuery = webJobOfQuery(query);

  return (
    <section class="v2-jobs" aria-labelledby="v2-jobs-title">
      <a class="v2-skip v2-sr-only-focusable" href="#v2-job-list">
        {t('app_v2.jobs.status.skip')}
      </a>
      <header class="v2-jobs__header">
        <h1 id="v2-jobs-title">{t('app_v2.jobs.title')}</h1>
        <button type="button" class="v2-chip" aria-expanded={strip} onClick={() => setStripOpen(!strip)}>
          {config?.enabled ? t('app_v2.jobs.location.chip_on') : t('app_v2.jobs.location.chip_off')} · {t('app_v2.jobs.location.label')} {folderName}
        </button>
        {!offline ? (
          <button
            type="button"
            class="v2-icon-button"
            aria-label={t('app_v2.jobs.status.refresh')}
            title={t('app_v2.jobs.status.refresh')}
            disabled={data.loading}
            onClick={() => void data.plainLoad()}
          >
            <RefreshCw size={16} aria-hidden="true" />
          </button>
        ) : null}
      </header>
      <p class="v2-jobs__status" aria-live="polite">
        {status}
        {showUpdated ? <span class="v2-jobs__updated"> · {t('app_v2.jobs.status.updated_at', { time: formatTime(data.updatedAt!) })}</span> : null}
      </p>
      {strip ? <DownloadLocation class="v2-jobs__strip" /> : null}
      {empty ? (
        <FirstRun submissions={data.submissions.size} folderReady={folderSet} />
      ) : (data.loadError || offline) && rows.length === 0 && !data.loading ? (
        <PageState state="error" kind="list" onRetry={() => void data.plainLoad()} />
      ) : (
        <>
          {data.loadError && !offline && rows.length > 0 ? (
            <div class="v2-alert" role="alert">
              <span class="v2-alert__text">{t('app_v2.common.page_state.list_error_body')}</span>
              <button type="button" class="v2-link" onClick={() => void data.plainLoad()}>
                {t('app_v2.common.page_state.try_again')}
              </button>
            </div>
          ) : null}
          <div class="v2-jobs__tools">
            <Chips filter={filter} counts={counts} onChoose={choose} />
            <label class="v2-search">
              <Search size={14} aria-hidden="true" />
              <span class="v2-sr-only">{t('app_v2.jobs.search.label')}</span>
              <input type="search" value={query} placeholder={t('app_v2.jobs.search.placeholder')} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
            </label>
          </div>
          {data.loading ? (
            <PageState state="loading" kind="list" rows={6} title={t('app_v2.jobs.status.loading')} />
          ) : (
            <>
              <div class="v2-jobs__head" aria-hidden="true">
                <span />
                <span>{filter === 'running' ? t('app_v2.jobs.head.job_stage') : t('app_v2.jobs.head.job_newest')}</span>
                <span>{t('app_v2.jobs.head.status')}</span>
                <span>
                  {t('app_v2.jobs.head.credits')} · {t('app_v2.jobs.head.submitted')}
                </span>
                <span>{t('app_v2.jobs.head.local')}</span>
              </div>
              <ul class="v2-jobs__list" id="v2-job-list" ref={listRef} tabIndex={-1} aria-labelledby="v2-jobs-title">
                {shown.map((r) => (
                  <JobRow key={r.job.id} row={r} offline={offline} open={open} onAutoChanged={readAuto} />
                ))}
              </ul>
              {shown.length === 0 && submissionEntries.length === 0 && q && older.length > 0 ? (
                <p class="v2-jobs__footer">{t('app_v2.jobs.empty.older_below')}</p>
              ) : shown.length === 0 && submissionEntries.length === 0 && !showOlder ? (
                q ? (
                  <PageState
                    state="empty"
                    title={t('app_v2.jobs.empty.no_match', { query: query.trim() })}
                    action={
                      <>
                        <button type="button" class="v2-button v2-button--small" onClick={() => setQuery('')}>
                          {t('app_v2.jobs.empty.clear_search')}
                        </button>
                        <button type="button" class="v2-button v2-button--small" disabled={!config?.destFolder} onClick={() => autoDownloadConfig.reveal()}>
                          {t('app_v2.jobs.empty.open_folder')}
                        </button>
                        <button
                          type="button"
                          class="v2-button v2-button--small"
                          disabled={offline}
                          onClick={() => openExternal(webQuery ? jobWebPage(WebPage.renderDashboard, webQuery) : WebPage.renderDashboard)}
                        >
                          {webQuery ? t('app_v2.jobs.empty.open_job_web', { id: webQuery }) : t('app_v2.jobs.empty.search_history')}
                        </button>
                      </>
                    }
                  />
                ) : (
                  <PageState
                    state="empty"
                    title={t('app_v2.jobs.empty.no_state')}
                    action={
                      <button type="button" class="v2-button v2-button--small" onClick={() => setFilter('all')}>
                        {t('app_v2.jobs.empty.clear_filter')}
                      </button>
                    }
                  />
                )
              ) : null}
              {showOlder ? <OlderFolders entries={older} query={query} pageSize={rows.length} offline={offline} /> : null}
              {!(q && shown.length === 0) ? (
                <p class="v2-jobs__footer">
                  {t('app_v2.jobs.empty.footer', { n: shown.length })}{' '}
                  <button type="button" class="v2-link" disabled={offline} onClick={() => openExternal(WebPage.renderDashboard)}>
                    {t('app_v2.jobs.empty.full_history')}
                  </button>
                </p>
              ) : null}
            </>
          )}
        </>
      )}
    </section>
  );
}

function FirstRun({ submissions, folderReady }: { submissions: number; folderReady: boolean }) {
  const { t } = useI18n();
  const router = useRouter();
  const [platform, setPlatform] = useState<Platform | null>(null);
  const [installs, setInstalls] = useState<InstallRow[]>([]);
  useEffect(() => {
    invoke<string>('os_platform').then(
      (p) => setPlatform(platformOf(p)),
      () => setPlatform('windows'),
    );
    invoke<unknown>('dcc_detect_cached').then(
      (list) => setInstalls(parseRows(list)),
      () => setInstalls([]),
    );
  }, []);
  if (platform === null) return null;
  const mac = platform === 'macos';
  const apps = firstRunApps(platform);
  const submits = apps.length > 1 ? `${apps.slice(0, -1).join(', ')}${t('app_v2.jobs.first_run.or')}${apps[apps.length - 1]}` : apps[0];
  const att = installs.filter((i) => ['update_available', 'needs_repair', 'waiting_restart'].includes(i.state)).length;
  const lines = firstRunLines(installs, platform);
  return (
    <section class="v2-firstrun" aria-labelledby="v2-firstrun-title">
      <h2 id="v2-firstrun-title">{t('app_v2.jobs.first_run.title')}</h2>
      <p>{t('app_v2.jobs.first_run.intro', { submits })}</p>
      <ol class="v2-firstrun__cards">
        <li class="v2-card">
          <h3 class="v2-card__title">{t('app_v2.jobs.first_run.plugins')}</h3>
          <p>
            {att > 0
              ? t('app_v2.jobs.first_run.plugins_attention', { att, length: installs.length })
              : t('app_v2.jobs.first_run.plugins_state', { length: installs.length })}
          </p>
          {lines.length > 0 && (
            <ul class="v2-firstrun__apps">
              {lines.map((line) => (
                <li key={line.dcc}>
                  <span id={`v2-firstrun-${line.dcc}`}>
                    {PLUGIN_DCC_NAMES[line.dcc]} {line.versions.join(' · ')}
                  </span>
                  {line.verb && line.version !== null ? (
                    <button
                      type="button"
                      class="v2-button v2-button--small"
                      aria-describedby={`v2-firstrun-${line.dcc}`}
                      onClick={() => router.navigate(`/dcc-setup?focus=${encodeURIComponent(rowKey({ dcc: line.dcc, version: line.version! }))}`)}
                    >
                      {t(`app_v2.plugins.verb.${line.verb}`)}
                    </button>
                  ) : null}
                </li>
              ))}
            </ul>
          )}
          {mac ? <p>{t('app_v2.jobs.first_run.mac_max')}</p> : null}
          <button type="button" class="v2-button v2-button--small" onClick={() => router.navigate('/dcc-setup')}>
            {t('app_v2.jobs.first_run.open_plugins')}
          </button>
        </li>
        <li class="v2-card">
          <h3 class="v2-card__title">{t('app_v2.jobs.first_run.submit')}</h3>
          <p>{submissions > 0 ? t('app_v2.jobs.first_run.submit_state', { subs: submissions }) : t('app_v2.jobs.first_run.submit_none')}</p>
          <p>{t('app_v2.jobs.first_run.submit_text')}</p>
          <ol>
            <li>{t('app_v2.jobs.first_run.step_received')}</li>
            <li>{t('app_v2.jobs.first_run.step_upload')}</li>
            <li>{t('app_v2.jobs.first_run.step_create')}</li>
            <li>{t('app_v2.jobs.first_run.step_send')}</li>
          </ol>
          <button type="button" class="v2-link" onClick={() => openExternal(WebPage.howItWorks)}>
            {t('app_v2.jobs.first_run.how')}
          </button>
        </li>
        <li class="v2-card">
          <h3 class="v2-card__title">{t('app_v2.jobs.first_run.output')}</h3>
          {folderReady ? <p>{t('app_v2.jobs.first_run.output_ready')}</p> : null}
          <p>{t('app_v2.jobs.first_run.output_text', { pattern: '<job id>_<scene>' })}</p>
        </li>
      </ol>
    </section>
  );
}
