// The v2 chrome's side of the update store: it keeps the store started while the chrome is shown and feeds it the
// refresh requests, the window coming back into view and the tray's "Check for updates"; it draws the "app-update"
// notice and the "Update now?" dialog from the store's snapshot.
import type { ComponentChildren } from 'preact';
import { Clock, TriangleAlert } from 'lucide-preact';

import { useI18n } from '../../i18n/provider';
import { useUpdateTriggers } from '../../shell/updater';
import { AlertDialog, DialogLines } from '../AlertDialog';
import type { Notice } from '../chrome/notices';
import { censusCount, censusText, noticePhase, updateStore, useUpdateSnapshot, type UpdateStore } from './store';

/** Holds one start of `store` while mounted, and checks on refresh, on becoming visible and on the tray's ask. */
export function useUpdateWiring(store: UpdateStore = updateStore): void {
  useUpdateTriggers(
    {
      start: () => store.start(),
      recheck: () => void store.recheck(),
      checkIfStale: () => void store.checkIfStale(),
      checkAsked: () => {
        store.undismiss();
        void store.recheck();
      },
    },
    [store],
  );
}

const mono = (text: string) => <span class="v2-mono">{text}</span>;

/** The notice "app-update" for the chrome's rail, or null. */
export function useUpdateNotice(offline: boolean): Notice | null {
  const { t, rich } = useI18n();
  const snap = useUpdateSnapshot();
  const shown = noticePhase(snap);
  if (!shown || snap.version === null) return null;
  const version = snap.version;
  const S = 'app_v2.shell.update';
  const offlineTitle = offline ? `${t('app_v2.common.offline.needs_connection')} — ${t('app_v2.common.offline.update')}` : undefined;
  const later = { label: t(`${S}.later`), variant: 'quiet' as const, onClick: () => updateStore.dismiss() };

  if (shown === 'available') {
    const stops = censusText(snap.census, t);
    return {
      id: 'app-update',
      level: 'info',
      text: rich(`${S}.available`, { version: mono(version) }),
      detail: stops ? t(`${S}.stops`, { stops }) : undefined,
      status: snap.waiting ? { label: t(`${S}.when_done`), icon: <Clock size={14} aria-hidden="true" /> } : undefined,
      actions: snap.waiting
        ? undefined
        : [
            {
              label: t(`${S}.update_now`),
              variant: 'primary',
              inert: offlineTitle,
              opensDialog: censusCount(snap.census) > 0,
              onClick: () => void updateStore.requestInstall(),
            },
            later,
          ],
    };
  }
  if (shown === 'installing') {
    return {
      id: 'app-update',
      level: 'info',
      text: rich(`${S}.downloading`, { version: mono(version), pct: mono(String(snap.pct)) }),
    };
  }
  if (shown === 'done') {
    return { id: 'app-update', level: 'info', text: t(`${S}.done`, { v: version }), actions: [later] };
  }
  return {
    id: 'app-update',
    level: 'warn',
    text: rich(`${S}.failed`, { version: mono(version) }),
    actions: [{ label: t(`${S}.retry`), inert: offlineTitle, onClick: () => void updateStore.install() }, later],
  };
}

/** "Update now?": asked when transfers are running as the user chose "Update now". */
export function UpdateDialog() {
  const { t } = useI18n();
  const snap = useUpdateSnapshot();
  const S = 'app_v2.shell.update';
  const census = snap.census;
  const lines: Array<{ label: string; detail: ComponentChildren }> = [];
  if (census && census.plugin.length > 0) {
    lines.push({
      label: t(`${S}.resume_label`),
      detail: (
        <>
          {t(`${S}.submissions`, { length: census.plugin.length })} — {mono(census.plugin.join(', '))}
        </>
      ),
    });
  }
  const stops = censusText(census, t);
  if (stops) lines.push({ label: t(`${S}.stop_label`), detail: stops });
  const open = snap.asking && snap.version !== null;

  return (
    <AlertDialog open={open} onDismiss={() => updateStore.closeAsk()} labelledBy="update-title" describedBy="update-summary" closeOnOutside name="update">
      <h2 id="update-title" class="v2-dialog__title">
        <TriangleAlert size={18} aria-hidden="true" class="v2-dialog__warn" />
        {t(`${S}.ask_title`)}
      </h2>
      <p id="update-summary">{t(`${S}.ask_text`, { notice: t(`${S}.available`, { version: snap.version ?? '' }) })}</p>
      <DialogLines lines={lines} />
      <div class="v2-dialog__actions">
        <button type="button" class="v2-button" onClick={() => void updateStore.install()}>
          {t(`${S}.update_now`)}
        </button>
        <button type="button" class="v2-button v2-button--primary" autoFocus data-autofocus onClick={() => void updateStore.installWhenDone()}>
          {t(`${S}.when_done`)}
        </button>
      </div>
    </AlertDialog>
  );
}
