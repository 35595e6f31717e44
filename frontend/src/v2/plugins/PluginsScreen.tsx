// The v2 Plugins screen (/dcc-setup): the 3D apps found on this computer, the Velmora plugin in each version, and
// one obvious next step per row. The back end's detection and plug-in commands do the work; this screen orders
// their answers and explains them. Every text the back end sends is shown as text.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Check, MoreHorizontal } from 'lucide-preact';

import { invoke } from '../../ipc';
import { useI18n, type I18n } from '../../i18n/provider';
import { useNet } from '../../shell/connectivity';
import { openExternal, WebPage } from '../../shell/external';
import { useMenu } from '../../shell/menu';
import { pickFolder } from '../../shell/picker';
import { osPlatform } from '../../shell/platform';
import { useRouter, useSearchParam } from '../../shell/router';
import { PluginsChangedEvent, PluginsRunStartEvent, RefreshEvent } from '../../shell/window-events';
import {
  addFolderArgs,
  attentionItems,
  bandOf,
  CHIP_LABELS,
  CHIP_TONES,
  closeName,
  DCC_NAMES,
  dccCards,
  dccsFor,
  emphasis,
  errorText,
  farmAcceptsLine,
  farmLimit,
  farmLineKey,
  farmNote,
  isInstalled,
  isScanKey,
  itemHolds,
  itemName,
  joinAnd,
  limitTexts,
  minutesSince,
  NETWORK_MENU,
  NETWORK_VERBS,
  parseFarmSupport,
  parseFarmVersions,
  parseRow,
  parseRows,
  platformOf,
  POLL_MS,
  primaryVerb,
  rendererLabels,
  rowKey,
  rowMenu,
  rowName,
  scanHoldLeft,
  scanTimeOf,
  sharedFollower,
  shortenPath,
  summaryTexts,
  unsupportedButton,
  unsupportedMenu,
  unsupportedRows,
  UPDATE_ALL,
  updateAllCandidates,
  updateAllParts,
  updateAllShown,
  withAdded,
  type DccToken,
  type FarmSupport,
  type FarmVersions,
  type InstallRow,
  type Item,
  type MenuId,
  type Platform,
  type Text,
  type Verb,
} from './model';
import './plugins.css';

const P = 'app_v2.plugins';

type Dialog = { kind: 'uninstall'; row: InstallRow; opener: HTMLElement | null } | { kind: 'anyway'; row: InstallRow; reinstall: boolean; opener: HTMLElement | null };

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const codeOf = (e: unknown): string => (e && typeof e === 'object' && typeof (e as { code?: unknown }).code === 'string' ? (e as { code: string }).code : '');

function say(t: I18n['t'], parts: Text[]): string {
  return parts.map((p) => t(`${P}.${p.key}`, p.values)).join('');
}

/** The row's menu button, where focus goes back after a dialog opened by a refused install. */
function menuButtonOf(key: string): HTMLElement | null {
  return document.querySelector<HTMLElement>(`[data-plugins-menu="${CSS.escape(key)}"]`);
}

/** A modal dialog, open while mounted; closing it puts focus back on `returnTo()`. */
function ModalDialog({ labelledBy, onClose, returnTo, children }: { labelledBy: string; onClose: () => void; returnTo: () => HTMLElement | null; children: ComponentChildren }) {
  const ref = useRef<HTMLDialogElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && !el.open) el.showModal();
    el?.querySelector<HTMLElement>('[data-autofocus]')?.focus();
    return () => {
      if (el?.open) el.close();
      const back = returnTo();
      if (back && document.contains(back)) back.focus();
    };
  }, []);
  return (
    <dialog
      ref={ref}
      class="v2-dialog v2-plugins__dialog"
      aria-labelledby={labelledBy}
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
    >
      {children}
    </dialog>
  );
}

function Chip({ row }: { row: InstallRow }) {
  const { t, has } = useI18n();
  const key = `${P}.chip.${row.state}`;
  return <span class={`v2-plugins__chip v2-plugins__chip--${CHIP_TONES[row.state]}`}>{has(key) ? t(key) : CHIP_LABELS[row.state]}</span>;
}

interface Ctx {
  offline: boolean;
  waiting: boolean;
  busy: string | null;
  autoUpdate: boolean;
  support: FarmSupport[];
  notes: Record<string, string>;
  emphasised: string | null;
  focus: string | null;
  legacy: boolean;
  rows: InstallRow[];
  runVerb: (verb: Verb, row: InstallRow) => void;
  runMenu: (id: MenuId, row: InstallRow, opener: HTMLElement | null) => void;
  openAnyway: (row: InstallRow, reinstall: boolean, opener: HTMLElement | null) => void;
}

function VerbButton({ verb, row, ctx, primary }: { verb: Verb; row: InstallRow; ctx: Ctx; primary?: boolean }) {
  const { t } = useI18n();
  const locked = ctx.offline && NETWORK_VERBS.has(verb);
  const mine = ctx.busy === rowKey(row);
  const needs = t('app_v2.common.offline.needs_connection');
  return (
    <button
      type="button"
      class={`v2-button v2-button--small${primary ? ' v2-button--primary' : ''}`}
      disabled={locked || ctx.waiting}
      title={locked ? `${needs} — ${t(`${P}.verb.locked_reason`)}` : undefined}
      onClick={() => ctx.runVerb(verb, row)}
    >
      {mine ? (
        <>
          <span class="v2-spinner" aria-hidden="true" /> {t(`${P}.attention.updating`)}
        </>
      ) : (
        t(`${P}.verb.${verb}`)
      )}
      {locked ? <span class="v2-plugins__locked"> · {needs}</span> : null}
    </button>
  );
}

function RowMenuButton({ row, ids, ctx }: { row: InstallRow; ids: MenuId[]; ctx: Ctx }) {
  const { t } = useI18n();
  const menu = useMenu();
  if (ids.length === 0) return null;
  const needs = t('app_v2.common.offline.needs_connection');
  return (
    <div class="v2-menu-root" {...menu.rootProps}>
      <button
        type="button"
        class="v2-icon-button"
        data-plugins-menu={rowKey(row)}
        aria-label={t(`${P}.menu.label`, { name: rowName(row) })}
        {...menu.triggerProps}
      >
        <MoreHorizontal size={16} aria-hidden="true" />
      </button>
      {menu.open ? (
        <div class="v2-menu" {...menu.menuProps}>
          {ids.map((id, i) => {
            if (id === 'separator') return <div key={`s${i}`} class="v2-menu__separator" role="separator" />;
            const locked = ctx.offline && NETWORK_MENU.has(id);
            return (
              <button
                key={id}
                type="button"
                class="v2-menu__item"
                {...menu.itemProps}
                disabled={locked || ctx.busy !== null}
                onClick={() => {
                  menu.close(true);
                  ctx.runMenu(id, row, menu.triggerProps.ref.current);
                }}
              >
                {t(`${P}.menu.${id}`)}
                {locked ? <span class="v2-menu__hint">{needs}</span> : null}
              </button>
            );
          })}
        </div>
      ) : null}
    </div>
  );
}

function AttentionItem({ item, ctx }: { item: Item; ctx: Ctx }) {
  const { t, has, rich } = useI18n();
  const r = item.row;
  const product = DCC_NAMES[r.dcc];
  const values = { latest: r.latestVersion ?? '', installed: r.installedVersion ?? '', close: closeName(item), product };
  const line = r.state === 'needs_repair' ? 'line_repair' : r.state === 'waiting_restart' ? 'line_restart' : 'line_update';
  const focused = itemHolds(item, ctx.focus);
  const busy = ctx.busy === item.key;
  const verb = primaryVerb(r);
  const why: string[] = [];
  if (focused) {
    if (busy) why.push(t(`${P}.attention.why_busy`, values));
    else if (r.state === 'needs_repair') why.push(t(`${P}.attention.why_repair`, values));
    else if (r.state === 'waiting_restart') {
      why.push(r.dccRunning && has(`${P}.needs.dcc_open`) ? t(`${P}.needs.dcc_open`, { product }) : t(`${P}.attention.why_restart`, values));
      if (r.sharedInstall && item.versions.length > 1) why.push(t(`${P}.attention.why_shared`, { product, list: joinAnd(item.versions, t(`${P}.attention.and`)) }));
    } else why.push(t(`${P}.attention.why_update`, values));
  }
  return (
    <li class={`v2-plugins__item${focused ? ' v2-plugins__item--focus' : ''}`} data-plugins-item={item.key}>
      <div class="v2-plugins__item-head">
        <strong>{itemName(item)}</strong>
        <Chip row={r} />
        <span class="v2-plugins__item-line">{t(`${P}.attention.${line}`, values)}</span>
        {verb ? <VerbButton verb={verb} row={r} ctx={ctx} primary={ctx.emphasised === item.key} /> : null}
      </div>
      {why.length > 0 ? (
        <div class="v2-plugins__why">
          {why.map((w) => (
            <p key={w}>{w}</p>
          ))}
          {focused && r.state === 'needs_repair' && r.lastError ? (
            <p>
              {rich('app_v2.common.label', { label: t(`${P}.attention.logged`), value: <code>{r.lastError}</code> })}
            </p>
          ) : null}
        </div>
      ) : null}
    </li>
  );
}

function Band({ row, ctx }: { row: InstallRow; ctx: Ctx }) {
  const { t } = useI18n();
  const band = bandOf(row, ctx.notes[rowKey(row)], ctx.autoUpdate);
  if (!band) return null;
  switch (band.kind) {
    case 'note':
      return <p class="v2-plugins__band v2-plugins__band--note">{band.text}</p>;
    case 'c4d_prefs':
      return (
        <div class="v2-plugins__band">
          <strong>{t(`${P}.band.c4d_prefs`, { year: band.year })}</strong>
          <ol>
            <li>{t(`${P}.band.c4d_open`, { name: band.name })}</li>
            <li>{t(band.autoUpdate ? `${P}.band.c4d_scan_auto` : `${P}.band.c4d_scan`)}</li>
          </ol>
        </div>
      );
    case 'not_available':
      return (
        <p class="v2-plugins__band" title={band.tip || undefined}>
          {t(`${P}.band.not_available`)}
        </p>
      );
    case 'none_published':
      return <p class="v2-plugins__band">{t(`${P}.band.none_published`)}</p>;
    case 'install_hint':
      return <p class="v2-plugins__band">{t(band.autoUpdate ? `${P}.band.install_auto` : `${P}.band.install_manual`)}</p>;
    case 'unmanaged':
      return <p class="v2-plugins__band">{t(band.installed ? `${P}.band.unmanaged` : `${P}.band.unmanaged_empty`)}</p>;
  }
}

function CardRow({ row, ctx }: { row: InstallRow; ctx: Ctx }) {
  const { t } = useI18n();
  const key = rowKey(row);
  const verb = primaryVerb(row);
  const shared = sharedFollower(row, ctx.rows);
  const renderers = rendererLabels(row.renderers);
  return (
    <li class={`v2-plugins__row${ctx.focus === key ? ' v2-plugins__row--focus' : ''}`} data-plugins-row={key}>
      <div class="v2-plugins__row-main">
        <div class="v2-plugins__row-name">
          <strong title={row.pluginDir ?? undefined}>{rowName(row)}</strong>
          <span class="v2-plugins__path" title={row.installPath}>
            {row.rawVersion && row.rawVersion !== row.version ? `${row.rawVersion} · ` : ''}
            {shortenPath(row.installPath)}
          </span>
          {renderers.length > 0 ? (
            <span class="v2-plugins__renderers">
              {t('app_v2.common.label', { label: t(`${P}.card.renderers`), value: renderers.join(' · ') })}
            </span>
          ) : null}
        </div>
        <div class="v2-plugins__row-actions">
          <span class="v2-plugins__state" title={t(`${P}.card.plugin_version`)}>
            {row.state === 'up_to_date' ? <Check size={14} aria-label={CHIP_LABELS.up_to_date} /> : <Chip row={row} />}
            {row.installedVersion ? ` v${row.installedVersion}` : ''}
            {row.state === 'update_available' && row.latestVersion ? ` → v${row.latestVersion}` : ''}
          </span>
          {shared ? (
            <span class="v2-plugins__shared" title={t(`${P}.card.shared_verb_tip`, { product: DCC_NAMES[row.dcc], name: rowName(shared) })}>
              {t(`${P}.card.shared_verb`)}
            </span>
          ) : verb ? (
            <VerbButton verb={verb} row={row} ctx={ctx} />
          ) : null}
          <RowMenuButton row={row} ids={rowMenu(row)} ctx={ctx} />
        </div>
      </div>
      <Band row={row} ctx={ctx} />
    </li>
  );
}

function DccCard({ dcc, rows, ctx, farmVersions }: { dcc: DccToken; rows: InstallRow[]; ctx: Ctx; farmVersions: FarmVersions }) {
  const { t } = useI18n();
  const accepts = ctx.support.find((s) => s.dcc === dcc)?.accepts;
  const note = farmNote(dcc, rows, farmVersions);
  const folder = rows.find((r) => r.pluginDir)?.pluginDir ?? null;
  const shared = rows.some((r) => r.sharedInstall);
  const product = DCC_NAMES[dcc];
  const maxReinstall = dcc === '3dsmax' ? rows.find((r) => r.installable && r.installedVersion !== null) : undefined;
  const maxHelp = dcc === '3dsmax' && !ctx.legacy && rows.some((r) => r.state === 'up_to_date' || r.state === 'update_available');
  return (
    <section class="v2-card v2-plugins__card" aria-labelledby={`plugins-card-${dcc}`}>
      <header class="v2-plugins__card-head">
        <h2 class="v2-card__title" id={`plugins-card-${dcc}`}>
          {product}
        </h2>
        <span class="v2-plugins__muted">{t(`${P}.card.versions`, { n: rows.length })}</span>
      </header>
      <p class="v2-plugins__farm" title={note.kind === 'farm' ? note.lines.map((l) => t('app_v2.common.label', { label: l.app, value: l.addons })).join('\n') : undefined}>
        {say(t, [farmLineKey(rows.length)])}
        {accepts ? ` · ${product} ${accepts}` : ''}
        {' · '}
        {note.kind === 'farm' ? t('app_v2.common.label', { label: t(`${P}.card.farm_accepts`), value: note.addons }) : t(`${P}.card.built_in.${note.dcc}`)}
        {note.kind === 'built_in' && note.comingSoon ? ` · ${t(`${P}.card.coming_soon`)}` : ''}
      </p>
      {folder ? <p class="v2-plugins__muted">{t(`${P}.card.folder`, { path: shortenPath(folder) })}</p> : null}
      {shared ? <p class="v2-plugins__muted">{t(`${P}.card.shared`, { product })}</p> : null}
      <ul class="v2-plugins__rows">
        {rows.map((r) => (
          <CardRow key={rowKey(r)} row={r} ctx={ctx} />
        ))}
      </ul>
      {dcc === '3dsmax' && ctx.legacy ? <p class="v2-plugins__muted">{t(`${P}.card.max_legacy`)}</p> : null}
      {maxHelp ? (
        <p class="v2-plugins__muted">
          {t(`${P}.card.max_menu`)}{' '}
          {maxReinstall ? (
            <button type="button" class="v2-link" disabled={ctx.offline || ctx.waiting} onClick={() => ctx.runMenu('reinstall', maxReinstall, null)}>
              {t(`${P}.menu.reinstall`)}
            </button>
          ) : null}
        </p>
      ) : null}
    </section>
  );
}

function UnsupportedList({ rows, ctx }: { rows: InstallRow[]; ctx: Ctx }) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const dccs = [...new Set(rows.map((r) => r.dcc))];
  const names = rows.map(rowName).join(', ');
  const ranges = dccs
    .map((d) => {
      const a = ctx.support.find((s) => s.dcc === d)?.accepts;
      return a ? `${DCC_NAMES[d]} ${a}` : '';
    })
    .filter((s) => s !== '')
    .join(', ');
  const installed = rows.filter(isInstalled).length;
  const needs = t('app_v2.common.offline.needs_connection');
  return (
    <section class="v2-card v2-plugins__unsupported">
      <p>
        {t(`${P}.unsupported.line`, { names })}
        {ranges ? t(`${P}.unsupported.ranges`, { ranges }) : ''}
        {installed > 0 ? t(`${P}.unsupported.installed`, { n: installed }) : ''}{' '}
        <button type="button" class="v2-link" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? t(`${P}.unsupported.hide`) : t(`${P}.unsupported.show`, { n: rows.length })}
        </button>
      </p>
      {open ? (
        <ul class="v2-plugins__rows" aria-label={t(`${P}.unsupported.list`)}>
          {rows.map((r) => {
            const limit = farmLimit(r, ctx.support);
            const button = unsupportedButton(r, ctx.support);
            const locked = ctx.offline && button !== 'uninstall';
            return (
              <li key={rowKey(r)} class="v2-plugins__row" data-plugins-row={rowKey(r)}>
                <div class="v2-plugins__row-main">
                  <div class="v2-plugins__row-name">
                    <strong>{rowName(r)}</strong>
                    <span class="v2-plugins__path" title={r.installPath}>
                      {shortenPath(r.installPath)}
                    </span>
                    {r.installedVersion ? <span title={t(`${P}.unsupported.installed_tip`)}>v{r.installedVersion}</span> : null}
                    {limit ? <span class="v2-plugins__limit">{say(t, limitTexts(limit, r))}</span> : null}
                    <button type="button" class="v2-link v2-plugins__web" disabled={ctx.offline} title={t(`${P}.unsupported.web_tip`)} onClick={() => openExternal(WebPage.renderDashboard)}>
                      {t(`${P}.unsupported.web`)}
                    </button>
                  </div>
                  <button
                    type="button"
                    class="v2-button v2-button--small"
                    disabled={locked || ctx.waiting}
                    title={locked ? needs : undefined}
                    onClick={(e) => {
                      const opener = e.currentTarget as HTMLElement;
                      if (button === 'uninstall') ctx.runMenu('uninstall', r, opener);
                      else ctx.openAnyway(r, button === 'reinstall', opener);
                    }}
                  >
                    {t(`${P}.unsupported.${button}`)}
                  </button>
                  <RowMenuButton row={r} ids={unsupportedMenu(r, ctx.support)} ctx={ctx} />
                </div>
                {ctx.notes[rowKey(r)] ? <p class="v2-plugins__band v2-plugins__band--note">{ctx.notes[rowKey(r)]}</p> : null}
              </li>
            );
          })}
        </ul>
      ) : null}
    </section>
  );
}

function AddFolderCard({ platform, onAdded, onError, onClose }: { platform: Platform; onAdded: (row: InstallRow) => void; onError: (text: string) => void; onClose: () => void }) {
  const i18n = useI18n();
  const { t } = i18n;
  const dccs = dccsFor(platform);
  const [dcc, setDcc] = useState<DccToken>(dccs[0]);
  const [path, setPath] = useState('');
  const [working, setWorking] = useState(false);
  const add = async () => {
    const args = addFolderArgs(dcc, path);
    if (!args || working) return;
    setWorking(true);
    try {
      const row = parseRow(await invoke<unknown>('dcc_browse_for_dcc', args));
      if (row) onAdded(row);
      setPath('');
      onClose();
    } catch (e) {
      onError(errorText(e, i18n));
    } finally {
      setWorking(false);
    }
  };
  return (
    <section class="v2-card v2-plugins__add" aria-labelledby="plugins-add-title">
      <h2 class="v2-card__title" id="plugins-add-title">
        {t(`${P}.add.title`)}
      </h2>
      <p>{t(`${P}.add.intro`)}</p>
      <div class="v2-plugins__add-fields">
        <label>
          {t(`${P}.add.app`)}
          <select value={dcc} onChange={(e) => setDcc((e.target as HTMLSelectElement).value as DccToken)}>
            {dccs.map((d) => (
              <option key={d} value={d}>
                {DCC_NAMES[d]}
              </option>
            ))}
          </select>
        </label>
        <label class="v2-plugins__add-path">
          {t(`${P}.add.path`)}
          <input type="text" value={path} spellcheck={false} onInput={(e) => setPath((e.target as HTMLInputElement).value)} />
        </label>
        <button
          type="button"
          class="v2-button v2-button--small"
          onClick={() =>
            void pickFolder(t(`${P}.add.dialog_title`)).then((picked) => {
              if (picked !== null) setPath(picked);
            })
          }
        >
          {t(`${P}.add.choose`)}
        </button>
      </div>
      <p class="v2-plugins__muted">{t(`${P}.add.hint`)}</p>
      {platform !== 'windows' ? <p class="v2-plugins__muted">{t(`${P}.add.no_max`)}</p> : null}
      <div class="v2-plugins__buttons">
        <button type="button" class="v2-button v2-button--primary v2-button--small" disabled={path.trim() === '' || working} onClick={() => void add()}>
          {t(`${P}.add.submit`)}
        </button>
        <button type="button" class="v2-button v2-button--small" onClick={onClose}>
          {t(`${P}.add.cancel`)}
        </button>
      </div>
    </section>
  );
}

function UninstallDialog({ row, onCancel, onConfirm, returnTo }: { row: InstallRow; onCancel: () => void; onConfirm: () => void; returnTo: () => HTMLElement | null }) {
  const { t } = useI18n();
  const app = DCC_NAMES[row.dcc];
  const unsupported = row.state === 'unsupported';
  return (
    <ModalDialog labelledBy="plugins-uninstall-title" onClose={onCancel} returnTo={returnTo}>
      <h2 id="plugins-uninstall-title">{t(`${P}.uninstall.title`, { app, ver: row.version })}</h2>
      <p>
        {row.sharedInstall ? t(`${P}.uninstall.shared`, { app }).trim() + ' ' : ''}
        {unsupported ? t(`${P}.uninstall.unsupported`, { app }) : t(`${P}.uninstall.managed`, { app, which: t(row.sharedInstall ? `${P}.uninstall.which_shared` : `${P}.uninstall.which_one`) })}
      </p>
      <p>{t(`${P}.uninstall.jobs`)}</p>
      <p>{t(unsupported ? `${P}.uninstall.after_unsupported` : `${P}.uninstall.after`)}</p>
      <div class="v2-dialog__actions">
        <button type="button" class="v2-button" data-autofocus onClick={onCancel}>
          {t(`${P}.uninstall.cancel`)}
        </button>
        <button type="button" class="v2-button v2-button--danger" onClick={onConfirm}>
          {t(`${P}.uninstall.confirm`)}
        </button>
      </div>
    </ModalDialog>
  );
}

function AnywayDialog({ row, reinstall, support, offline, onSkip, onConfirm, returnTo }: { row: InstallRow; reinstall: boolean; support: FarmSupport[]; offline: boolean; onSkip: () => void; onConfirm: () => void; returnTo: () => HTMLElement | null }) {
  const { t } = useI18n();
  const limit = farmLimit(row, support);
  const needs = t('app_v2.common.offline.needs_connection');
  return (
    <ModalDialog labelledBy="plugins-anyway-title" onClose={onSkip} returnTo={returnTo}>
      <h2 id="plugins-anyway-title">{t(reinstall ? `${P}.anyway.title_reinstall` : `${P}.anyway.title_install`, { app: DCC_NAMES[row.dcc], ver: row.version })}</h2>
      {limit ? <p>{say(t, limitTexts(limit, row))}</p> : null}
      <p>
        <button type="button" class="v2-link" disabled={offline} onClick={() => openExternal(WebPage.renderDashboard)}>
          {t(`${P}.anyway.web`)}
        </button>
      </p>
      <div class="v2-dialog__actions">
        <button type="button" class="v2-button" data-autofocus onClick={onSkip}>
          {t(`${P}.anyway.skip`)}
        </button>
        <button type="button" class="v2-button v2-button--primary" disabled={offline} title={offline ? needs : undefined} onClick={onConfirm}>
          {t(reinstall ? `${P}.anyway.reinstall` : `${P}.anyway.install`)}
        </button>
      </div>
    </ModalDialog>
  );
}

export function PluginsScreen() {
  const i18n = useI18n();
  const { t, rich } = i18n;
  const router = useRouter();
  const focus = useSearchParam('focus');
  const { offline } = useNet();
  const [rows, setRows] = useState<InstallRow[] | null>(null);
  const [support, setSupport] = useState<FarmSupport[]>([]);
  const [farmVersions, setFarmVersions] = useState<FarmVersions>(null);
  const [platform, setPlatform] = useState<Platform>('windows');
  const [autoUpdate, setAutoUpdate] = useState(true);
  const [scanning, setScanning] = useState(false);
  const [checking, setChecking] = useState(false);
  const [scanAt, setScanAt] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [busy, setBusy] = useState<string | null>(null);
  const [pageError, setPageError] = useState('');
  const [notes, setNotes] = useState<Record<string, string>>({});
  const [legacy, setLegacy] = useState(false);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [adding, setAdding] = useState(false);
  const live = useRef(true);
  const scanRunning = useRef(false);
  const runStarts = useRef(0);
  const focusScrolled = useRef(false);

  const setNote = (key: string, text: string | undefined) =>
    setNotes((n) => {
      const next = { ...n };
      if (text) next[key] = text;
      else delete next[key];
      return next;
    });

  const reread = () =>
    invoke<unknown>('dcc_detect_cached').then(
      (v) => {
        if (live.current) setRows(parseRows(v));
      },
      () => {},
    );

  const readSetting = () =>
    invoke<{ autoManagePlugins?: unknown }>('app_settings_get').then(
      (s) => {
        if (live.current && typeof s?.autoManagePlugins === 'boolean') setAutoUpdate(s.autoManagePlugins);
      },
      () => {},
    );

  const scan = async () => {
    if (scanRunning.current) return;
    scanRunning.current = true;
    const started = Date.now();
    setScanning(true);
    setPageError('');
    setNotes({});
    try {
      const v = await invoke<unknown>('dcc_detect');
      if (live.current) {
        setRows(parseRows(v));
        setScanAt(Date.now());
      }
    } catch (e) {
      if (live.current) setPageError(errorText(e, i18n));
    }
    await sleep(scanHoldLeft(started, Date.now()));
    scanRunning.current = false;
    if (live.current) setScanning(false);
  };
  const scanRef = useRef(scan);
  scanRef.current = scan;

  useEffect(() => {
    live.current = true;
    invoke<unknown>('dcc_detect_cached').then(
      (v) => {
        if (!live.current) return;
        const list = parseRows(v);
        setRows(list);
        setScanAt(scanTimeOf(list));
      },
      () => live.current && setRows([]),
    );
    invoke<unknown>('dcc_farm_support').then((v) => live.current && setSupport(parseFarmSupport(v)), () => {});
    invoke<unknown>('dcc_farm_versions').then((v) => live.current && setFarmVersions(parseFarmVersions(v)), () => {});
    void osPlatform().then((p) => live.current && setPlatform(platformOf(p)));
    void readSetting();
    invoke<{ app_uninstaller?: unknown; plugin_markers?: unknown }>('dcc_legacy_scan').then(
      (s) => live.current && setLegacy(!!s?.app_uninstaller || (Array.isArray(s?.plugin_markers) && s.plugin_markers.length > 0)),
      () => {},
    );
    invoke<unknown>('dcc_auto_manage_running').then((on) => live.current && on === true && setChecking(true), () => {});

    const poll = setInterval(() => {
      setNow(Date.now());
      const startsBefore = runStarts.current;
      invoke<unknown>('dcc_auto_manage_running').then(
        (on) => {
          if (!live.current) return;
          if (on === true) setChecking(true);
          else if (runStarts.current === startsBefore) setChecking(false);
        },
        () => {},
      );
    }, POLL_MS);
    const onRunStart = () => {
      runStarts.current += 1;
      setChecking(true);
    };
    const onChanged = () => {
      setChecking(false);
      setNotes({});
      void reread();
    };
    const onRefresh = (e: Event) => {
      if ((e as CustomEvent<{ source?: unknown } | undefined>).detail?.source === 'upload') return;
      void scanRef.current();
    };
    const onKey = (e: KeyboardEvent) => {
      // A held key is no scan, but it must not reload the page either.
      if (!isScanKey({ key: e.key, ctrlKey: e.ctrlKey, metaKey: e.metaKey, altKey: e.altKey, shiftKey: e.shiftKey, repeat: false })) return;
      e.preventDefault();
      if (!e.repeat) void scanRef.current();
    };
    window.addEventListener(PluginsRunStartEvent, onRunStart);
    window.addEventListener(PluginsChangedEvent, onChanged);
    window.addEventListener(RefreshEvent, onRefresh);
    window.addEventListener('keydown', onKey);
    return () => {
      live.current = false;
      clearInterval(poll);
      window.removeEventListener(PluginsRunStartEvent, onRunStart);
      window.removeEventListener(PluginsChangedEvent, onChanged);
      window.removeEventListener(RefreshEvent, onRefresh);
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  const list = rows ?? [];
  const attention = useMemo(() => attentionItems(list, focus), [rows, focus]);
  const candidates = useMemo(() => updateAllCandidates(list), [rows]);
  const showUpdateAll = updateAllShown(candidates);
  const waiting = busy !== null || scanning || checking;
  const emph = emphasis({ rows: list.length, legacy, busy: busy !== null, autoUpdate, updateAll: showUpdateAll, attention });

  // The focused item scrolls into view once the list is there.
  useEffect(() => {
    if (!focus || rows === null || focusScrolled.current) return;
    focusScrolled.current = true;
    const item = attention.find((i) => itemHolds(i, focus));
    const target = item ? `[data-plugins-item="${CSS.escape(item.key)}"]` : `[data-plugins-row="${CSS.escape(focus)}"]`;
    document.querySelector(target)?.scrollIntoView({ block: 'center' });
  }, [rows, focus]);

  const act = async (row: InstallRow, run: () => Promise<unknown>, onNeedsConfirm?: () => void) => {
    const key = rowKey(row);
    setBusy(key);
    setPageError('');
    setNote(key, undefined);
    try {
      const answer = await run();
      if (answer === 'deferred' && live.current) setNote(key, t(`${P}.note.deferred`, { app: DCC_NAMES[row.dcc] }));
    } catch (e) {
      const code = codeOf(e);
      if (code === 'auth.expired') router.navigate('/login', { replace: true });
      else if (code === 'dcc.needs-confirm' && onNeedsConfirm) onNeedsConfirm();
      else if (live.current) setNote(key, errorText(e, i18n));
    } finally {
      if (live.current) setBusy(null);
      void reread();
    }
  };

  const install = (row: InstallRow, confirm: boolean) =>
    void act(
      row,
      () => invoke('dcc_install_plugin', { dcc: row.dcc, version: row.version, confirm }),
      () => setDialog({ kind: 'anyway', row, reinstall: false, opener: menuButtonOf(rowKey(row)) }),
    );

  const setManaged = (row: InstallRow, managed: boolean) => void act(row, () => invoke('dcc_set_managed', { dcc: row.dcc, version: row.version, installPath: row.installPath, managed }));

  const runVerb = (verb: Verb, row: InstallRow) => {
    switch (verb) {
      case 'repair':
        return void act(row, () => invoke('dcc_repair_plugin', { dcc: row.dcc, version: row.version }));
      case 'finish':
      case 'rescan':
        return void scan();
      case 'update':
      case 'install':
        return install(row, false);
      case 'manage':
        return setManaged(row, true);
    }
  };

  const runMenu = (id: MenuId, row: InstallRow, opener: HTMLElement | null) => {
    switch (id) {
      case 'reinstall':
        return void act(
          row,
          () => invoke('dcc_reinstall_plugin', { dcc: row.dcc, version: row.version }),
          () => setDialog({ kind: 'anyway', row, reinstall: true, opener: menuButtonOf(rowKey(row)) ?? opener }),
        );
      case 'open_folder':
        return void invoke('dcc_open_plugin_folder', { dcc: row.dcc, version: row.version }).catch((e) => live.current && setNote(rowKey(row), errorText(e, i18n)));
      case 'unmanage':
        return setManaged(row, false);
      case 'release_notes':
        return openExternal(WebPage.howItWorks);
      case 'uninstall':
        return setDialog({ kind: 'uninstall', row, opener });
      case 'separator':
        return;
    }
  };

  const updateAll = async () => {
    setBusy(UPDATE_ALL);
    setPageError('');
    try {
      await invoke('dcc_auto_manage_run', { scope: 'update_all' });
    } catch (e) {
      if (live.current) setPageError(errorText(e, i18n));
    } finally {
      if (live.current) setBusy(null);
      void reread();
    }
  };

  const toggleAuto = async (next: boolean) => {
    setAutoUpdate(next);
    try {
      const answer = await invoke<{ autoManagePlugins?: unknown }>('app_settings_set', { autoManagePlugins: next });
      if (live.current && typeof answer?.autoManagePlugins === 'boolean') setAutoUpdate(answer.autoManagePlugins);
    } catch (e) {
      if (!live.current) return;
      setPageError(errorText(e, i18n));
      void readSetting();
    }
  };

  const ctx: Ctx = {
    offline,
    waiting,
    busy,
    autoUpdate,
    support,
    notes,
    emphasised: emph?.kind === 'item' ? emph.key : null,
    focus,
    legacy,
    rows: list,
    runVerb,
    runMenu,
    openAnyway: (row, reinstall, opener) => setDialog({ kind: 'anyway', row, reinstall, opener }),
  };

  const mac = platform === 'macos';
  const busyName = busy && busy !== UPDATE_ALL ? list.find((r) => rowKey(r) === busy) : undefined;
  const updateAllLabel = t(`${P}.update_all.label`, { n: candidates.length });
  const updateAllTip = updateAllParts(candidates)
    .map((p) => t(`${P}.${p.key}`, p.values))
    .join(t('app_v2.common.list_separator'));
  const needs = t('app_v2.common.offline.needs_connection');

  if (rows === null) {
    return (
      <div class="v2-plugins" aria-busy="true">
        <header class="v2-plugins__header">
          <h1>{t(`${P}.page.title`)}</h1>
          <p class="v2-plugins__muted" role="status">
            {t(`${P}.page.reading`)}
          </p>
        </header>
        <div class="v2-plugins__placeholder" aria-hidden="true" />
        <div class="v2-plugins__placeholder" aria-hidden="true" />
      </div>
    );
  }

  const cards = dccCards(list);
  const unsupported = unsupportedRows(list);
  const caption = autoUpdate ? t(`${P}.attention.auto_on`) : showUpdateAll ? t(`${P}.attention.auto_off_all`, { all: updateAllLabel, what: updateAllTip }) : t(`${P}.attention.auto_off`);
  const closeDialog = () => setDialog(null);
  const returnTo = (d: Dialog) => () => d.opener ?? menuButtonOf(rowKey(d.row));

  return (
    <div class="v2-plugins">
      <header class="v2-plugins__header">
        <div>
          <h1>{t(`${P}.page.title`)}</h1>
          <p class="v2-plugins__muted">{summaryTexts(list)
              .map((part) => say(t, part))
              .join(' · ')}</p>
        </div>
        {showUpdateAll ? (
          <button
            type="button"
            class={`v2-button${emph?.kind === 'update_all' ? ' v2-button--primary' : ''}`}
            title={offline ? `${needs} — ${t(`${P}.verb.locked_reason`)}` : updateAllTip}
            disabled={offline || waiting}
            onClick={() => void updateAll()}
          >
            {busy === UPDATE_ALL ? t(`${P}.attention.updating`) : updateAllLabel}
          </button>
        ) : null}
      </header>

      <div class="v2-plugins__toolbar">
        <label class="v2-plugins__switch" title={t(`${P}.toolbar.auto_tip`)}>
          <input type="checkbox" role="switch" checked={autoUpdate} disabled={waiting} onChange={(e) => void toggleAuto((e.target as HTMLInputElement).checked)} />
          {t(`${P}.toolbar.auto`)}
          <span class="v2-plugins__muted">{t(`${P}.toolbar.auto_when`)}</span>
        </label>
        <span class="v2-plugins__spacer" />
        {scanning || checking ? (
          <span class="v2-plugins__muted" role="status">
            {t(`${P}.toolbar.scanning`)}
          </span>
        ) : list.length > 0 && scanAt !== null ? (
          <span class="v2-plugins__muted" title={t(`${P}.toolbar.at`, { time: i18n.formatTime(scanAt) })}>
            {t(`${P}.toolbar.last_scanned`, { m: minutesSince(scanAt, now) })}
          </span>
        ) : null}
        <button
          type="button"
          class={`v2-button v2-button--small${emph?.kind === 'scan' ? ' v2-button--primary' : ''}`}
          title={t(mac ? `${P}.toolbar.scan_tip_macos` : `${P}.toolbar.scan_tip_other`)}
          disabled={waiting}
          onClick={() => void scan()}
        >
          {t(`${P}.toolbar.scan`)}
        </button>
        <button type="button" class="v2-button v2-button--small" aria-expanded={adding} onClick={() => setAdding(true)}>
          {t(`${P}.toolbar.add`)}
        </button>
      </div>
      {scanning && scanAt !== null ? <p class="v2-plugins__muted">{t(`${P}.toolbar.scan_wait`, { m: minutesSince(scanAt, now) })}</p> : null}
      {busyName ? <p class="v2-plugins__muted">{t(`${P}.toolbar.busy_wait`, { name: rowName(busyName) })}</p> : null}

      {pageError ? (
        <div class="v2-alert" role="alert">
          <span class="v2-alert__text">{pageError}</span>
        </div>
      ) : null}

      {list.length === 0 ? (
        <section class="v2-card v2-plugins__empty">
          <h2 class="v2-card__title">{t(`${P}.empty.title`)}</h2>
          <p>{rich(`${P}.empty.body`, { scan: t(`${P}.toolbar.scan`), add: t(`${P}.toolbar.add`), b: (chunks: ComponentChildren) => <b>{chunks}</b> })}</p>
          <p class="v2-plugins__muted">
            {t('app_v2.common.label', { label: t(`${P}.empty.farm`), value: farmAcceptsLine(platform, support) })}
          </p>
        </section>
      ) : null}

      {adding ? <AddFolderCard platform={platform} onAdded={(r) => setRows((rs) => withAdded(rs ?? [], r))} onError={setPageError} onClose={() => setAdding(false)} /> : null}

      {attention.length > 0 ? (
        <section class="v2-card v2-plugins__attention" aria-labelledby="plugins-attention-title">
          <h2 class="v2-card__title" id="plugins-attention-title">
            {t(`${P}.attention.title`)} <span class="v2-plugins__count">{attention.length}</span>
          </h2>
          <p class="v2-plugins__muted">{caption}</p>
          <ul class="v2-plugins__items">
            {attention.map((item) => (
              <AttentionItem key={item.key} item={item} ctx={ctx} />
            ))}
          </ul>
        </section>
      ) : null}

      <div class="v2-plugins__cards">
        {cards.map((c) => (
          <DccCard key={c.dcc} dcc={c.dcc} rows={c.rows} ctx={ctx} farmVersions={farmVersions} />
        ))}
      </div>

      {unsupported.length > 0 ? <UnsupportedList rows={unsupported} ctx={ctx} /> : null}

      {list.length > 0 ? (
        <p class="v2-plugins__muted v2-plugins__help">
          {t(`${P}.help.line`)} {t(`${P}.help.reinstall`)}{' '}
          <button type="button" class="v2-link" disabled={offline} onClick={() => openExternal(WebPage.howItWorks)}>
            {t(`${P}.help.how`)}
          </button>
        </p>
      ) : null}

      {dialog?.kind === 'uninstall' ? (
        <UninstallDialog
          row={dialog.row}
          returnTo={returnTo(dialog)}
          onCancel={closeDialog}
          onConfirm={() => {
            const row = dialog.row;
            closeDialog();
            void act(row, () => invoke('dcc_uninstall_plugin', { dcc: row.dcc, version: row.version }));
          }}
        />
      ) : null}
      {dialog?.kind === 'anyway' ? (
        <AnywayDialog
          row={dialog.row}
          reinstall={dialog.reinstall}
          support={support}
          offline={offline}
          returnTo={returnTo(dialog)}
          onSkip={closeDialog}
          onConfirm={() => {
            const row = dialog.row;
            closeDialog();
            install(row, true);
          }}
        />
      ) : null}
    </div>
  );
}
