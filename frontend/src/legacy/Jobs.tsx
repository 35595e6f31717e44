// The legacy render-jobs screen (/jobs): the same loads, feed and merge as the v2 list, drawn in fixed English with
// plug-in submissions and queued rows as rows of their own, the download location strip and per-job buttons.
import { useEffect, useMemo, useState } from 'preact/hooks';

import { invoke } from '../ipc';
import { creditOf, legacyCreditText, LEGACY_PRIORITY, legacyRenderCheckOf, legacyStatusOf, summarise, type LegacyRenderCheck } from '../jobs/model';
import { englishCatalogue } from '../i18n/load';
import { lookup } from '../i18n/catalogue';
import { useJobList } from '../jobs/useJobList';
import { autoDownloadConfig, downloads, jobOutputButtons } from '../shell/downloads';
import { noticeStore } from '../shell/notices';
import { useRouter } from '../shell/router';
import { useStore } from '../shell/store';
import type { SubmissionRow } from '../shell/submissions';

function age(iso: string | null | undefined): string | null {
  const t = iso ? Date.parse(iso) : Number.NaN;
  if (Number.isNaN(t)) return null;
  const s = Math.max(0, Math.floor((Date.now() - t) / 1000));
  const [n, unit] = s < 60 ? [s, 'second'] : s < 3600 ? [Math.floor(s / 60), 'minute'] : s < 86400 ? [Math.floor(s / 3600), 'hour'] : [Math.floor(s / 86400), 'day'];
  return `${n} ${unit}${n === 1 ? '' : 's'} ago`;
}

/** A plug-in submission's status line by its state. */
export function submissionStatus(row: Partial<SubmissionRow> & { state?: string }): { label: string; bar: number | 'moving' | null } {
  const note = typeof row.note === 'string' && row.note ? ` (${row.note})` : '';
  switch (row.state) {
    case 'received':
      return { label: 'Received', bar: 0 };
    case 'uploading': {
      const done = Number(row.filesCompleted ?? 0);
      const total = Number(row.totalFiles ?? 0);
      const pct = Math.round(Number(row.percent ?? 0));
      return { label: `Uploading${total > 0 ? ` ${done}/${total}` : ''} · ${pct}%`, bar: pct };
    }
    case 'creating':
      return { label: 'Creating job…', bar: 'moving' };
    case 'submitted':
      return { label: `Submitting to render farm…${row.jobId != null ? ` · ID #${row.jobId}` : ''}`, bar: 'moving' };
    case 'packaged':
      return { label: `Packaged — submit not enabled for this DCC yet${note}`, bar: 100 };
    case 'retrying':
      return { label: `Waiting for the render farm — press Resume, or the app retries at its next start${note}`, bar: 'moving' };
    case 'failed':
      return { label: `Failed${typeof row.error === 'string' && row.error ? ` — ${row.error}` : ''}`, bar: null };
    default:
      return { label: row.state || '—', bar: 'moving' };
  }
}

function Bar({ bar, extra }: { bar: number | 'moving' | null; extra?: string }) {
  if (bar === null) return null;
  if (bar === 'moving')
    return (
      <div class="legacy-bar legacy-bar--moving" role="progressbar" aria-label="waiting for the farm…">
        <span />
        <small>waiting for the farm…</small>
      </div>
    );
  const pct = Math.round(bar);
  return (
    <div class="legacy-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct} aria-label={`${pct}%`}>
      <span style={{ width: `${pct}%` }} />
      <small>
        {pct}%{extra ?? ''}
      </small>
    </div>
  );
}

// The template texts are the catalogue's English: the legacy interface has no other language.
const templateText = (template: string, part: 'headline' | 'happened' | 'todo') =>
  lookup(englishCatalogue, `app_v2.render_check.templates.${template}.${part}`) ?? '';

function RenderCheckBlock({ check }: { check: LegacyRenderCheck }) {
  return (
    <div class="legacy-check">
      <strong>Render check</strong> — {check.verdictLabel}
      <p>{templateText(check.template, 'headline')}</p>
      <p>{templateText(check.template, 'happened')}</p>
      <p>{templateText(check.template, 'todo')}</p>
      {check.frames ? <p>{check.frames}</p> : null}
      {check.sampling ? <p>{check.sampling}</p> : null}
    </div>
  );
}

export function LegacyJobs() {
  const router = useRouter();
  const data = useJobList(() => router.navigate('/login', { replace: true }));
  const config = useStore(autoDownloadConfig, (s) => s.get());
  const running = useStore(noticeStore, (s) => s.downloads);
  const failed = useStore(noticeStore, (s) => s.downloadFailed);
  const [prefixKnown, setPrefixKnown] = useState(false);
  const [resuming, setResuming] = useState(false);

  useEffect(() => {
    void autoDownloadConfig.refresh();
    invoke<{ user?: { spacePrefix?: string; space_prefix?: string } } | null>('auth_current_user').then(
      (a) => (a?.user ? setPrefixKnown(true) : router.navigate('/login', { replace: true })),
      () => router.navigate('/login', { replace: true }),
    );
    const onRefresh = () => void data.plainLoad();
    window.addEventListener('vlx:refresh', onRefresh);
    return () => window.removeEventListener('vlx:refresh', onRefresh);
  }, []);

  const folder = config?.destFolder ?? null;
  const subs = data.submissions;
  const retrying = [...subs.values()].some((s) => s.state === 'retrying');
  const pendingQueue = data.queue.filter((q) => q.backend_job_id == null && q.state === 'pending').length;

  const rows = useMemo(
    () =>
      data.merged.entries.map((e) => {
        if (e.kind === 'submission') {
          const sub = subs.get(e.submissionId);
          const dcc = (sub?.dcc as string | undefined) ?? (e.queue?.dcc as string | undefined) ?? '';
          if (e.queue) {
            const label = e.queue.state === 'submitted' ? 'Submitting to render farm…' : e.queue.state === 'failed_permanent' ? 'Error' : 'Pending';
            return { key: e.submissionId, id: dcc || '—', scene: String(e.queue.scene_name ?? ''), label, colour: e.queue.state === 'failed_permanent' ? 'danger' : 'light', bar: e.queue.state === 'submitted' ? ('moving' as const) : null, job: null };
          }
          const st = submissionStatus(sub ?? { state: e.state });
          return { key: e.submissionId, id: `${dcc} plugin`, scene: String(sub?.sceneName ?? ''), label: st.label, colour: 'primary', bar: st.bar, job: null };
        }
        const live = e.kind === 'live' ? data.live.get(e.id) : undefined;
        const meta = data.meta.get(e.id);
        const job = summarise(e.id, meta, live ?? null);
        const raw = live?.status ?? meta?.job_status ?? null;
        const st =
          e.kind === 'queue' && !raw
            ? { label: 'Submitted — awaiting farm status', colour: 'light', bar: 'moving' as const }
            : legacyStatusOf(raw, live ? live.percent : meta?.render_progress);
        return { key: String(e.id), id: `ID #${e.id}`, scene: job.scene ?? '', label: st.label, colour: st.colour, bar: st.bar, job, live };
      }),
    [data.merged, data.meta, data.live, subs],
  );

  return (
    <section class="legacy-jobs" aria-labelledby="legacy-jobs-title">
      <h1 id="legacy-jobs-title">Render Jobs</h1>
      <div class="legacy-strip">
        <span>Download location:</span> <span class="legacy-mono">{folder ?? '(choose a folder)'}</span>
        <button type="button" class="legacy-button" disabled={!folder} title={folder ? 'Open the download folder' : 'Choose a folder first'} onClick={() => autoDownloadConfig.reveal()}>
          Open Folder
        </button>
        <button type="button" class="legacy-button" onClick={() => void autoDownloadConfig.change('Choose the download folder').catch(() => {})}>
          {folder ? 'Change Folder' : 'Choose Folder'}
        </button>
        <label title="When on, a job you tick 'Auto-download' on is fetched into the download location as it renders">
          <input type="checkbox" checked={!!config?.enabled} onChange={(e) => void autoDownloadConfig.setEnabled(e.currentTarget.checked).catch(() => {})} /> Auto-download output when a
          job finishes
        </label>
        {retrying || pendingQueue > 0 ? (
          <button
            type="button"
            class="legacy-button"
            disabled={resuming}
            onClick={() => {
              setResuming(true);
              invoke('render_resume_all')
                .catch(() => {})
                .then(() => data.plainLoad())
                .finally(() => setResuming(false));
            }}
          >
            {resuming ? 'Resuming…' : retrying ? 'Resume pending submissions' : `Resume ${pendingQueue} pending`}
          </button>
        ) : null}
      </div>
      {data.loadError ? <p class="legacy-error">Couldn't load jobs.</p> : null}
      {data.loading ? (
        <div role="status" aria-busy="true" aria-label="Loading…">
          {Array.from({ length: 5 }, (_, i) => (
            <div key={i} class="legacy-placeholder" />
          ))}
        </div>
      ) : rows.length === 0 ? (
        <p class="legacy-empty">No render jobs yet</p>
      ) : (
        <ul class="legacy-joblist">
          {rows.map((r) => {
            const job = r.job;
            const key = job ? String(job.id) : '';
            const answer = job ? data.local.get(job.id) : undefined;
            const buttons = job
              ? jobOutputButtons({ configured: !!folder, present: answer?.present === true, downloading: running.get(key) ?? null, failed: failed.get(key) ?? null })
              : null;
            return (
              <li key={r.key} class="legacy-jobrow">
                <div class="legacy-jobrow__title">
                  <strong>{r.id}</strong>
                  {r.scene ? ` - ${r.scene}` : ''}
                  <span class={`legacy-status legacy-status--${r.colour}`}>{r.label.toUpperCase()}</span>
                </div>
                {job ? (
                  <div class="legacy-chips">
                    <span>COST: {legacyCreditText(creditOf(job))}</span>
                    {job.jobPriority != null && LEGACY_PRIORITY[job.jobPriority] ? <span>Priority: {LEGACY_PRIORITY[job.jobPriority]}</span> : null}
                    {job.startFrame != null && job.endFrame != null ? (
                      <span>
                        Frames: {job.startFrame} - {job.endFrame}
                      </span>
                    ) : null}
                    {job.gcpuType ? <span>Render by: {job.gcpuType}</span> : null}
                    {age(job.createdAt) ? <span>Submitted: {age(job.createdAt)}</span> : null}
                  </div>
                ) : null}
                <Bar bar={r.bar} extra={job?.frames ? ` · frame ${job.frames.done}/${job.frames.total}` : undefined} />
                {job && legacyRenderCheckOf(job.qc) ? <RenderCheckBlock check={legacyRenderCheckOf(job.qc)!} /> : null}
                {job && buttons && prefixKnown ? (
                  <div class="legacy-jobrow__actions">
                    <button
                      type="button"
                      class="legacy-button"
                      disabled={buttons.download.disabled}
                      title={buttons.download.tip}
                      onClick={() =>
                        void downloads.downloadJobOutput(job.id, job.scene, (text) => noticeStore.pushNotification(text), (e) =>
                          typeof (e as { message?: unknown })?.message === 'string' && (e as { message: string }).message ? (e as { message: string }).message : 'Set a download folder first',
                        )
                      }
                    >
                      {buttons.download.label}
                    </button>
                    <button
                      type="button"
                      class="legacy-button"
                      disabled={buttons.open.disabled}
                      title={buttons.open.tip}
                      onClick={() => {
                        if (!answer?.present || !answer.dir) return noticeStore.pushNotification(`Download the output for #${job.id} first`);
                        invoke('reveal_in_folder', { path: answer.dir }).catch(() => noticeStore.pushNotification(`Couldn't open the output folder for #${job.id}`));
                      }}
                    >
                      Open Output
                    </button>
                    {r.live ? (
                      <label
                        title={
                          !config?.enabled ? 'Enable the download location first' : !folder ? 'Choose a folder first' : "Auto-download this job's output when it finishes"
                        }
                      >
                        <input
                          type="checkbox"
                          disabled={!config?.enabled || !folder}
                          onChange={(e) => void invoke('auto_download_job_set', { backendJobId: job.id, optedIn: e.currentTarget.checked }).catch(() => {})}
                        />{' '}
                        Auto-download
                      </label>
                    ) : null}
                  </div>
                ) : null}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
