// The v2 Transfers screen (/transfers): every upload, plug-in submission and download of this computer, the one
// pause switch, per-row pause, cancel and retry, what finished today, and how transfers behave.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ArrowDown, ArrowUp, ChevronDown, ChevronRight, FolderOpen } from 'lucide-preact';

import { invoke } from '../../ipc';
import { useI18n } from '../../i18n/provider';
import { useNet } from '../../shell/connectivity';
import { autoDownloadConfig } from '../../shell/downloads';
import { formatBytes } from '../../shell/format';
import { osPlatform } from '../../shell/platform';
import { useLocation, useRouter } from '../../shell/router';
import { useStore } from '../../shell/store';
import { chipsOf, isSubmission, lastSegment, spaceFolderOf, type Chip, type DoneEntry, type ShownItem, type SubmissionItem, type World } from '../../transfers/model';
import { pauseAll, pauseOne } from '../../transfers/ops';
import { transfersStore } from '../../transfers/store';
import { subscribeUploadActions } from '../../transfers/upload-actions';
import { doneWhen, shortPath, submissionSteps } from './view';
import { rowAction, rowHas, type RowActionId, type RowContext } from './actions';
import './transfers.css';

export { canRetryDownload, retryDownload, retryErrorKey, rowAction, rowHas } from './actions';

const T = 'app_v2.transfers';

function useUploadActions(): void {
  const [, bump] = useState(0);
  useEffect(() => subscribeUploadActions(() => bump((n) => n + 1)), []);
}

function usePageSettings() {
  const [platform, setPlatform] = useState('other');
  const [closeHides, setCloseHides] = useState(true);
  useEffect(() => {
    void osPlatform().then((p) => setPlatform(p === 'macos' ? 'macos' : 'other'));
    invoke<{ closeHides?: unknown }>('app_settings_get').then(
      (s) => {
        if (typeof s?.closeHides === 'boolean') setCloseHides(s.closeHides);
      },
      () => {},
    );
    autoDownloadConfig.ensure();
  }, []);
  const config = useStore(autoDownloadConfig, (s) => s.get());
  return { mac: platform === 'macos', closeHides, folder: config?.destFolder ?? '' };
}

function useWide(ref: { current: HTMLElement | null }): boolean {
  const [wide, setWide] = useState(() => window.innerWidth >= 1180);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setWide(el.clientWidth >= 900));
    observer.observe(el);
    setWide(el.clientWidth >= 900);
    return () => observer.disconnect();
  }, []);
  return wide;
}

/** Scrolls to a row and focuses its first enabled control (else the row itself). */
function goToRow(id: string, focusControl: boolean): void {
  const el = document.querySelector<HTMLElement>(`[data-transfer="${CSS.escape(id)}"]`);
  if (!el) return;
  el.scrollIntoView({ block: 'center' });
  if (!focusControl) return;
  const control = el.querySelector<HTMLElement>('button:not(:disabled), a[href]');
  (control ?? el).focus();
}

export function TransfersScreen() {
  const { t } = useI18n();
  const router = useRouter();
  const { search } = useLocation();
  const net = useNet();
  const offline = net.offline;
  const page = useRef<HTMLDivElement>(null);
  const wide = useWide(page);
  const settings = usePageSettings();
  useUploadActions();
  const [refused, setRefused] = useState<Set<number>>(() => new Set());
  const [retryError, setRetryError] = useState<string | null>(null);
  const [doneOpen, setDoneOpen] = useState<boolean | null>(null);
  const [howOpen, setHowOpen] = useState<boolean | null>(null);

  const params = new URLSearchParams(search);
  const jobParam = params.get('job');
  const focusAsk = { transfer: params.get('transfer'), job: jobParam && /^\d+$/.test(jobParam) && Number(jobParam) > 0 ? Number(jobParam) : null };
  const world = useStore(transfersStore, (s) => s.world(focusAsk));

  // The item in focus is brought into view once whenever the focus changes.
  const focused = useRef<string | null>(null);
  useEffect(() => {
    if (!world.focus || focused.current === world.focus) return;
    focused.current = world.focus;
    goToRow(world.focus, false);
  }, [world.focus]);

  const ctx: RowContext = useMemo(
    () => ({
      refused,
      refuse: (rowId) => setRefused((s) => new Set(s).add(rowId)),
      setRetryError,
      changeFolderTitle: t(`${T}.chrome.change_folder_title`),
    }),
    [refused, t],
  );

  const busy = !world.idle && !world.empty;
  const openDone = doneOpen ?? world.idle;
  const headerLine = !busy
    ? null
    : world.paused
      ? t(`${T}.header.paused`)
      : settings.mac
        ? t(`${T}.header.close_macos`)
        : settings.closeHides
          ? t(`${T}.header.close_other`)
          : null;
  const uploads = world.up;
  const downloads = world.down;

  return (
    <div class="v2-transfers" ref={page}>
      <header class="v2-transfers__header">
        <div>
          <h1>{t(`${T}.title`)}</h1>
          <AnswerLine world={world} />
        </div>
        {busy ? (
          <button
            type="button"
            class={`v2-button${world.paused ? ' v2-button--primary' : ''}`}
            title={t(`${T}.switch_title`)}
            onClick={() => void pauseAll(!world.paused)}
          >
            {t(world.paused ? `${T}.resume_all` : `${T}.pause_all`)}
          </button>
        ) : null}
      </header>
      {headerLine ? (
        <p class="v2-transfers__line">
          {headerLine}
          {busy && !world.paused && !settings.mac && settings.closeHides ? (
            <>
              {' '}
              <button type="button" class="v2-link" title={t(`${T}.header.change_title`)} onClick={() => router.navigate('/settings?tab=prefs')}>
                {t(`${T}.header.change`)}
              </button>
            </>
          ) : null}
        </p>
      ) : null}
      {retryError ? (
        <div class="v2-alert" role="alert">
          <span class="v2-alert__text">{t(retryError)}</span>
        </div>
      ) : null}
      {world.empty ? (
        <>
          <section class="v2-card v2-transfers__empty">
            <h2 class="v2-card__title">{t(`${T}.empty.title`)}</h2>
            <p>{t(`${T}.empty.body`)}</p>
            <div class="v2-transfers__buttons">
              <button type="button" class="v2-button" onClick={() => router.navigate('/spaces')}>
                {t(`${T}.empty.spaces`)}
              </button>
              <button type="button" class="v2-button" onClick={() => router.navigate('/dcc-setup')}>
                {t(`${T}.empty.plugins`)}
              </button>
            </div>
          </section>
          <HowPanel open={howOpen ?? true} onToggle={() => setHowOpen(!(howOpen ?? true))} mac={settings.mac} closeHides={settings.closeHides} headerExplains={false} paused={world.paused} />
        </>
      ) : (
        <>
          {!world.idle || uploads.length > 0 ? (
            <section class="v2-transfers__section" aria-labelledby="tr-uploads">
              <div class="v2-transfers__section-head">
                <h2 id="tr-uploads">{t(`${T}.sections.uploads`)}</h2>
                <span class="v2-transfers__sub">{t(`${T}.sections.uploads_sub`)}</span>
              </div>
              {uploads.length === 0 ? <p class="v2-transfers__none">{t(`${T}.sections.uploads_empty`)}</p> : null}
              <ul class="v2-transfers__list">
                {uploads.map((e) =>
                  isSubmission(e) ? (
                    <SubmissionRowView key={e.id} s={e} focus={world.focus === e.id} wide={wide} />
                  ) : (
                    <ItemRow key={e.id} item={e} world={world} focus={world.focus === e.id} ctx={ctx} offline={offline} folder={settings.folder} />
                  ),
                )}
              </ul>
            </section>
          ) : null}
          {!world.idle || downloads.length > 0 ? (
            <section class="v2-transfers__section" aria-labelledby="tr-downloads">
              <div class="v2-transfers__section-head">
                <h2 id="tr-downloads">{t(`${T}.sections.downloads`)}</h2>
                <span class="v2-transfers__sub">{t(`${T}.sections.downloads_sub`)}</span>
                <span class="v2-transfers__location">
                  {t(`${T}.sections.location`)}{' '}
                  <span class="v2-mono" title={settings.folder || undefined}>
                    {settings.folder ? shortPath(settings.folder) : t(`${T}.sections.location_none`)}
                  </span>
                  <button
                    type="button"
                    class="v2-icon-button"
                    aria-label={t(`${T}.sections.open_location`)}
                    title={t(`${T}.sections.open_location`)}
                    disabled={!settings.folder}
                    onClick={() => autoDownloadConfig.reveal()}
                  >
                    <FolderOpen size={14} aria-hidden="true" />
                  </button>
                </span>
              </div>
              {downloads.length === 0 ? <p class="v2-transfers__none">{t(`${T}.sections.downloads_empty`)}</p> : null}
              <ul class="v2-transfers__list">
                {downloads.map((e) => (
                  <ItemRow key={e.id} item={e} world={world} focus={world.focus === e.id} ctx={ctx} offline={offline} folder={settings.folder} />
                ))}
              </ul>
            </section>
          ) : null}
          <DoneGroup done={world.done} open={openDone} onToggle={() => setDoneOpen(!openDone)} offline={offline} />
          <HowPanel
            open={howOpen ?? false}
            onToggle={() => setHowOpen(!(howOpen ?? false))}
            mac={settings.mac}
            closeHides={settings.closeHides}
            headerExplains={headerLine !== null && !world.paused}
            paused={world.paused}
          />
        </>
      )}
    </div>
  );
}

function AnswerLine({ world }: { world: World }) {
  const { t } = useI18n();
  if (world.empty) return null;
  if (world.idle) {
    const syncing = world.up.filter((e) => e.display === 'syncDeferred').length;
    const parts = [t(`${T}.answer.idle`)];
    if (syncing > 0) parts.push(t(`${T}.answer.syncing`, { syncing }));
    if (world.done.length > 0) parts.push(t(`${T}.answer.done_today`, { length: world.done.length }));
    return <p class="v2-transfers__answer" aria-live="polite">{parts.join(' · ')}</p>;
  }
  const chips = chipsOf(world);
  return (
    <p class="v2-transfers__answer" aria-live="polite">
      {chips.map((chip) => (
        <ChipView key={chip.id} chip={chip} />
      ))}
    </p>
  );
}

function ChipView({ chip }: { chip: Chip }) {
  const { t } = useI18n();
  const text = t(`${T}.chips.${chip.id}`, { length: chip.length });
  if (!chip.target) return <span class={`v2-transfers__chip v2-transfers__chip--${chip.tone}`}>{text}</span>;
  const label = t(`${T}.answer.go_to_row`, { text });
  return (
    <button type="button" class={`v2-transfers__chip v2-transfers__chip--${chip.tone}`} aria-label={label} title={label} onClick={() => goToRow(chip.target!, true)}>
      {text}
    </button>
  );
}

const MOVING = new Set(['uploading', 'running']);

function ItemRow({ item, world, focus, ctx, offline, folder }: { item: ShownItem; world: World; focus: boolean; ctx: RowContext; offline: boolean; folder: string }) {
  const { t, formatTime } = useI18n();
  const router = useRouter();
  const p = item.display;
  const upload = item.kind === 'upload';
  const has = (a: RowActionId) => rowHas(item, a, ctx.refused);
  const act = (a: RowActionId) => void rowAction(item, a, ctx);
  const download = !upload;
  const failedDownload = download && p === 'failed';
  const moving = MOVING.has(p) || p === 'paused';

  const title = upload
    ? (lastSegment(item.target) ?? t(`${T}.kind.spaces`))
    : item.kind === 'folder'
      ? (item.label ?? lastSegment(item.dest) ?? '')
      : (item.scene ?? (item.job !== null ? `#${item.job}` : ''));
  const kindText =
    item.kind === 'upload'
      ? t(`${T}.kind.upload`)
      : item.kind === 'output-auto'
        ? t(`${T}.kind.auto`, { job: item.job ?? '' })
        : item.kind === 'folder'
          ? t(`${T}.kind.folder`)
          : t(`${T}.kind.output`, { job: item.job ?? '' });
  const place = upload
    ? `↑ ${item.target ? `${t(`${T}.kind.spaces`)} / ${item.target}` : t(`${T}.kind.spaces`)}`
    : `↓ ${item.dest ?? folder}`;

  // Description (replaces the facts for "net" and for a failed download without disk problem and reason).
  const stoppedText = () => {
    const head = item.bytesDone !== undefined ? t(`${T}.desc.stopped_at`, { bytes: formatBytes(item.bytesDone) }) : t(`${T}.desc.stopped`);
    return item.filesTotal !== undefined ? head + t(`${T}.desc.stopped_files`, { done: item.filesDone, total: item.filesTotal }) : head;
  };
  const bareFailure = failedDownload && !item.disk && !item.reasonCode;
  let desc: { text: string; tone: 'error' | 'warning' | 'plain' } | null = null;
  if (p === 'net' || bareFailure) desc = { text: stoppedText(), tone: bareFailure ? 'error' : 'warning' };
  else if (p === 'stalled') desc = { text: t(`${T}.desc.stalled`, { bytes: formatBytes(item.bytesDone ?? 0) }), tone: 'warning' };
  else if (p === 'partial') desc = { text: t(`${T}.desc.partial`, { failed: item.failedCount, total: item.filesTotal ?? item.failedCount + item.filesDone }), tone: 'warning' };
  else if (p === 'complete' && upload) desc = { text: t(`${T}.desc.uploaded`, { n: item.filesDone }), tone: 'plain' };
  else if (p === 'syncDeferred') desc = { text: t(`${T}.desc.sync_deferred`), tone: 'plain' };
  else if (p === 'error' && item.quota) desc = { text: t(`${T}.desc.quota`, { name: title }), tone: 'error' };
  else if (failedDownload && item.disk) desc = { text: t(`${T}.desc.disk`), tone: 'error' };
  else if (p === 'paused' && world.paused) desc = { text: t(`${T}.desc.paused_switch`), tone: 'plain' };

  const facts: string[] = [];
  if (!(p === 'net' || bareFailure)) {
    if (item.bytesDone !== undefined || item.bytesTotal !== undefined) {
      facts.push(p === 'complete' ? formatBytes(item.bytesTotal ?? item.bytesDone) : `${formatBytes(item.bytesDone ?? 0)} / ${formatBytes(item.bytesTotal ?? 0)}`);
    }
    if (MOVING.has(p) && item.speed) facts.push(t(`${T}.facts.rate`, { rate: formatBytes(item.speed) }));
    if (item.filesTotal !== undefined) facts.push(t(`${T}.facts.files`, { done: item.filesDone, total: item.filesTotal }));
    else if (item.kind === 'output-auto') facts.push(t(`${T}.facts.arrived`, { files: item.filesDone }));
  }
  const factLine = facts.join(' · ') + (MOVING.has(p) && item.file ? ` · ${item.file}` : '');

  const barTone = p === 'stalled' || p === 'net' ? 'warn' : p === 'paused' || p === 'failed' || p === 'error' ? 'muted' : 'run';
  const pct = item.bytesTotal ? Math.min(100, Math.round(((item.bytesDone ?? 0) / item.bytesTotal) * 100)) : 0;

  const offlineWhy = `${t('app_v2.common.offline.needs_connection')} — ${t(upload ? `${T}.buttons.offline_uploads` : `${T}.buttons.offline_downloads`)}`;
  const buttons: preact.JSX.Element[] = [];
  const changeFolder = failedDownload && item.disk && has('changeFolder');
  if (changeFolder) {
    buttons.push(
      <button key="cf" type="button" class="v2-button v2-button--small v2-button--primary" title={t(`${T}.desc.disk`)} onClick={() => act('changeFolder')}>
        {t(`${T}.buttons.change_folder`)}
      </button>,
    );
  }
  if ((p === 'stalled' || (upload && p === 'error') || failedDownload) && has('retry')) {
    buttons.push(
      <button
        key="retry"
        type="button"
        class={`v2-button v2-button--small${changeFolder ? ' v2-button--quiet' : ''}`}
        disabled={offline}
        title={offline ? offlineWhy : undefined}
        onClick={() => act('retry')}
      >
        {t(upload ? `${T}.buttons.retry` : `${T}.buttons.retry_download`)}
      </button>,
    );
  }
  if (upload && p === 'partial') {
    if (has('resend')) {
      buttons.push(
        <button key="resend" type="button" class="v2-button v2-button--small" onClick={() => act('resend')}>
          {t(`${T}.buttons.resend`, { n: item.failedCount })}
        </button>,
      );
    }
    if (has('keep')) {
      buttons.push(
        <button key="keep" type="button" class="v2-button v2-button--small" onClick={() => act('keep')}>
          {t(`${T}.buttons.keep`)}
        </button>,
      );
    }
  }
  if ((item.kind === 'output' || item.kind === 'output-auto') && p !== 'failed' && has('openOutput')) {
    buttons.push(
      <button key="oo" type="button" class="v2-button v2-button--small" title={item.dest ?? undefined} onClick={() => act('openOutput')}>
        {t(`${T}.buttons.open_output`)}
      </button>,
    );
  }
  if (item.kind === 'folder' && has('openFolder')) {
    buttons.push(
      <button key="of" type="button" class="v2-button v2-button--small" title={item.dest ?? undefined} onClick={() => act('openFolder')}>
        {t(`${T}.buttons.open_folder`)}
      </button>,
    );
  }
  if ((p === 'partial' || p === 'error') && has('log')) {
    buttons.push(
      <button key="log" type="button" class="v2-button v2-button--small" title={t(`${T}.buttons.log_title`)} onClick={() => act('log')}>
        {t(`${T}.buttons.log`)}
      </button>,
    );
  }
  if ((moving || p === 'stalled' || p === 'net') && item.kind !== 'output-auto' && has('cancel')) {
    buttons.push(
      <button key="cancel" type="button" class="v2-button v2-button--small v2-button--danger" onClick={() => act('cancel')}>
        {t(`${T}.buttons.cancel`)}
      </button>,
    );
  }

  const footer: preact.JSX.Element[] = [];
  const offlineSpaces = `${t('app_v2.common.offline.needs_connection')} — ${t(`${T}.footer.offline_spaces`)}`;
  if (upload) {
    if (p === 'uploading') {
      footer.push(
        <button key="pause" type="button" class="v2-link" title={t(`${T}.footer.pause_one_title`)} onClick={() => void pauseOne(item, true)}>
          {t(`${T}.footer.pause_one`)}
        </button>,
      );
    }
    if (item.paused && !world.paused) {
      footer.push(
        <button key="resume" type="button" class="v2-link" onClick={() => void pauseOne(item, false)}>
          {t(`${T}.footer.resume`)}
        </button>,
      );
    }
    if (p === 'stalled') footer.push(<span key="h">{t(`${T}.footer.hint_stalled`)}</span>);
    if (p === 'partial') footer.push(<span key="h">{t(`${T}.footer.hint_partial`, { failed: item.failedCount, done: item.filesDone })}</span>);
    if (p === 'syncDeferred') footer.push(<span key="h">{t(`${T}.footer.hint_sync`)}</span>);
    const full = p === 'error' && item.quota;
    footer.push(
      <button
        key="spaces"
        type="button"
        class="v2-link"
        disabled={offline}
        title={offline ? offlineSpaces : undefined}
        onClick={() => router.navigate(full || !item.target ? '/spaces' : `/spaces?path=${encodeURIComponent(item.target)}`)}
      >
        {t(full ? `${T}.footer.free_space` : `${T}.footer.scene_folder`)}
      </button>,
    );
  } else if (item.kind === 'folder') {
    footer.push(<span key="part">{t(`${T}.footer.part_files`)}</span>);
    const folderPath = spaceFolderOf(item.prefix);
    footer.push(
      <button
        key="spaces"
        type="button"
        class="v2-link"
        disabled={offline}
        title={offline ? offlineSpaces : undefined}
        onClick={() => router.navigate(folderPath ? `/spaces?path=${encodeURIComponent(folderPath)}` : '/spaces')}
      >
        {t(`${T}.footer.open_spaces`)}
      </button>,
    );
  } else {
    if (p === 'failed') {
      footer.push(<span key="failed">{t(`${T}.footer.failed`)}</span>);
      if (!item.disk && item.finishedAt) footer.push(<span key="when">{formatTime(item.finishedAt)}</span>);
      if (item.disk) {
        footer.push(
          <button key="disk" type="button" class="v2-link" onClick={() => autoDownloadConfig.reveal()}>
            {t(`${T}.footer.free_disk`)}
          </button>,
        );
      } else if (item.filesDone > 0 && item.job !== null && item.dest) {
        footer.push(
          <button key="oo" type="button" class="v2-link" onClick={() => act('openOutput')}>
            {t(`${T}.buttons.open_output`)}
          </button>,
        );
      }
    }
    if (item.job !== null) {
      const offlineJob = `${t('app_v2.common.offline.needs_connection')} — ${t(`${T}.footer.offline_job`)}`;
      footer.push(
        <button key="job" type="button" class="v2-link" disabled={offline} title={offline ? offlineJob : undefined} onClick={() => router.navigate(`/jobs/${item.job}?tab=output`)}>
          {t(`${T}.footer.open_job`, { id: item.job })}
        </button>,
      );
    }
  }

  return (
    <li class={`v2-transfers__row${focus ? ' v2-transfers__row--focus' : ''}`} data-transfer={item.id} data-phase={p} data-kind={item.kind} data-engine={item.engineId ?? undefined} tabIndex={-1}>
      <div class="v2-transfers__row-main">
        <div class="v2-transfers__row-title">
          <span class="v2-transfers__name">{title}</span>
          <span class={`v2-transfers__status v2-transfers__status--${p}`}>{t(`${T}.status.${p}`)}</span>
        </div>
        <div class="v2-transfers__kind">
          {kindText} · <span class="v2-mono">{place}</span>
        </div>
        {p !== 'complete' && item.bytesTotal ? (
          <div class={`v2-transfers__bar v2-transfers__bar--${barTone}`} role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct} aria-label={title}>
            <div class="v2-transfers__fill" style={{ width: `${pct}%` }} />
          </div>
        ) : null}
        {factLine ? <div class="v2-transfers__facts v2-mono">{factLine}</div> : null}
        {desc ? <p class={`v2-transfers__desc v2-transfers__desc--${desc.tone}`}>{desc.text}</p> : null}
        {upload && p === 'partial' ? (
          <div class="v2-transfers__box">
            <strong>{t(`${T}.keep_box.title`)}</strong>
            <span>{t(`${T}.keep_box.body`)}</span>
          </div>
        ) : null}
      </div>
      {buttons.length > 0 ? <div class="v2-transfers__buttons">{buttons}</div> : null}
      {footer.length > 0 ? <div class="v2-transfers__footer">{footer}</div> : null}
    </li>
  );
}

function SubmissionRowView({ s, focus, wide }: { s: SubmissionItem; focus: boolean; wide: boolean }) {
  const { t } = useI18n();
  const router = useRouter();
  const steps = submissionSteps(s);
  const dcc = s.dcc || 'DCC';
  const current = steps.findIndex((st) => st.status === 'current' || st.status === 'failed' || st.status === 'wait' || st.status === 'stop');
  const lines: string[] = [];
  if (s.state === 'uploading') {
    if (s.display === 'paused') lines.push(t(`${T}.submission.paused`), t(`${T}.desc.paused_switch`));
    else if (s.display === 'stalled') lines.push(t(`${T}.submission.stalled_at`, { bytes: formatBytes(s.bytesCompleted) }), t(`${T}.submission.no_resubmit`, { dcc }), t(`${T}.submission.still_stuck`));
    else if (s.motion === 'recovered') lines.push(t(`${T}.submission.recovered`));
    else lines.push(t(`${T}.submission.can_close`, { dcc }));
  } else if (s.uploadFailed) {
    lines.push(t(`${T}.submission.failed`), t(`${T}.submission.failed_line`, { dcc }));
  } else if (s.state === 'received') {
    lines.push(t(`${T}.submission.getting_ready`));
  }
  const pct = s.totalBytes > 0 ? Math.min(100, Math.round((s.bytesCompleted / s.totalBytes) * 100)) : 0;
  return (
    <li class={`v2-transfers__row${focus ? ' v2-transfers__row--focus' : ''}`} data-transfer={s.id} data-phase={s.display} data-kind="plugin" tabIndex={-1}>
      <div class="v2-transfers__row-main">
        <div class="v2-transfers__row-title">
          <span class="v2-transfers__name">{s.sceneName}</span>
          <span class="v2-transfers__kind">{t(`${T}.submission.plugin`, { dcc })}</span>
        </div>
        {wide ? (
          <ol class="v2-transfers__steps" aria-label={t(`${T}.submission.steps_label`)}>
            {steps.map((st, i) => (
              <li key={i} class={`v2-transfers__step v2-transfers__step--${st.status}`}>
                {t(`${T}.submission.${st.text}`, st.values)}
              </li>
            ))}
          </ol>
        ) : (
          <p class="v2-transfers__steps-narrow">
            {t(`${T}.submission.step_of`, { step: Math.max(current, 0) + 1 })} · {t(`${T}.submission.${steps[Math.max(current, 0)].text}`, steps[Math.max(current, 0)].values)}
          </p>
        )}
        {s.state === 'uploading' && s.totalBytes > 0 ? (
          <>
            <div class={`v2-transfers__bar v2-transfers__bar--${s.display === 'stalled' ? 'warn' : s.display === 'paused' ? 'muted' : 'run'}`} role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct} aria-label={s.sceneName}>
              <div class="v2-transfers__fill" style={{ width: `${pct}%` }} />
            </div>
            <div class="v2-transfers__facts v2-mono">
              {[
                `${formatBytes(s.bytesCompleted)} / ${formatBytes(s.totalBytes)}`,
                s.bytesPerSec > 0 ? t(`${T}.facts.rate`, { rate: formatBytes(s.bytesPerSec) }) : null,
                s.totalFiles > 0 ? t(`${T}.facts.files`, { done: s.filesCompleted, total: s.totalFiles }) : null,
              ]
                .filter(Boolean)
                .join(' · ')}
            </div>
          </>
        ) : null}
        {lines.map((line, i) => (
          <p key={i} class={`v2-transfers__desc${i === 0 && (s.display === 'stalled' || s.uploadFailed) ? ` v2-transfers__desc--${s.uploadFailed ? 'error' : 'warning'}` : ''}`}>
            {line}
          </p>
        ))}
      </div>
      <div class="v2-transfers__footer">
        <button type="button" class="v2-link" onClick={() => router.navigate('/jobs')}>
          {t(`${T}.submission.same_on`, { jobsLabel: t(`${T}.submission.jobs_label`) })}
        </button>
      </div>
    </li>
  );
}

function DoneGroup({ done, open, onToggle, offline }: { done: DoneEntry[]; open: boolean; onToggle: () => void; offline: boolean }) {
  const { t } = useI18n();
  const router = useRouter();
  const now = transfersStore.now;
  if (done.length === 0) return null;
  const when = (ms: number | null) => {
    const w = doneWhen(ms, now);
    if (!w) return t(`${T}.done.no_time`);
    return w.day === 'today' ? t(`${T}.done.today`, { time: w.time }) : w.day === 'yesterday' ? t(`${T}.done.yesterday`, { time: w.time }) : t(`${T}.done.date`, { date: w.day, time: w.time });
  };
  const offlineJob = `${t('app_v2.common.offline.needs_connection')} — ${t(`${T}.footer.offline_job`)}`;
  const jobLink = (id: number) => (
    <button type="button" class="v2-link" disabled={offline} title={offline ? offlineJob : undefined} onClick={() => router.navigate(`/jobs/${id}?tab=output`)}>
      {t(`${T}.footer.open_job`, { id })}
    </button>
  );
  return (
    <section class="v2-transfers__done">
      <h2>
        <button type="button" class="v2-transfers__toggle" aria-expanded={open} onClick={onToggle}>
          {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
          {t(`${T}.done.title`)} {t(`${T}.done.count`, { count: done.length })}
        </button>
      </h2>
      {open ? (
        <ul class="v2-transfers__done-list">
          {done.map((d) => (
            <li key={d.key} class="v2-transfers__done-row" data-done={d.key}>
              {d.dir === 'up' ? <ArrowUp size={14} aria-label="↑" /> : <ArrowDown size={14} aria-label="↓" />}
              <span class="v2-transfers__name">{d.name || t(`${T}.kind.spaces`)}</span>
              {d.kind === 'plugin' ? (
                <>
                  <span>{t(`${T}.submission.plugin`, { dcc: d.dcc ?? '' })}</span>
                  <span>{t(`${T}.done.plugin_line`, { jobId: d.job ?? '' })}</span>
                  {d.job !== null ? jobLink(d.job) : null}
                </>
              ) : d.kind === 'upload' ? (
                <>
                  <span>{t(`${T}.done.upload`)}</span>
                  <span>{t(`${T}.done.uploaded`, { n: d.files ?? 0 })}</span>
                  <span class="v2-mono">{formatBytes(d.bytes ?? 0)}</span>
                  <button
                    type="button"
                    class="v2-link"
                    disabled={offline}
                    title={offline ? `${t('app_v2.common.offline.needs_connection')} — ${t(`${T}.footer.offline_spaces`)}` : undefined}
                    onClick={() => router.navigate(d.target ? `/spaces?path=${encodeURIComponent(d.target)}` : '/spaces')}
                  >
                    {t(`${T}.footer.scene_folder`)}
                  </button>
                </>
              ) : (
                <>
                  <span>
                    {d.kind === 'folder'
                      ? t(`${T}.kind.folder`)
                      : d.kind === 'output-auto'
                        ? t(`${T}.kind.auto`, { job: d.job ?? '' })
                        : t(`${T}.kind.output`, { job: d.job ?? '' })}
                  </span>
                  <span>{t(`${T}.done.downloaded`)}</span>
                  <span>{t(`${T}.done.on_computer`, { files: d.files ?? 0 })}</span>
                  {d.dest ? (
                    <button type="button" class="v2-link" onClick={() => invoke('reveal_in_folder', { path: d.dest }).catch(() => {})}>
                      {t(d.kind === 'folder' ? `${T}.buttons.open_folder` : `${T}.buttons.open_output`)}
                    </button>
                  ) : null}
                  {d.kind !== 'folder' && d.job !== null ? jobLink(d.job) : null}
                </>
              )}
              <span class="v2-transfers__when">{when(d.finishedAt)}</span>
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}

function HowPanel({
  open,
  onToggle,
  mac,
  closeHides,
  headerExplains,
  paused,
}: {
  open: boolean;
  onToggle: () => void;
  mac: boolean;
  closeHides: boolean;
  headerExplains: boolean;
  paused: boolean;
}) {
  const { t } = useI18n();
  const router = useRouter();
  const H = `${T}.how`;
  const showClose = !headerExplains && (mac || closeHides);
  const hints = [...(showClose ? [t(`${H}.hint_close`)] : []), t(`${H}.hint_pause`), t(`${H}.hint_quit`), t(`${H}.hint_network`), t(`${H}.hint_phases`)];
  return (
    <section class="v2-transfers__how">
      <h2>
        <button type="button" class="v2-transfers__toggle" aria-expanded={open} onClick={onToggle}>
          {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
          {t(`${H}.title`)}
        </button>
      </h2>
      <p class="v2-transfers__sub">{hints.join(' · ')}</p>
      {open ? (
        <dl class="v2-transfers__how-list">
          {showClose ? (
            <>
              <dt>
                {t(`${H}.close`)} <span class="v2-transfers__sub">({t(mac ? `${H}.close_where_macos` : `${H}.close_where_other`)})</span>
              </dt>
              <dd>
                <p>{t(mac ? `${H}.close_text_macos` : `${H}.close_text_other`)}</p>
                {!mac ? (
                  <p>
                    {t(`${H}.close_off`)}{' '}
                    <button type="button" class="v2-link" onClick={() => router.navigate('/settings?tab=prefs')}>
                      {t(`${H}.settings`)}
                    </button>
                  </p>
                ) : null}
              </dd>
            </>
          ) : null}
          <dt>{t(`${H}.pause`)}</dt>
          <dd>
            <p>{t(`${H}.pause_text`, { tray: t(`${H}.tray_item`) })}</p>
            {!paused ? <p>{t(`${H}.pause_nothing_lost`)}</p> : null}
            <p>{t(`${H}.pause_one`)}</p>
          </dd>
          <dt>
            {t(`${H}.quit`)}{' '}
            <span class="v2-transfers__sub">
              {mac ? `${t(`${H}.quit_macos`)} · ${t(`${H}.quit_key_macos`)}` : `${t(`${H}.quit_tray`)} › ${t(`${H}.quit_other`)}`}
            </span>
          </dt>
          <dd>{t(`${H}.quit_text`)}</dd>
          <dt>{t(`${H}.net`)}</dt>
          <dd>
            <p>{t(`${H}.net_uploads`, { resend: t(`${H}.resend`) })}</p>
            <p>{t(`${H}.net_downloads`)}</p>
            <p>{t(`${H}.net_plugin`)}</p>
          </dd>
          <dt>{t(`${H}.phases_up`)}</dt>
          <dd>
            <p>{[t(`${H}.phase_scanning`), t(`${H}.phase_preparing`), t(`${H}.phase_uploading`), t(`${H}.phase_uploaded`)].join(' → ')}</p>
            <p>
              {t(`${H}.phases_or`)} {[t(`${H}.phase_sync`), t(`${H}.phase_stalled`), t(`${H}.phase_partial`), t(`${H}.phase_failed`), t(`${H}.phase_cancelled`)].join(' · ')}
            </p>
          </dd>
        </dl>
      ) : null}
    </section>
  );
}

