// The transfer pieces of the v2 chrome, all read from the transfers store: the status bar's summary with its
// background-tasks panel, the side bar's badge on Transfers, and the rail notices (all paused, download folder
// unusable).
import { useEffect, useRef, useState } from 'preact/hooks';

import { useI18n } from '../../i18n/provider';
import { formatBytes } from '../../shell/format';
import { useRouter } from '../../shell/router';
import { useStore } from '../../shell/store';
import { backgroundTasksOf, chipsOf, transfersBadge, type World } from '../../transfers/model';
import { changeDownloadFolder, pauseAll } from '../../transfers/ops';
import { transfersStore } from '../../transfers/store';
import type { Notice } from './notices';
import '../transfers/transfers.css';

const T = 'app_v2.transfers';

export function useTransfersWorld(): World {
  return useStore(transfersStore, (s) => s.world());
}

export function TransfersBadge({ world, rail }: { world: World; rail: boolean }) {
  const { t } = useI18n();
  const badge = transfersBadge(world);
  if (!badge) return null;
  const label = t(badge.tone === 'warning' ? `${T}.chrome.badge_needs` : `${T}.chrome.badge_moving`, { count: badge.count });
  if (rail) return <span class={`v2-nav__dot v2-nav__dot--${badge.tone}`} role="img" aria-label={label} title={label} data-badge="transfers" />;
  return (
    <span class={`v2-nav__badge v2-nav__badge--${badge.tone}`} aria-label={label} title={label} data-badge="transfers">
      {badge.count}
    </span>
  );
}

/** The rail notices of the transfers: every transfer paused, and a download folder found unusable. */
export function useTransferNotices(): Notice[] {
  const { t } = useI18n();
  const router = useRouter();
  const paused = useStore(transfersStore, (s) => s.paused);
  const dest = useStore(transfersStore, (s) => s.destProblem());
  const notices: Notice[] = [];
  if (paused) {
    notices.push({
      id: 'transfers-paused',
      level: 'info',
      text: t(`${T}.chrome.paused_notice`),
      detail: t(`${T}.chrome.paused_detail`),
      actions: [{ label: t(`${T}.resume_all`), onClick: () => void pauseAll(false) }],
    });
  }
  if (dest) {
    notices.push({
      id: 'download-dest-unavailable',
      level: 'warn',
      text: t(dest.code === 'downloads.disk-full' ? `${T}.chrome.dest_full` : `${T}.chrome.dest_invalid`),
      detail: dest.dest ? t(`${T}.chrome.dest_detail`, { dest: dest.dest }) : undefined,
      actions: [
        { label: t(`${T}.buttons.change_folder`), onClick: () => void changeDownloadFolder(t(`${T}.chrome.change_folder_title`)) },
        { label: t(`${T}.title`), onClick: () => router.navigate('/transfers') },
      ],
    });
  }
  return notices;
}

/** The status bar's transfers summary; it opens the background-tasks panel. */
export function TransfersSummary({ world }: { world: World }) {
  const { t } = useI18n();
  const router = useRouter();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const chips = chipsOf(world);
  const tasks = backgroundTasksOf(world);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  const warn = chips.some((c) => c.tone === 'warning' || c.tone === 'error');
  const text = chips.length > 0 ? chips.map((c) => t(`${T}.chips.${c.id}`, { length: c.length })).join(' · ') : t(`${T}.chrome.summary_idle`);
  return (
    <div class="v2-status__transfers" ref={root}>
      <button
        type="button"
        class={`v2-status__summary${warn ? ' v2-status__summary--warning' : ''}`}
        aria-expanded={open}
        aria-label={t('app_v2.common.label', { label: t(`${T}.chrome.summary_label`), value: text })}
        data-transfers-summary=""
        onClick={() => setOpen(!open)}
      >
        {text}
      </button>
      {open ? (
        <div class="v2-tasks" role="dialog" aria-label={t(`${T}.chrome.tasks`)}>
          <div class="v2-tasks__head">
            <span>
              {t(`${T}.chrome.tasks`)}
              {tasks.active > 0 ? ` · ${t(`${T}.chrome.tasks_active`, { n: tasks.active })}` : ''}
              {tasks.needs > 0 ? ` · ${t(`${T}.chrome.tasks_needs`, { n: tasks.needs })}` : ''}
              {tasks.paused ? ` · ${t(`${T}.chrome.tasks_paused`)}` : ''}
            </span>
            {tasks.paused || world.up.length + world.down.length > 0 ? (
              <button type="button" class="v2-button v2-button--small" title={t(`${T}.switch_title`)} onClick={() => void pauseAll(!tasks.paused)}>
                {t(tasks.paused ? `${T}.resume_all` : `${T}.pause_all`)}
              </button>
            ) : null}
          </div>
          {tasks.items.length === 0 ? (
            <p>{t(`${T}.chrome.tasks_empty`)}</p>
          ) : (
            <ul>
              {tasks.items.map((i) => (
                <li key={i.id}>
                  <span class="v2-transfers__name">{i.name || t(`${T}.kind.spaces`)}</span>
                  <span>
                    {t(`${T}.status.${i.display}`)}
                    {i.bytesTotal > 0 ? ` · ${formatBytes(i.bytesDone)} / ${formatBytes(i.bytesTotal)}` : ''}
                  </span>
                </li>
              ))}
            </ul>
          )}
          <button
            type="button"
            class="v2-link"
            onClick={() => {
              setOpen(false);
              router.navigate('/transfers');
            }}
          >
            {t(`${T}.chrome.tasks_open`)}
          </button>
        </div>
      ) : null}
    </div>
  );
}
