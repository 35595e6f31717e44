// The notice "os-notify-ask": the preferences are read at mount, on every focus of the window and whenever a
// "vlx:notify-prefs" event carries new ones; the offer shows while they say not asked and a plug-in submission
// arrived on this page in the state "received".
import { useEffect, useState } from 'preact/hooks';

import { invoke } from '../../ipc';
import { useI18n } from '../../i18n/provider';
import { useRouter } from '../../shell/router';
import { submissionStore } from '../../shell/submissions';
import { NotifyPrefsEvent, raise } from '../../shell/window-events';
import type { Notice } from './notices';
import { enabledAfter, NOTIFY_SETTINGS_PATH, readNotifyPrefs, shouldOffer, type NotifyPrefs } from './notify-offer';

function receivedOnThisPage(): boolean {
  for (const [id, row] of submissionStore.rows) {
    if (row.state === 'received' && submissionStore.arrived.has(id)) return true;
  }
  return false;
}

export function useNotifyOffer(): Notice | null {
  const { t } = useI18n();
  const router = useRouter();
  const [prefs, setPrefs] = useState<NotifyPrefs | null>(null);
  const [received, setReceived] = useState(receivedOnThisPage);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    const read = () =>
      invoke<unknown>('notify_prefs_get').then(
        (answer) => setPrefs(readNotifyPrefs(answer)),
        () => {},
      );
    const onPrefs = (event: Event) => {
      const next = readNotifyPrefs((event as CustomEvent).detail);
      if (next) setPrefs(next);
    };
    void read();
    window.addEventListener('focus', read);
    window.addEventListener(NotifyPrefsEvent, onPrefs);
    const off = submissionStore.subscribe(() => {
      if (receivedOnThisPage()) setReceived(true);
    });
    return () => {
      window.removeEventListener('focus', read);
      window.removeEventListener(NotifyPrefsEvent, onPrefs);
      off();
    };
  }, []);

  if (!shouldOffer(prefs, received)) return null;

  const answer = async (turnOn: boolean) => {
    setBusy(true);
    try {
      const args: Record<string, unknown> = { asked: true, enabled: null, kinds: null };
      if (turnOn) args.enabled = enabledAfter(await invoke<unknown>('notify_permission_request'));
      const next = readNotifyPrefs(await invoke<unknown>('notify_prefs_set', args));
      if (next) {
        setPrefs(next);
        if (turnOn) raise(NotifyPrefsEvent, next);
      }
    } catch {
      // The buttons come back; the offer stays.
    } finally {
      setBusy(false);
    }
  };

  return {
    id: 'os-notify-ask',
    level: 'info',
    text: t('app_v2.shell.notify_ask.text'),
    actions: [
      { label: t('app_v2.shell.notify_ask.turn_on'), disabled: busy, onClick: () => void answer(true) },
      { label: t('app_v2.shell.notify_ask.later'), disabled: busy, onClick: () => void answer(false) },
      { label: t('app_v2.shell.notify_ask.settings'), onClick: () => router.navigate(NOTIFY_SETTINGS_PATH) },
    ],
  };
}
