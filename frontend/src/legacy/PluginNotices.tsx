// The legacy shell's two plug-in notices: the old standalone app left files behind, and plug-ins wait for their
// application to close. Each can be dismissed until its content changes (or the application runs again).
import { useEffect, useRef, useState } from 'preact/hooks';

import { invoke } from '../ipc';
import { PluginsChangedEvent, RefreshEvent } from '../shell/window-events';
import { parseRows, type InstallRow } from '../v2/plugins/model';
import { dismiss, isDismissed } from './dismissals';
import './plugins.css';
import {
  cleanupResultText,
  LEGACY_APP_TEXT,
  legacyAppKey,
  legacyFound,
  markerLabel,
  parseLegacyScan,
  UNINSTALLER_OPENED,
  waitingNotice,
  type LegacyScan,
} from './plugin-texts';

const errorMessage = (e: unknown): string =>
  e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string' ? (e as { message: string }).message : String(e);

export function LegacyPluginNotices() {
  const live = useRef(true);
  const [scan, setScan] = useState<LegacyScan | null>(null);
  const [rows, setRows] = useState<InstallRow[]>([]);
  const [result, setResult] = useState('');
  const [removing, setRemoving] = useState(false);
  const [, setDismissals] = useState(0);

  useEffect(() => {
    live.current = true;
    const readScan = () => invoke<unknown>('dcc_legacy_scan').then((v) => live.current && setScan(parseLegacyScan(v)), () => {});
    const readRows = () => invoke<unknown>('dcc_detect_cached').then((v) => live.current && setRows(parseRows(v)), () => {});
    void readScan();
    void readRows();
    const onRefresh = () => {
      void readScan();
      void readRows();
    };
    window.addEventListener(RefreshEvent, onRefresh);
    window.addEventListener(PluginsChangedEvent, readRows);
    return () => {
      live.current = false;
      window.removeEventListener(RefreshEvent, onRefresh);
      window.removeEventListener(PluginsChangedEvent, readRows);
    };
  }, []);

  const hide = (id: string, key: string) => {
    dismiss(localStorage, id, key);
    setDismissals((n) => n + 1);
  };

  const cleanup = async () => {
    setRemoving(true);
    try {
      const answer = await invoke<{ report?: unknown; results?: unknown }>('dcc_legacy_cleanup');
      if (!live.current) return;
      setResult(cleanupResultText(answer?.results));
      if (answer?.report !== undefined) setScan(parseLegacyScan(answer.report));
    } catch (e) {
      if (live.current) setResult(errorMessage(e));
    } finally {
      if (live.current) setRemoving(false);
    }
  };

  const uninstaller = () =>
    void invoke('dcc_legacy_open_uninstaller').then(
      () => live.current && setResult(UNINSTALLER_OPENED),
      (e) => live.current && setResult(errorMessage(e)),
    );

  const legacyKey = scan ? legacyAppKey(scan) : '';
  const showLegacy = scan !== null && legacyFound(scan) && !isDismissed(localStorage, 'legacy-app', legacyKey);
  const waiting = waitingNotice(rows);
  const showWaiting = waiting !== null && !isDismissed(localStorage, 'plugins-waiting', waiting.key);
  if (!showLegacy && !showWaiting) return null;
  return (
    <div class="legacy-pnotices">
      {showLegacy && scan && (
        <section class="legacy-pnotice legacy-pnotice--warning" aria-label="Previous Velmora App found" data-notice="legacy-app">
          <p>{LEGACY_APP_TEXT}</p>
          {scan.plugin_markers.length > 0 && (
            <ul>
              {scan.plugin_markers.map((m) => (
                <li key={m.path}>
                  {markerLabel(m.kind)}: <code>{m.path}</code>
                </li>
              ))}
            </ul>
          )}
          {result ? <p role="status">{result}</p> : null}
          <div class="legacy-pnotice__actions">
            <button type="button" class="legacy-button" disabled={removing} onClick={() => void cleanup()}>
              {removing ? 'Removing…' : 'Remove old plugin files'}
            </button>
            <button type="button" class="legacy-button" onClick={uninstaller}>
              Uninstall old app…
            </button>
            <button type="button" class="legacy-link" onClick={() => hide('legacy-app', legacyKey)}>
              Dismiss
            </button>
          </div>
        </section>
      )}
      {showWaiting && waiting && (
        <section class="legacy-pnotice" aria-label="Plugins waiting for a restart" data-notice="plugins-waiting">
          <p>{waiting.text}</p>
          <div class="legacy-pnotice__actions">
            <button type="button" class="legacy-link" onClick={() => hide('plugins-waiting', waiting.key)}>
              Dismiss
            </button>
          </div>
        </section>
      )}
    </div>
  );
}
