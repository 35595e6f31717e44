// The legacy chrome's "app-update" notice. It checks when the chrome is shown, on every refresh request, when the
// window comes back into view after 15 minutes and on the tray's "Check for updates", which also brings back a
// dismissed notice.
import { useState } from 'preact/hooks';

import { useStore } from '../shell/store';
import { shellUpdater, useUpdateTriggers } from '../shell/updater';
import { dismiss, isDismissed, undismiss } from './dismissals';
import { LegacyUpdates } from './update';
import './plugins.css';

const ID = 'app-update';

export function LegacyUpdateNotice() {
  const [updates] = useState(() => new LegacyUpdates(shellUpdater));
  const notice = useStore(updates, (u) => u.notice());
  const [, setDismissals] = useState(0);

  useUpdateTriggers(
    {
      start: () => updates.mount(),
      recheck: () => void updates.check(),
      checkIfStale: () => void updates.checkIfStale(),
      checkAsked: () => {
        undismiss(localStorage, ID);
        setDismissals((n) => n + 1);
        void updates.check();
      },
    },
    [updates],
  );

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
