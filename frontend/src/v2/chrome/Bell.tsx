// The bell in the status bar: the account's items from `bell_list`, loaded at mount and on every "bell-changed";
// opening the panel marks the shown unread items read, closing it loads the list again.
import { useEffect, useState } from 'preact/hooks';
import { Bell as BellIcon, CircleX, ExternalLink } from 'lucide-preact';

import { follow, invoke } from '../../ipc';
import { useI18n } from '../../i18n/provider';
import { useOutside } from '../../shell/outside';
import { useRouter } from '../../shell/router';
import { badgeText, isToday, itemValues, jobPath, readBellItems, reasonCode, shownItems, unreadIds, type BellItem } from './bell';

function useBellItems(): [BellItem[], () => void] {
  const [items, setItems] = useState<BellItem[]>([]);
  const load = () => {
    // A failed load keeps the list shown.
    invoke<unknown>('bell_list', { limit: null }).then(
      (answer) => setItems(readBellItems(answer)),
      () => {},
    );
  };
  useEffect(() => {
    load();
    return follow('bell-changed', () => load());
  }, []);
  return [items, load];
}

function BellEntry({ item, offline, onOpenJob }: { item: BellItem; offline: boolean; onOpenJob: (path: string) => void }) {
  const { t, has, formatTime, formatDate } = useI18n();
  const code = reasonCode(item);
  const summaryKey = code ? `app_v2.jobs.failure.${code}` : null;
  const path = jobPath(item);
  const at = item.at * 1000;
  const when = isToday(item.at, Date.now()) ? formatTime(at) : formatDate(at, { day: 'numeric', month: 'short' });
  return (
    <li class={`v2-bell__item${item.read ? '' : ' v2-bell__item--unread'}`} data-bell-item={item.id}>
      {item.kind === 'job_failed' ? <CircleX size={16} class="v2-bell__icon v2-bell__icon--failed" aria-hidden="true" /> : <BellIcon size={16} class="v2-bell__icon" aria-hidden="true" />}
      <div class="v2-bell__body">
        <p class="v2-bell__text">{t(item.textKey, itemValues(item))}</p>
        {item.scene && <p class="v2-bell__scene v2-mono">{item.scene}</p>}
        {summaryKey && has(summaryKey) && <p class="v2-bell__reason">{t(summaryKey)}</p>}
        <div class="v2-bell__meta">
          <time dateTime={new Date(at).toISOString()}>{when}</time>
          {path && (
            <a
              href={path}
              class={`v2-bell__open${offline ? ' v2-bell__open--disabled' : ''}`}
              aria-disabled={offline ? 'true' : undefined}
              title={offline ? t('app_v2.shell.bell.needs_connection') : undefined}
              onClick={(e) => {
                e.preventDefault();
                if (!offline) onOpenJob(path);
              }}
            >
              {t('app_v2.shell.bell.open_job')}
              <ExternalLink size={12} aria-hidden="true" />
            </a>
          )}
        </div>
      </div>
    </li>
  );
}

export function Bell({ offline }: { offline: boolean }) {
  const { t, has } = useI18n();
  const router = useRouter();
  const [items, load] = useBellItems();
  const [open, setOpen] = useState(false);
  const shown = shownItems(items, has);
  const unread = unreadIds(shown);
  const badge = badgeText(unread.length);

  const close = () => {
    setOpen(false);
    load();
  };
  const ref = useOutside(open, close);

  const toggle = () => {
    if (open) {
      close();
      return;
    }
    if (shown.length === 0) return;
    setOpen(true);
    if (unread.length > 0) void invoke('bell_mark_read', { ids: unread }).catch(() => {});
  };

  const label = t('app_v2.shell.bell.label') + (unread.length > 0 ? t('app_v2.shell.bell.unread', { unread: unread.length }) : '');
  return (
    <div class="v2-bell" ref={ref}>
      <button type="button" class="v2-bell__button" aria-label={label} title={label} aria-expanded={open} aria-haspopup="dialog" onClick={toggle}>
        <BellIcon size={13} aria-hidden="true" />
        {badge && <span class="v2-bell__badge" aria-hidden="true">{badge}</span>}
      </button>
      {open && (
        <div class="v2-bell__panel" role="dialog" aria-label={t('app_v2.shell.bell.panel_title')}>
          <h2 class="v2-bell__title">{t('app_v2.shell.bell.panel_title')}</h2>
          <ul class="v2-bell__list">
            {shown.map((item) => (
              <BellEntry
                key={item.id}
                item={item}
                offline={offline}
                onOpenJob={(path) => {
                  close();
                  router.navigate(path);
                }}
              />
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
