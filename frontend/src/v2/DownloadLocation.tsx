// The download location strip of the jobs screen and the settings screen: the folder, opening it, choosing another
// one and the auto-download switch, all through the one auto-download configuration store.
import { useEffect } from 'preact/hooks';

import { useI18n } from '../i18n/provider';
import { autoDownloadConfig } from '../shell/downloads';
import { useStore } from '../shell/store';
import { folderParts } from './location';

/** A folder path in a monospace face whose start gives way to an ellipsis and whose end stays whole; "—" for none. */
export function FolderPath({ path }: { path: string | null | undefined }) {
  if (!path) return <span class="v2-mono v2-path">—</span>;
  const { head, tail } = folderParts(path);
  return (
    <span class="v2-mono v2-path" title={path}>
      {head ? <span class="v2-path__head">{head}</span> : null}
      <span class="v2-path__tail">{tail}</span>
    </span>
  );
}

export function DownloadLocation({ class: layout, id = 'v2-location' }: { class?: string; id?: string }) {
  const { t } = useI18n();
  const config = useStore(autoDownloadConfig, (s) => s.get());
  useEffect(() => autoDownloadConfig.ensure(), []);
  return (
    <div class={`v2-location${layout ? ` ${layout}` : ''}`}>
      <span class="v2-location__folder">
        <span>{t('app_v2.jobs.location.label')}</span> <FolderPath path={config?.destFolder} />
      </span>
      <button type="button" class="v2-button v2-button--small" disabled={!config?.destFolder} onClick={() => autoDownloadConfig.reveal()}>
        {t('app_v2.jobs.location.open')}
      </button>
      <button type="button" class="v2-button v2-button--small" onClick={() => void autoDownloadConfig.change(t('app_v2.jobs.location.picker_title')).catch(() => {})}>
        {t('app_v2.jobs.location.change')}
      </button>
      <label class="v2-check v2-location__switch">
        {/* Until the configuration is read the folder is unknown, and a change would store none. */}
        <input
          type="checkbox"
          role="switch"
          checked={!!config?.enabled}
          disabled={!config}
          aria-describedby={`${id}-auto-help`}
          onChange={(e) => void autoDownloadConfig.setEnabled((e.target as HTMLInputElement).checked).catch(() => {})}
        />
        {t('app_v2.jobs.location.auto')}
      </label>
      <span class="v2-job__sub" id={`${id}-auto-help`}>
        {t('app_v2.jobs.location.auto_help')}
      </span>
    </div>
  );
}
