// The legacy chrome's "app-update" notice. It checks when the chrome is shown, on every refresh request, when the
// window comes back into view after 15 minutes and on the tray's "Check for updates", which also brings back a
// dismissed notice.
import { useEffect, useState } from 'preact/hooks';

import { listen } from '../ipc';
import { useStore } from '../shell/store';
import { shellUpdater } from '../shell/updater';
import { RefreshEvent } from '../shell/window-events';
import { dismiss, isDismissed, undismiss } from './dismissals';
import { LegacyUpdates } from './update';
import './plugins.css';

const ID = 'app-update';

export function LegacyUpdateNotice() {
  const [updates] = useState(() => new LegacyUpdates(shellUpdater));
  const notice = useStore(updates, (u) => u.notice());
  const [, setDismissals] = useState(0);

  useEffect(() => {
    const unmount = updates.mount();
    const onRefresh = () => void updates.check();
    const onVisible = () => {
      if (document.visibilityState === 'visible') void updates.checkIfStale();
    };
    window.addEventListener(RefreshEvent, onRefresh);
    document.addEventListener('visibilitychange', onVisible);
    let live = true;
    let unlisten: (() => void) | undefined;
    listen('lifecycle-check-updates', () => {
      undismiss(localStorage, ID);
      setDismissals((n) => n + 1);
      void updates.check();
    }).then(
      (off) => (live ? (unlisten = off) : off()),
      () => {},
    );
    return () => {
      live = false;
      unlisten?.();
      window.removeEventListener(RefreshEvent, onRefresh);
      document.removeEventListener('visibilitychange', onVisible);
      unmount();
    };
  }, [updates]);

  if (!notice || (notice.dismissible && isDismissed(localStorage, ID, notice.payloadKey))) return null;
  return (
    <div class="legacy-pnotices">
      <section
        class={`legacy-pnotice${notice.level === 'warn' ? ' legacy-pnotice--warning' : ''}`}
        aria-label="Application update"
        data-notice={ID}
      >
        <p>{notice.text}</p>
        {notice.detail && <p>{notice.detail}</p>}
        {(notice.action || notice.dismissible) && (
          <div class="legacy-pnotice__actions">
            {notice.action && (
              <button
                type="button"
                class={`legacy-button${notice.action === 'Update now' ? ' legacy-button--primary' : ''}`}
                onClick={() => void updates.install()}>
                {notice.action}
              </button>
            )}
            {notice.dismissible && (
              <button
                type="button"
                class="legacy-link"
                onClick={() => {
                  dismiss(localStorage, ID, notice.payloadKey);
                  setDismissals((n) => n + 1);
                }}
              >
                Dismiss
              </button>
            )}
          </div>
        )}
      </section>
    </div>
  );
}
