// The legacy preferences page: the plug-in and start-at-login switches.
import { useEffect, useState } from 'preact/hooks';

import { invoke, isCmdError } from '../ipc';
import { osPlatform } from '../shell/platform';

type Settings = Partial<Record<'autoManagePlugins' | 'sharePluginStatus' | 'closeHides', boolean>>;

function errorText(error: unknown): string {
  if (isCmdError(error)) return `[${error.code}] ${error.message}`;
  return error instanceof Error ? error.message : String(error);
}

function Switch(props: { label: string; help: string; checked: boolean | undefined; busy: boolean; onChange: (v: boolean) => void }) {
  return (
    <label class="legacy-pref">
      <input
        type="checkbox"
        checked={props.checked === true}
        disabled={props.busy || props.checked === undefined}
        onChange={(e) => props.onChange(e.currentTarget.checked)}
      />
      <span>
        <span class="legacy-pref__label">{props.label}</span>
        <span class="legacy-pref__help">{props.help}</span>
      </span>
    </label>
  );
}

export function LegacyPrefs() {
  const [settings, setSettings] = useState<Settings>({});
  const [autostart, setAutostart] = useState<boolean | undefined>(undefined);
  const [autostartKnown, setAutostartKnown] = useState(true);
  const [platform, setPlatform] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const readAutostart = () =>
    invoke<{ enabled?: unknown } | boolean>('autostart_get').then(
      (a) => {
        const enabled = typeof a === 'boolean' ? a : a?.enabled;
        setAutostart(typeof enabled === 'boolean' ? enabled : undefined);
        setAutostartKnown(typeof enabled === 'boolean');
      },
      () => setAutostartKnown(false),
    );

  useEffect(() => {
    invoke<Settings>('app_settings_get').then(setSettings, (e) => setError(errorText(e)));
    void readAutostart();
    void osPlatform().then(setPlatform);
  }, []);

  const change = async (key: keyof Settings, value: boolean) => {
    setBusy(true);
    setError('');
    try {
      setSettings(await invoke<Settings>('app_settings_set', { [key]: value }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const changeAutostart = async (enabled: boolean) => {
    setBusy(true);
    setError('');
    try {
      const answer = await invoke<{ enabled?: unknown } | boolean>('autostart_set', { enabled });
      const now = typeof answer === 'boolean' ? answer : answer?.enabled;
      setAutostart(typeof now === 'boolean' ? now : enabled);
    } catch (e) {
      setError(errorText(e));
      await readAutostart();
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="legacy-prefs" aria-labelledby="legacy-prefs-title">
      <h1 id="legacy-prefs-title">Preferences</h1>
      {error && (
        <p class="legacy-prefs__error" role="alert">
          {error}
        </p>
      )}
      <Switch
        label="Keep the Velmora plugins installed and up to date automatically"
        help="Checks at start, every 6 hours, and after each scan. Off: use Install / Update on the PLUGIN tab."
        checked={settings.autoManagePlugins}
        busy={busy}
        onChange={(v) => void change('autoManagePlugins', v)}
      />
      <Switch
        label="Share plugin status with Velmora support"
        help="Sends which DCC versions are detected and whether the VLX plugin is installed, so support can help faster. No file paths or personal files."
        checked={settings.sharePluginStatus}
        busy={busy}
        onChange={(v) => void change('sharePluginStatus', v)}
      />
      {platform === 'windows' && (
        <Switch
          label="Closing the window keeps Velmora running in the tray (when the tray icon is available)"
          help="Uploads and downloads continue. Right-click the tray icon to exit."
          checked={settings.closeHides}
          busy={busy}
          onChange={(v) => void change('closeHides', v)}
        />
      )}
      <Switch
        label={platform === 'windows' ? 'Start with Windows' : 'Open at login'}
        help={autostartKnown ? 'Starts hidden in the tray so the farm can reach this machine any time.' : 'Could not read the system setting.'}
        checked={autostart}
        busy={busy}
        onChange={(v) => void changeAutostart(v)}
      />
    </section>
  );
}
