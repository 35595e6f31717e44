// Asks before the application quits with transfers in flight. The back end waits 1.5 s for the acknowledgement
// before it asks with its own dialog, so the page acknowledges at once and then asks.
import { useEffect, useRef, useState } from 'preact/hooks';

import { follow, invoke } from '../ipc';
import { useI18n, type I18n } from '../i18n/provider';
import { osPlatform } from '../shell/platform';
import { AlertDialog, DialogLines } from './AlertDialog';

export interface Census {
  plugin?: string[];
  ups?: number;
  downs?: number;
  autos?: number;
}

interface Ask {
  seq: number;
  census: Census;
}

const count = (n: unknown) => (typeof n === 'number' && n > 0 ? Math.floor(n) : 0);

export function quitLines(t: I18n['t'], census: Census, mac: boolean) {
  const plugin = Array.isArray(census.plugin) ? census.plugin.filter((s) => typeof s === 'string') : [];
  const ups = count(census.ups);
  const downs = count(census.downs);
  const autos = count(census.autos);
  let summary = t('app_v2.shell.quit.in_progress', { n: plugin.length + ups + downs });
  if (autos > 0) summary += t('app_v2.shell.quit.including', { autos });
  summary += t('app_v2.shell.quit.if_you_quit');
  const lines: Array<{ label: string; detail: string }> = [];
  if (plugin.length > 0) {
    lines.push({
      label: t('app_v2.shell.quit.resume_label'),
      detail: `${t('app_v2.shell.quit.submissions', { length: plugin.length })} — ${plugin.join(', ')}`,
    });
  }
  const stopping: string[] = [];
  if (ups > 0) stopping.push(t('app_v2.shell.quit.ups', { ups }));
  if (downs - autos > 0) stopping.push(t('app_v2.shell.quit.downs', { downs: downs - autos }));
  if (autos > 0) stopping.push(t('app_v2.shell.quit.autos', { autos }));
  if (stopping.length > 0) lines.push({ label: t('app_v2.shell.quit.stop_label'), detail: stopping.join(' · ') });
  const hint = t(mac ? 'app_v2.shell.quit.hint_macos' : 'app_v2.shell.quit.hint_other');
  return { summary, lines, hint };
}

export function QuitDialog() {
  const { t } = useI18n();
  const [ask, setAsk] = useState<Ask | undefined>(undefined);
  const [mac, setMac] = useState(false);
  const shown = useRef<Ask | undefined>(undefined);
  shown.current = ask;

  useEffect(() => {
    void osPlatform().then((p) => setMac(p === 'macos'));
    return follow<Ask>('lifecycle-quit-ask', ({ payload }) => {
      if (!payload || typeof payload.seq !== 'number') return;
      invoke('lifecycle_quit_ack', { seq: payload.seq }).catch(() => {});
      setAsk({ seq: payload.seq, census: payload.census ?? {} });
    });
  }, []);

  const confirm = () => {
    if (!ask) return;
    const mine = ask;
    invoke('lifecycle_quit_confirm', { seq: mine.seq }).catch(() => {
      if (shown.current === mine) setAsk(undefined);
    });
  };

  const text = ask ? quitLines(t, ask.census, mac) : undefined;
  return (
    <AlertDialog open={text !== undefined} onDismiss={() => setAsk(undefined)} labelledBy="quit-title" describedBy="quit-summary" name="quit">
      {text && (
        <>
          <h2 id="quit-title">{t('app_v2.shell.quit.title')}</h2>
          <p id="quit-summary">{text.summary}</p>
          <DialogLines lines={text.lines} />
          <p class="v2-dialog__hint">{text.hint}</p>
          <div class="v2-dialog__actions">
            <button type="button" class="v2-button v2-button--danger" onClick={confirm}>
              {t('app_v2.shell.quit.confirm')}
            </button>
            <button type="button" class="v2-button v2-button--primary" autoFocus data-autofocus onClick={() => setAsk(undefined)}>
              {t('app_v2.shell.quit.keep')}
            </button>
          </div>
        </>
      )}
    </AlertDialog>
  );
}
