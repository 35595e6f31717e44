// The legacy PLUGIN tab: the detected 3D applications grouped by application, one button and a "···" menu per
// version, confirmations inline in the row, and the footer's scan and add-a-folder controls. It reads the same rows
// and calls the same commands as the current Plugins screen.
import { useEffect, useRef, useState } from 'preact/hooks';

import { englishCatalogue } from '../i18n/load';
import { makeI18n } from '../i18n/provider';
import { invoke } from '../ipc';
import { useNet } from '../shell/connectivity';
import { openExternal, WebPage } from '../shell/external';
import { useMenu } from '../shell/menu';
import { osPlatform } from '../shell/platform';
import { useRouter } from '../shell/router';
import { PluginsChangedEvent, PluginsRunStartEvent, RefreshEvent } from '../shell/window-events';
import {
  DCC_NAMES,
  DCC_ORDER,
  farmNote,
  isInstalled,
  parseFarmSupport,
  parseRow,
  parseRows,
  platformOf,
  rowKey,
  rowName,
  scanHoldLeft,
  scanTimeOf,
  updateAllCandidates,
  UPDATE_ALL,
  withAdded,
  type DccToken,
  type FarmSupport,
  type InstallRow,
  type Platform,
} from '../v2/plugins/model';
import {
  addCardDccs,
  installAnswerText,
  installErrorText,
  lastScannedText,
  legacyButton,
  legacySummary,
  repairAnswerText,
  uninstallText,
  unsupportedLine,
} from './plugin-texts';
import './plugins.css';

// The uninstall question in the words of the current screen's dialog.
const en = makeI18n('en-US', englishCatalogue);
function uninstallQuestion(row: InstallRow): string {
  const P = 'app_v2.plugins.uninstall';
  const app = DCC_NAMES[row.dcc];
  const why =
    row.state === 'unsupported'
      ? en.t(`${P}.unsupported`, { app })
      : en.t(`${P}.managed`, { app, which: en.t(row.sharedInstall ? `${P}.which_shared` : `${P}.which_one`) });
  return [en.t(`${P}.title`, { app, ver: row.version }), row.sharedInstall ? en.t(`${P}.shared`, { app }).trim() : '', why, en.t(`${P}.jobs`)]
    .filter((x) => x !== '')
    .join(' ');
}

const NEEDS_CONNECTION = 'Needs a connection';

// `opener` is the control that led to the question: focus goes back there once it is answered.
type Confirm = { key: string; kind: 'install' | 'uninstall' | 'anyway'; reinstall?: boolean; opener: HTMLElement | null } | null;

const focused = (): HTMLElement | null => (document.activeElement instanceof HTMLElement ? document.activeElement : null);

const isExpired = (e: unknown): boolean => !!e && typeof e === 'object' && (e as { code?: unknown }).code === 'auth.expired';
const isNeedsConfirm = (e: unknown): boolean => !!e && typeof e === 'object' && (e as { code?: unknown }).code === 'dcc.needs-confirm';

function RowMenu({ row, offline, onPick }: { row: InstallRow; offline: boolean; onPick: (id: 'repair' | 'uninstall' | 'open' | 'manage' | 'notes') => void }) {
  const menu = useMenu();
  useEffect(() => {
    if (!menu.open) return;
    const shut = () => menu.close(false);
    window.addEventListener('scroll', shut, true);
    window.addEventListener('resize', shut);
    return () => {
      window.removeEventListener('scroll', shut, true);
      window.removeEventListener('resize', shut);
    };
  }, [menu.open]);
  const unsupported = row.state === 'unsupported';
  const item = (id: Parameters<typeof onPick>[0], label: string, disabled: boolean) => (
    <button
      type="button"
      {...menu.itemProps}
      class="legacy-menu__item"
      disabled={disabled}
      onClick={() => {
        menu.close(true);
        onPick(id);
      }}
    >
      {label}
    </button>
  );
  return (
    <div class="legacy-plugins__more" {...menu.rootProps}>
      <button type="button" class="legacy-icon-button" aria-label={`More for ${rowName(row)}`} {...menu.triggerProps}>
        ···
      </button>
      {menu.open && (
        <div class="legacy-menu" {...menu.menuProps}>
          {item('repair', 'Repair', !row.installable || unsupported || offline)}
          {item('uninstall', 'Uninstall', !row.installable || !isInstalled(row))}
          {item('open', 'Open folder', !row.installable)}
          {item('manage', row.managed ? "Don't manage this version" : 'Manage this version', unsupported)}
          {item('notes', 'Release notes', false)}
        </div>
      )}
    </div>
  );
}

export function LegacyPlugins() {
  const router = useRouter();
  const net = useNet();
  const offline = net.offline;
  const live = useRef(true);
  const scanRunning = useRef(false);
  const [rows, setRows] = useState<InstallRow[]>([]);
  const [loading, setLoading] = useState(true);
  const [support, setSupport] = useState<FarmSupport[]>([]);
  const [platform, setPlatform] = useState<Platform>('windows');
  const [autoUpdate, setAutoUpdate] = useState(true);
  const [scanning, setScanning] = useState(false);
  const [checking, setChecking] = useState(false);
  const [scanAt, setScanAt] = useState<number | null>(null);
  const [now, setNow] = useState(Date.now());
  const [busy, setBusy] = useState<string | null>(null);
  const [notes, setNotes] = useState<Record<string, string>>({});
  const [pageNote, setPageNote] = useState('');
  const [confirm, setConfirm] = useState<Confirm>(null);
  const [showUnsupported, setShowUnsupported] = useState(false);
  const [adding, setAdding] = useState(false);
  const [addDcc, setAddDcc] = useState<DccToken>('maya');
  const [addPath, setAddPath] = useState('');

  const setNote = (key: string, text: string) => setNotes((n) => ({ ...n, [key]: text }));
  // Closes the open question; the row's question puts focus back where it was asked from.
  const endConfirm = (key: string) => {
    const back = confirm?.key === key ? confirm.opener : null;
    setConfirm(null);
    if (back?.isConnected) back.focus();
  };
  const expired = () => router.navigate('/login?reason=expired', { replace: true });

  const readCached = () =>
    invoke<unknown>('dcc_detect_cached').then(
      (v) => {
        if (!live.current) return;
        const list = parseRows(v);
        setRows(list);
        setScanAt(scanTimeOf(list));
        setLoading(false);
      },
      () => live.current && setLoading(false),
    );

  useEffect(() => {
    live.current = true;
    invoke<unknown>('auth_current_user').then(
      (u) => live.current && !u && router.navigate('/login', { replace: true }),
      () => {},
    );
    void readCached();
    invoke<unknown>('dcc_farm_support').then((v) => live.current && setSupport(parseFarmSupport(v)), () => {});
    void osPlatform().then((p) => live.current && setPlatform(platformOf(p)));
    invoke<{ autoManagePlugins?: unknown }>('app_settings_get').then(
      (s) => live.current && typeof s?.autoManagePlugins === 'boolean' && setAutoUpdate(s.autoManagePlugins),
      () => {},
    );
    invoke<unknown>('dcc_auto_manage_running').then((on) => live.current && on === true && setChecking(true), () => {});
    const tick = setInterval(() => {
      setNow(Date.now());
      invoke<unknown>('dcc_auto_manage_running').then((on) => live.current && on === false && setChecking(false), () => {});
    }, 30_000);
    const onStart = () => setChecking(true);
    const onChanged = () => {
      setChecking(false);
      setNotes({});
      void readCached();
    };
    // The shell's refresh (F5, Ctrl+R) scans, except the one a finished upload sends.
    const onRefresh = (e: Event) => {
      if ((e as CustomEvent<{ source?: unknown } | undefined>).detail?.source === 'upload') return;
      void scanRef.current();
    };
    window.addEventListener(PluginsRunStartEvent, onStart);
    window.addEventListener(PluginsChangedEvent, onChanged);
    window.addEventListener(RefreshEvent, onRefresh);
    return () => {
      live.current = false;
      clearInterval(tick);
      window.removeEventListener(PluginsRunStartEvent, onStart);
      window.removeEventListener(PluginsChangedEvent, onChanged);
      window.removeEventListener(RefreshEvent, onRefresh);
    };
  }, []);

  const scan = async () => {
    if (scanRunning.current) return;
    scanRunning.current = true;
    const started = Date.now();
    setScanning(true);
    setNotes({});
    setPageNote('');
    try {
      try {
        const list = parseRows(await invoke<unknown>('dcc_detect'));
        if (!live.current) return;
        setRows(list);
        setScanAt(Date.now());
      } catch (e) {
        if (isExpired(e)) return expired();
        if (live.current) setPageNote('Scan failed.');
      }
      const left = scanHoldLeft(started, Date.now());
      if (left > 0) await new Promise((r) => setTimeout(r, left));
      if (live.current) setScanning(false);
    } finally {
      scanRunning.current = false;
    }
  };
  const scanRef = useRef(scan);
  scanRef.current = scan;

  // Runs one row action; the answer's note, or the failure's, goes in the row's band.
  const act = async (row: InstallRow, run: () => Promise<string>, failed: (e: unknown) => string | null) => {
    const key = rowKey(row);
    setBusy(key);
    endConfirm(key);
    setNote(key, '');
    try {
      const note = await run();
      if (!live.current) return;
      setNote(key, note);
      await readCached();
    } catch (e) {
      if (isExpired(e)) return expired();
      const text = failed(e);
      if (live.current && text !== null) setNote(key, text);
    } finally {
      if (live.current) setBusy(null);
    }
  };

  const install = (row: InstallRow, confirmed: boolean, reinstall = false, opener: HTMLElement | null = null) =>
    void act(
      row,
      async () => installAnswerText(await invoke('dcc_install_plugin', { dcc: row.dcc, version: row.version, confirm: confirmed }), row),
      (e) => {
        if (isNeedsConfirm(e)) {
          setConfirm({ key: rowKey(row), kind: reinstall || row.state === 'unsupported' ? 'anyway' : 'install', reinstall, opener });
          return null;
        }
        return installErrorText(e);
      },
    );

  const primary = (row: InstallRow, opener: HTMLElement) => {
    const b = legacyButton(row);
    if (!b) return;
    if (b.verb === 'finish') return void scan();
    if (b.verb === 'repair')
      return void act(row, async () => repairAnswerText(await invoke('dcc_repair_plugin', { dcc: row.dcc, version: row.version })), () => 'Repair failed.');
    install(row, false, false, opener);
  };

  const pick = (row: InstallRow, id: 'repair' | 'uninstall' | 'open' | 'manage' | 'notes') => {
    if (id === 'repair')
      return void act(row, async () => repairAnswerText(await invoke('dcc_repair_plugin', { dcc: row.dcc, version: row.version })), () => 'Repair failed.');
    // The menu has put focus back on its button by now.
    if (id === 'uninstall') return setConfirm({ key: rowKey(row), kind: 'uninstall', opener: focused() });
    if (id === 'open')
      return void invoke('dcc_open_plugin_folder', { dcc: row.dcc, version: row.version }).catch(() => live.current && setNote(rowKey(row), 'Could not open the folder.'));
    if (id === 'manage')
      return void act(
        row,
        async () => {
          await invoke('dcc_set_managed', { dcc: row.dcc, version: row.version, installPath: row.installPath, managed: !row.managed });
          return '';
        },
        () => 'Could not change that.',
      );
    openExternal(WebPage.howItWorks);
  };

  const uninstall = (row: InstallRow) =>
    void act(
      row,
      async () => uninstallText(await invoke('dcc_uninstall_plugin', { dcc: row.dcc, version: row.version }), row.sharedInstall),
      () => 'Uninstall failed.',
    );

  const candidates = updateAllCandidates(rows).flatMap((i) => i.rows);
  const updateAll = async () => {
    setBusy(UPDATE_ALL);
    setPageNote('');
    try {
      const reports = await invoke<unknown>('dcc_auto_manage_run', { scope: 'update_all' });
      if (!live.current) return;
      if (Array.isArray(reports) && reports.length === 0) setPageNote('A plugin check is already running — Update all will run right after it and this tab will refresh.');
      await readCached();
    } catch (e) {
      if (isExpired(e)) return expired();
      if (live.current) setPageNote('Update all failed.');
    } finally {
      if (live.current) setBusy(null);
    }
  };

  const toggleAuto = async (next: boolean) => {
    setAutoUpdate(next);
    try {
      const answer = await invoke<{ autoManagePlugins?: unknown }>('app_settings_set', { autoManagePlugins: next });
      if (live.current && typeof answer?.autoManagePlugins === 'boolean') setAutoUpdate(answer.autoManagePlugins);
    } catch {
      if (live.current) setAutoUpdate(!next);
    }
  };

  const addFolder = async () => {
    const path = addPath.trim();
    if (path === '') return;
    setBusy('__add__');
    setPageNote('');
    try {
      const row = parseRow(await invoke<unknown>('dcc_browse_for_dcc', { dcc: addDcc, path }));
      if (!live.current) return;
      if (row) setRows((list) => withAdded(list, row));
      setAdding(false);
      setAddPath('');
    } catch (e) {
      if (isExpired(e)) return expired();
      if (live.current) setPageNote('Could not add that install.');
    } finally {
      if (live.current) setBusy(null);
    }
  };

  const working = busy !== null || scanning || checking;
  const supported = rows.filter((r) => r.state !== 'unsupported');
  const unsupported = rows.filter((r) => r.state === 'unsupported');
  const accepts = [...new Set(unsupported.map((r) => r.dcc))].map((d) => {
    const s = support.find((x) => x.dcc === d);
    return s ? `${DCC_NAMES[d]} ${s.accepts}` : '';
  }).filter((x) => x !== '');

  // Under a row: its inline confirmation while one is open, then its last note.
  const rowFoot = (row: InstallRow) => {
    const note = notes[rowKey(row)];
    return (
      <>
        {confirmRow(row)}
        {note ? (
          <p class="legacy-plugins__note" role="status">
            {note}
          </p>
        ) : null}
      </>
    );
  };

  const confirmRow = (row: InstallRow) => {
    if (!confirm || confirm.key !== rowKey(row)) return null;
    if (confirm.kind === 'uninstall')
      return (
        <div class="legacy-plugins__confirm" role="group" aria-label="Confirm uninstall">
          <span>{uninstallQuestion(row)}</span>
          <button type="button" class="legacy-button legacy-button--danger" onClick={() => uninstall(row)}>
            {en.t('app_v2.plugins.uninstall.confirm')}
          </button>
          <button type="button" class="legacy-button" onClick={() => endConfirm(rowKey(row))}>
            {en.t('app_v2.plugins.uninstall.cancel')}
          </button>
        </div>
      );
    const anyway = confirm.kind === 'anyway';
    const verb = confirm.reinstall ? 'Reinstall' : 'Install';
    const skip = () => {
      endConfirm(rowKey(row));
      setNote(rowKey(row), 'Skipped (not confirmed).');
    };
    return (
      <div class="legacy-plugins__confirm" role="group" aria-label="Confirm install">
        <span>
          {anyway
            ? `${rowName(row)} isn't on the farm's supported list. ${verb} the plugin anyway?`
            : `${rowName(row)} isn't on the farm's supported list yet. Install the plugin anyway?`}
        </span>
        <button type="button" class="legacy-button legacy-button--primary" onClick={() => install(row, true, confirm.reinstall)}>
          {anyway ? verb : 'Install anyway'}
        </button>
        <button type="button" class="legacy-button" onClick={skip}>
          Skip
        </button>
      </div>
    );
  };

  const rowView = (row: InstallRow) => {
    const key = rowKey(row);
    const b = legacyButton(row);
    const locked = offline && b !== null && b.verb !== 'finish';
    const reason = b?.disabledReason ?? (locked ? NEEDS_CONNECTION : null);
    return (
      <li key={key} class="legacy-plugins__row">
        <div class="legacy-plugins__line">
          <span class="legacy-plugins__name" title={row.sourceTier ? `${row.installPath} (${row.sourceTier})` : row.installPath}>
            {rowName(row)}
          </span>
          <span class="legacy-plugins__state">{row.installedVersion ? `Plugin ${row.installedVersion}` : ''}</span>
          {b && (
            <button
              type="button"
              class="legacy-button"
              disabled={reason !== null || working}
              title={reason ?? undefined}
              aria-busy={busy === key}
              onClick={(e) => primary(row, e.currentTarget)}
            >
              {busy === key ? 'Working…' : b.label}
            </button>
          )}
          <RowMenu row={row} offline={offline} onPick={(id) => pick(row, id)} />
        </div>
        {rowFoot(row)}
      </li>
    );
  };

  return (
    <section class="legacy-plugins" aria-labelledby="legacy-plugins-title">
      <h1 id="legacy-plugins-title" class="legacy-plugins__title">
        Plugins
      </h1>
      <p class="legacy-plugins__summary" aria-live="polite">
        {legacySummary(rows, loading)}
      </p>
      <div class="legacy-plugins__toolbar">
        <label title={en.t('app_v2.plugins.toolbar.auto_tip')}>
          <input type="checkbox" role="switch" checked={autoUpdate} onChange={(e) => void toggleAuto((e.currentTarget as HTMLInputElement).checked)} />{' '}
          Keep plugins up to date automatically
        </label>
        <button
          type="button"
          class="legacy-button"
          disabled={candidates.length === 0 || working || offline}
          title={offline ? NEEDS_CONNECTION : undefined}
          onClick={() => void updateAll()}
        >
          {busy === UPDATE_ALL ? 'Updating…' : `Update all (${candidates.length})`}
        </button>
      </div>
      {pageNote ? (
        <p class="legacy-plugins__note" role="status">
          {pageNote}
        </p>
      ) : null}
      {DCC_ORDER.map((dcc) => {
        const group = supported.filter((r) => r.dcc === dcc);
        if (group.length === 0) return null;
        const folder = group.find((r) => r.pluginDir)?.pluginDir;
        const note = farmNote(dcc, group, null);
        return (
          <section key={dcc} class="legacy-plugins__group" aria-label={DCC_NAMES[dcc]}>
            <h2>
              {DCC_NAMES[dcc]} <span class="legacy-plugins__count">{`${group.length} ${group.length === 1 ? 'version' : 'versions'}`}</span>
            </h2>
            {note.kind === 'built_in' ? <p class="legacy-plugins__folder">{en.t(`app_v2.plugins.card.built_in.${note.dcc}`)}</p> : null}
            {folder ? <p class="legacy-plugins__folder">{`Plugin folder: ${folder}`}</p> : null}
            <ul>{group.map(rowView)}</ul>
          </section>
        );
      })}
      {unsupported.length > 0 && (
        <section class="legacy-plugins__group" aria-label="Not supported on the farm">
          <p>
            {unsupportedLine(unsupported, accepts)}{' '}
            <button type="button" class="legacy-link" aria-expanded={showUnsupported} onClick={() => setShowUnsupported(!showUnsupported)}>
              {showUnsupported ? 'Hide' : `Show ${unsupported.length}…`}
            </button>
          </p>
          {showUnsupported && (
            <ul>
              {unsupported.map((row) => {
                const key = rowKey(row);
                const installed = isInstalled(row);
                return (
                  <li key={key} class="legacy-plugins__row">
                    <div class="legacy-plugins__line">
                      <span class="legacy-plugins__chip">{installed && row.installedVersion ? `${rowName(row)} · ${row.installedVersion}` : rowName(row)}</span>
                      <button
                        type="button"
                        class="legacy-button"
                        disabled={working || offline || !row.installable}
                        title={offline ? NEEDS_CONNECTION : undefined}
                        onClick={(e) => install(row, false, installed, e.currentTarget)}
                      >
                        {busy === key ? 'Working…' : `${installed ? 'Reinstall: ' : 'Install anyway: '}${rowName(row)}`}
                      </button>
                      {installed && (
                        <button type="button" class="legacy-button" disabled={working} onClick={(e) => setConfirm({ key, kind: 'uninstall', opener: e.currentTarget })}>
                          Uninstall
                        </button>
                      )}
                    </div>
                    {rowFoot(row)}
                  </li>
                );
              })}
            </ul>
          )}
        </section>
      )}
      {adding && (
        <div
          class="legacy-plugins__add"
          role="group"
          aria-label="Add a folder"
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.preventDefault();
              setAdding(false);
            }
          }}
        >
          <select aria-label="Application" value={addDcc} onChange={(e) => setAddDcc((e.currentTarget as HTMLSelectElement).value as DccToken)}>
            {addCardDccs(platform).map((d) => (
              <option key={d} value={d}>
                {DCC_NAMES[d]}
              </option>
            ))}
          </select>
          <input
            type="text"
            aria-label="Install folder (the app's root directory)"
            placeholder="Install folder (the app's root directory)"
            value={addPath}
            onInput={(e) => setAddPath((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                void addFolder();
              }
            }}
          />
        </div>
      )}
      {rows.length === 0 && !loading ? <p class="legacy-plugins__empty">No apps found yet. Click Scan now, or use Add a folder… for a portable install.</p> : null}
      <footer class="legacy-plugins__footer">
        <span aria-live="polite">{lastScannedText(scanAt, now, scanning, checking)}</span>
        <button type="button" class="legacy-button" disabled={scanning || busy !== null} onClick={() => void scan()}>
          Scan now
        </button>
        <button type="button" class="legacy-button" onClick={() => setAdding(true)}>
          Add a folder…
        </button>
      </footer>
    </section>
  );
}
