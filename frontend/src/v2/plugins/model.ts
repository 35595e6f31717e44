// What the Plugins screen shows, derived from the installation rows, the farm's support table and the screen's
// own state: the attention list, the cards, the update-all choice, each row's verbs and the farm's limits. Texts
// come back as catalogue keys with their values; the screen formats them.

export const DCC_ORDER = ['blender', '3dsmax', 'maya', 'cinema4d', 'houdini'] as const;
export type DccToken = (typeof DCC_ORDER)[number];

export const DCC_NAMES: Record<DccToken, string> = {
  blender: 'Blender',
  '3dsmax': '3ds Max',
  maya: 'Maya',
  cinema4d: 'Cinema 4D',
  houdini: 'Houdini',
};

export const PLUGIN_STATES = ['up_to_date', 'update_available', 'not_installed', 'waiting_restart', 'needs_repair', 'unsupported', 'unmanaged'] as const;
export type PluginState = (typeof PLUGIN_STATES)[number];

export const CHIP_LABELS: Record<PluginState, string> = {
  up_to_date: 'Up to date',
  update_available: 'Update available',
  not_installed: 'Not installed',
  waiting_restart: 'Waiting for restart',
  needs_repair: 'Needs repair',
  unsupported: 'Not supported on the farm',
  unmanaged: 'Not managed',
};

export const CHIP_TONES: Record<PluginState, 'done' | 'running' | 'muted' | 'warning' | 'bad'> = {
  up_to_date: 'done',
  update_available: 'running',
  not_installed: 'muted',
  waiting_restart: 'warning',
  needs_repair: 'bad',
  unsupported: 'muted',
  unmanaged: 'muted',
};

/** The busy key of "Update all". */
export const UPDATE_ALL = '__update_all__';
export const SCAN_HOLD_MS = 600;
export const POLL_MS = 30_000;

export interface Renderer {
  name: string;
  version: string;
}

export interface ErrorCodeNote {
  code: string;
  params: Record<string, unknown>;
}

/** One detected version of one application, as the screen reads `InstallationView`. */
export interface InstallRow {
  dcc: DccToken;
  version: string;
  rawVersion: string;
  installPath: string;
  sourceTier: string;
  renderers: Renderer[];
  isSupported: boolean;
  lastSeenAt: number | null;
  dccRunning: boolean;
  state: PluginState;
  installable: boolean;
  installedVersion: string | null;
  latestVersion: string | null;
  managed: boolean;
  pluginDir: string | null;
  sharedInstall: boolean;
  registryUnreachable: boolean;
  lastError: string | null;
  lastErrorCode: ErrorCodeNote | null;
}

export interface FarmSupport {
  dcc: string;
  accepts: string;
  floor: string;
  ceiling: string;
  floorOwner: 'plugin' | 'farm';
}

/** `dcc_farm_versions`: DCC → major version → renderer → add-on; null when the farm did not answer. */
export type FarmVersions = Record<string, Record<string, Record<string, { addon_name?: unknown; version?: unknown; status?: unknown }>>> | null;

export type Platform = 'macos' | 'linux' | 'windows';

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const text = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
const textOrNull = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

function renderersOf(v: unknown): Renderer[] {
  let list = v;
  if (typeof list === 'string') {
    try {
      list = JSON.parse(list);
    } catch {
      return [];
    }
  }
  if (!Array.isArray(list)) return [];
  return list.map(obj).filter((r) => text(r.name) !== '').map((r) => ({ name: text(r.name), version: text(r.version) }));
}

/** One row of `dcc_detect_cached`, `dcc_detect` or `dcc_browse_for_dcc`; null when it names no known DCC. */
export function parseRow(value: unknown): InstallRow | null {
  const o = obj(value);
  const dcc = text(o.dcc) as DccToken;
  if (!DCC_ORDER.includes(dcc)) return null;
  const version = text(o.version);
  if (version === '') return null;
  const detail = obj(o.detail);
  const plugin = obj(o.plugin);
  const state = (PLUGIN_STATES as readonly string[]).includes(text(plugin.state)) ? (text(plugin.state) as PluginState) : 'not_installed';
  const code = obj(plugin.last_error_code);
  const seen = Number(o.last_seen_at);
  const fromDetail = Array.isArray(detail.renderers) ? detail.renderers : undefined;
  return {
    dcc,
    version,
    rawVersion: text(detail.raw_version) || text(o.raw_version),
    installPath: text(detail.install_path) || text(o.install_path),
    sourceTier: text(detail.source_tier) || text(o.source_tier),
    renderers: renderersOf(fromDetail ?? o.renderers_json),
    isSupported: o.is_supported === true || o.is_supported === 1,
    lastSeenAt: Number.isFinite(seen) && o.last_seen_at !== null && o.last_seen_at !== undefined ? seen : null,
    dccRunning: o.dcc_running === true,
    state,
    installable: plugin.installable === true,
    installedVersion: textOrNull(plugin.installed_version),
    latestVersion: textOrNull(plugin.latest_version),
    managed: plugin.managed === true,
    pluginDir: textOrNull(plugin.plugin_dir),
    sharedInstall: plugin.shared_install === true,
    registryUnreachable: plugin.registry_unreachable === true,
    lastError: textOrNull(plugin.last_error),
    lastErrorCode: typeof code.code === 'string' ? { code: code.code, params: obj(code.params) } : null,
  };
}

export function parseRows(value: unknown): InstallRow[] {
  if (!Array.isArray(value)) return [];
  return value.map(parseRow).filter((r): r is InstallRow => r !== null);
}

export function parseFarmSupport(value: unknown): FarmSupport[] {
  if (!Array.isArray(value)) return [];
  return value.map(obj).map((e) => ({
    dcc: text(e.dcc),
    accepts: text(e.accepts),
    floor: text(e.floor),
    ceiling: text(e.ceiling),
    floorOwner: e.floor_owner === 'farm' ? ('farm' as const) : ('plugin' as const),
  }));
}

export function parseFarmVersions(value: unknown): FarmVersions {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as NonNullable<FarmVersions>) : null;
}

export const rowKey = (r: Pick<InstallRow, 'dcc' | 'version'>): string => `${r.dcc}@${r.version}`;
export const rowName = (r: Pick<InstallRow, 'dcc' | 'version'>): string => `${DCC_NAMES[r.dcc]} ${r.version}`;

/** macOS and Linux are kept apart; anything else counts as Windows. */
export function platformOf(p: string): Platform {
  return p === 'macos' || p === 'linux' ? p : 'windows';
}

/** The applications this system can run: 3ds Max exists on Windows only. */
export function dccsFor(platform: Platform): DccToken[] {
  return DCC_ORDER.filter((d) => d !== '3dsmax' || platform === 'windows');
}

/** The scan time after loading: the newest `last_seen_at`, in milliseconds, or null. */
export function scanTimeOf(rows: InstallRow[]): number | null {
  let newest: number | null = null;
  for (const r of rows) if (r.lastSeenAt !== null && (newest === null || r.lastSeenAt > newest)) newest = r.lastSeenAt;
  return newest === null ? null : newest * 1000;
}

/** Rows sharing one plug-in folder, shown as one: the first row speaks for all. */
export interface Item {
  key: string;
  row: InstallRow;
  rows: InstallRow[];
  versions: string[];
}

/** Folds rows with the same plug-in folder into the first one's item, keeping the order. */
export function foldByFolder(rows: InstallRow[]): Item[] {
  const items: Item[] = [];
  const byDir = new Map<string, Item>();
  for (const r of rows) {
    const dir = r.pluginDir ? `${r.dcc}\u0000${r.pluginDir}` : null;
    const into = dir ? byDir.get(dir) : undefined;
    if (into) {
      into.rows.push(r);
      into.versions.push(r.version);
      continue;
    }
    const item = { key: rowKey(r), row: r, rows: [r], versions: [r.version] };
    items.push(item);
    if (dir) byDir.set(dir, item);
  }
  return items;
}

export const itemName = (i: Item): string => `${DCC_NAMES[i.row.dcc]} ${i.versions.join(' · ')}`;

export const itemHolds = (i: Item, key: string | null | undefined): boolean => !!key && i.rows.some((r) => rowKey(r) === key);

const ATTENTION: PluginState[] = ['needs_repair', 'waiting_restart', 'update_available'];

/** Rows to repair, finish or update, in that order; the focused item first. */
export function attentionItems(rows: InstallRow[], focus?: string | null): Item[] {
  const picked = ATTENTION.flatMap((s) => rows.filter((r) => r.state === s));
  const items = foldByFolder(picked);
  const at = items.findIndex((i) => itemHolds(i, focus));
  if (at > 0) items.unshift(...items.splice(at, 1));
  return items;
}

/** One card per DCC that has rows other than unsupported ones, in DCC order. */
export function dccCards(rows: InstallRow[]): { dcc: DccToken; rows: InstallRow[] }[] {
  return DCC_ORDER.map((dcc) => ({ dcc, rows: rows.filter((r) => r.dcc === dcc && r.state !== 'unsupported') })).filter((c) => c.rows.length > 0);
}

export function unsupportedRows(rows: InstallRow[]): InstallRow[] {
  const order = (r: InstallRow) => DCC_ORDER.indexOf(r.dcc);
  return rows.filter((r) => r.state === 'unsupported').sort((a, b) => order(a) - order(b));
}

export function updateAllCandidates(rows: InstallRow[]): Item[] {
  return foldByFolder(
    rows.filter((r) => r.managed && r.isSupported && r.installable && r.latestVersion !== null && (r.state === 'update_available' || r.state === 'not_installed')),
  );
}

/** "Update all" is offered from two candidates on. */
export const updateAllShown = (candidates: Item[]): boolean => candidates.length >= 2;

/** The parts of the "Update all" tooltip, one per candidate. */
export function updateAllParts(candidates: Item[]): Text[] {
  return candidates.map((i) => ({
    key: i.row.state === 'update_available' ? 'update_all.tip_update' : 'update_all.tip_install',
    values: { name: itemName(i) },
  }));
}

/** A catalogue key under `app_v2.plugins` with its values. */
export interface Text {
  key: string;
  values?: Record<string, string | number>;
}

export type Verb = 'repair' | 'finish' | 'update' | 'install' | 'rescan' | 'manage';

/** Verbs that download the plug-in: locked while offline. */
export const NETWORK_VERBS: ReadonlySet<Verb> = new Set(['repair', 'update', 'install']);

/** The one obvious next step of a row, or null when it has none. */
export function primaryVerb(r: InstallRow): Verb | null {
  switch (r.state) {
    case 'needs_repair':
      return 'repair';
    case 'waiting_restart':
      return 'finish';
    case 'update_available':
      return 'update';
    case 'not_installed':
      if (!r.installable) return 'rescan';
      return r.latestVersion !== null || r.registryUnreachable ? 'install' : null;
    case 'unmanaged':
      return 'manage';
    default:
      return null;
  }
}

/** An installed version is known, or the state says something is there. */
export const isInstalled = (r: InstallRow): boolean => r.installedVersion !== null || r.state === 'needs_repair' || r.state === 'waiting_restart';

export type MenuId = 'reinstall' | 'open_folder' | 'unmanage' | 'release_notes' | 'separator' | 'uninstall';

/** The row menu of a card row, in order. */
export function rowMenu(r: InstallRow): MenuId[] {
  const installed = isInstalled(r);
  const unsupported = r.state === 'unsupported';
  const out: MenuId[] = [];
  if (installed && !unsupported && r.installable) out.push('reinstall');
  if (installed && r.installable) out.push('open_folder');
  if (!unsupported && r.state !== 'unmanaged') out.push('unmanage');
  if (!unsupported) out.push('release_notes');
  if (installed) out.push('separator', 'uninstall');
  return out;
}

/** Menu items that need the service. */
export const NETWORK_MENU: ReadonlySet<MenuId> = new Set(['reinstall', 'release_notes']);

/** Compares dotted versions; missing or unreadable parts count as 0. */
export function compareVersions(a: string, b: string): number {
  const pa = a.split('.');
  const pb = b.split('.');
  for (let i = 0; i < Math.max(pa.length, pb.length); i += 1) {
    const x = Number.parseInt(pa[i] ?? '', 10);
    const y = Number.parseInt(pb[i] ?? '', 10);
    const d = (Number.isNaN(x) ? 0 : x) - (Number.isNaN(y) ? 0 : y);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

export interface FarmLimit {
  side: 'below' | 'above';
  owner: 'plugin' | 'farm' | 'testing';
  at: string;
}

/** Where a version falls outside the farm's window, or null inside it (or with no entry for its DCC). */
export function farmLimit(r: Pick<InstallRow, 'dcc' | 'version'>, support: FarmSupport[]): FarmLimit | null {
  const entry = support.find((s) => s.dcc === r.dcc);
  if (!entry) return null;
  if (entry.floor !== '' && compareVersions(r.version, entry.floor) < 0) return { side: 'below', owner: entry.floorOwner, at: entry.floor };
  if (entry.ceiling !== '' && compareVersions(r.version, entry.ceiling) > 0) return { side: 'above', owner: 'testing', at: entry.ceiling };
  return null;
}

/** The sentence that explains a limit, as catalogue parts joined by the screen. */
export function limitTexts(limit: FarmLimit, r: InstallRow): Text[] {
  const values = { product: DCC_NAMES[r.dcc], at: limit.at };
  if (limit.side === 'above') return [{ key: 'limit.above', values }];
  if (limit.owner === 'farm') return [{ key: 'limit.farm_floor', values }];
  const head = { key: r.dcc === 'blender' ? 'limit.plugin_floor_blender' : 'limit.plugin_floor', values };
  return [head, { key: 'limit.dash' }, { key: isInstalled(r) ? 'limit.cannot_submit' : 'limit.may_not_run' }];
}

/** Installed below the plug-in's own floor: such a row can only lose its plug-in. */
export function belowPluginFloor(r: InstallRow, support: FarmSupport[]): boolean {
  const limit = farmLimit(r, support);
  return isInstalled(r) && limit?.side === 'below' && limit.owner === 'plugin';
}

/** The one button of an unsupported row. */
export function unsupportedButton(r: InstallRow, support: FarmSupport[]): 'uninstall' | 'reinstall' | 'install_anyway' {
  if (belowPluginFloor(r, support)) return 'uninstall';
  return isInstalled(r) ? 'reinstall' : 'install_anyway';
}

/** The menu of an unsupported row. */
export function unsupportedMenu(r: InstallRow, support: FarmSupport[]): MenuId[] {
  if (!isInstalled(r)) return [];
  if (belowPluginFloor(r, support)) return r.installable ? ['reinstall', 'open_folder'] : ['reinstall'];
  return [...(r.installable ? (['open_folder'] as MenuId[]) : []), 'separator', 'uninstall'];
}

export type Emphasis = { kind: 'scan' } | { kind: 'update_all' } | { kind: 'item'; key: string; verb: Verb } | null;

/** The page's one emphasised action. */
export function emphasis(s: { rows: number; legacy: boolean; busy: boolean; autoUpdate: boolean; updateAll: boolean; attention: Item[] }): Emphasis {
  if (s.legacy || s.busy) return null;
  if (s.rows === 0) return { kind: 'scan' };
  if (!s.autoUpdate && s.updateAll) return { kind: 'update_all' };
  const first = s.attention[0];
  const verb = first ? primaryVerb(first.row) : null;
  return first && verb ? { kind: 'item', key: first.key, verb } : null;
}

/** The header's summary line: its parts, each a run of texts, shown joined with " · ". */
export function summaryTexts(rows: InstallRow[]): Text[][] {
  if (rows.length === 0) return [[{ key: 'summary.none' }]];
  const apps = new Set(rows.map((r) => r.dcc)).size;
  const out: Text[][] = [[{ key: 'summary.detected', values: { n: rows.length, k: apps } }]];
  const upToDate = rows.filter((r) => r.state === 'up_to_date').length;
  const notInstalled = rows.filter((r) => r.state === 'not_installed');
  const setup = notInstalled.filter((r) => !r.installable).length;
  if (upToDate > 0) out.push([{ key: 'summary.up_to_date', values: { u: upToDate } }]);
  if (notInstalled.length > 0) {
    const part: Text[] = [{ key: 'summary.not_installed', values: { i: notInstalled.length } }];
    if (setup > 0) part.push({ key: 'summary.setup_first', values: { n: setup } });
    out.push(part);
  }
  return out;
}

/** "The farm accepts this version / both versions / all {n} versions". */
export function farmLineKey(n: number): Text {
  if (n === 1) return { key: 'card.farm_one' };
  if (n === 2) return { key: 'card.farm_two' };
  return { key: 'card.farm_all', values: { n } };
}

const majorOf = (v: string): string => v.split('.')[0];

export type FarmNote = { kind: 'farm'; addons: string; lines: Array<{ app: string; addons: string }> } | { kind: 'built_in'; dcc: DccToken; comingSoon: boolean };

/** A card's farm note: the add-ons the farm offers for the card's versions, else the built-in note. */
export function farmNote(dcc: DccToken, rows: InstallRow[], versions: FarmVersions): FarmNote {
  if ((dcc === '3dsmax' || dcc === 'maya') && versions) {
    const byMajor = obj(versions[dcc]);
    const all: string[] = [];
    const lines: Array<{ app: string; addons: string }> = [];
    for (const v of [...new Set(rows.map((r) => majorOf(r.version)))]) {
      const here: string[] = [];
      for (const addon of Object.values(obj(byMajor[v]))) {
        const a = obj(addon);
        if (a.status !== 'available' || text(a.addon_name) === '') continue;
        const label = `${text(a.addon_name)} ${text(a.version)}`.trim();
        if (!here.includes(label)) here.push(label);
        if (!all.includes(label)) all.push(label);
      }
      if (here.length > 0) lines.push({ app: `${DCC_NAMES[dcc]} ${v}`, addons: here.join(' · ') });
    }
    if (all.length > 0) return { kind: 'farm', addons: all.join(' · '), lines };
  }
  const comingSoon = dcc === 'houdini' && rows.every((r) => r.latestVersion === null && !r.registryUnreachable);
  return { kind: 'built_in', dcc, comingSoon };
}

/** "Farm accepts" of the empty page: each application of this system with its range. */
export function farmAcceptsLine(platform: Platform, support: FarmSupport[]): string {
  return dccsFor(platform)
    .map((d) => {
      const accepts = support.find((s) => s.dcc === d)?.accepts;
      return accepts ? `${DCC_NAMES[d]} ${accepts}` : DCC_NAMES[d];
    })
    .join(' · ');
}

const RENDERER_NAMES: Record<string, string> = {
  vray: 'V-Ray',
  corona: 'Corona',
  arnold: 'Arnold',
  redshift: 'Redshift',
  karma: 'Karma',
  cycles: 'Cycles',
  eevee: 'EEVEE',
  standard: 'Standard',
  physical: 'Physical',
};

/** The renderers of an install, each shown once with its version. */
export function rendererLabels(renderers: Renderer[]): string[] {
  const out: string[] = [];
  for (const r of renderers) {
    const label = `${RENDERER_NAMES[r.name] ?? r.name} ${r.version}`.trim();
    if (!out.includes(label)) out.push(label);
  }
  return out;
}

/** {close}: the DCC name for an item of several versions, else its name and version. */
export const closeName = (i: Item): string => (i.versions.length > 1 ? DCC_NAMES[i.row.dcc] : rowName(i.row));

/** Joins with ", " and puts `and` before the last. */
export function joinAnd(parts: string[], and: string): string {
  if (parts.length <= 1) return parts.join('');
  return `${parts.slice(0, -1).join(', ')} ${and} ${parts[parts.length - 1]}`;
}

export type Band =
  | { kind: 'note'; text: string }
  | { kind: 'c4d_prefs'; year: string; name: string; autoUpdate: boolean }
  | { kind: 'not_available'; tip: string }
  | { kind: 'none_published' }
  | { kind: 'install_hint'; autoUpdate: boolean }
  | { kind: 'unmanaged'; installed: boolean }
  | null;

const C4D_PREFS = new Set(['dcc.prefs_missing', 'dcc.gui_prefs_missing']);

/** What a card row's band says: its note, else an explanation of its state. */
export function bandOf(r: InstallRow, note: string | undefined, autoUpdate: boolean): Band {
  if (note) return { kind: 'note', text: note };
  if (r.state === 'not_installed' && !r.installable) {
    if (r.dcc === 'cinema4d' && (!r.lastErrorCode || C4D_PREFS.has(r.lastErrorCode.code))) {
      const year = text(r.lastErrorCode?.params.year) || r.version;
      return { kind: 'c4d_prefs', year, name: rowName(r), autoUpdate };
    }
    return { kind: 'not_available', tip: r.lastError ?? '' };
  }
  if (r.state === 'not_installed') return primaryVerb(r) === null ? { kind: 'none_published' } : { kind: 'install_hint', autoUpdate };
  if (r.state === 'unmanaged') return { kind: 'unmanaged', installed: isInstalled(r) };
  return null;
}

/** Rows of a shared install after the first show "Shared install" in place of a verb. */
export function sharedFollower(r: InstallRow, rows: InstallRow[]): InstallRow | null {
  if (!r.sharedInstall || !r.pluginDir) return null;
  const first = rows.find((o) => o.dcc === r.dcc && o.pluginDir === r.pluginDir);
  return first && first !== r ? first : null;
}

/** The catalogue key of a command error: `errors.<code>` with "." and "-" as "_". */
export const errorKey = (code: string): string => `errors.${code.replace(/[.-]/g, '_')}`;

/** A row answered by "Add a folder" replaces the row with the same key and path, else joins the end. */
export function withAdded(rows: InstallRow[], added: InstallRow): InstallRow[] {
  const at = rows.findIndex((r) => rowKey(r) === rowKey(added) && r.installPath === added.installPath);
  if (at < 0) return [...rows, added];
  return rows.map((r, i) => (i === at ? added : r));
}

/** Minutes since the scan, at least 1. */
export const minutesSince = (scanAt: number, now: number): number => Math.max(1, Math.floor((now - scanAt) / 60_000));

const HOME = /^(home|users)$/i;

/**
 * A path shortened in the middle with "…" to at most `max` characters where it can be: the last segments stay
 * whole, as many as fit (at least one), and so do the first segment, or the first three under a user's home.
 */
export function shortenPath(path: string, max = 56): string {
  if (path.length <= max) return path;
  const sep = path.includes('\\') && !path.includes('/') ? '\\' : '/';
  const lead = path.startsWith(sep) ? (path.startsWith(sep + sep) ? sep + sep : sep) : '';
  const segs = path.split(/[\\/]/).filter((s) => s !== '');
  const home = HOME.test(segs[0] ?? '') || (/^[a-z]:$/i.test(segs[0] ?? '') && HOME.test(segs[1] ?? ''));
  const headCount = home ? 3 : 1;
  if (segs.length <= headCount + 1) return path;
  const head = lead + segs.slice(0, headCount).join(sep);
  let tailCount = 1;
  const shown = (n: number) => `${head}${sep}…${sep}${segs.slice(-n).join(sep)}`;
  while (tailCount + 1 < segs.length - headCount && shown(tailCount + 1).length <= max) tailCount += 1;
  return shown(tailCount);
}

/**
 * A command error as the row or the page shows it: the catalogue's `errors.<code>` filled with the error's params
 * when the catalogue has it, else the error's own message; nothing for an error without either.
 */
export function errorText(e: unknown, i18n: { t(key: string, values?: Record<string, unknown>): string; has(key: string): boolean }): string {
  if (!e || typeof e !== 'object') return typeof e === 'string' ? e : '';
  const o = e as Record<string, unknown>;
  if (typeof o.code === 'string' && o.code !== '') {
    const key = `app_v2.plugins.${errorKey(o.code)}`;
    if (i18n.has(key)) return i18n.t(key, obj(o.params));
  }
  return typeof o.message === 'string' ? o.message : '';
}

/** How much longer "Scanning…" stays after a scan that started at `startedAt` ended at `now`. */
export const scanHoldLeft = (startedAt: number, now: number): number => Math.max(0, SCAN_HOLD_MS - (now - startedAt));

/** The arguments of `dcc_browse_for_dcc` for "Add a folder": the path trimmed and nothing else; null when blank. */
export function addFolderArgs(dcc: DccToken, path: string): { dcc: DccToken; path: string; mustExist: true } | null {
  const trimmed = path.trim();
  return trimmed === '' ? null : { dcc, path: trimmed, mustExist: true };
}

/** F5 without modifiers, or Ctrl/⌘+R without Shift or Alt, not auto-repeated: scan instead of reloading. */
export function isScanKey(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey' | 'repeat'>): boolean {
  if (e.repeat) return false;
  if (e.key === 'F5') return !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey;
  return (e.key === 'r' || e.key === 'R') && (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey;
}

export type FirstRunVerb = 'install' | 'update' | 'repair' | 'finish';

/**
 * The first-run panel's line per application with visible installations, in the screen's DCC order: its distinct
 * versions and the verb of the first version whose plug-in action is enabled, or null.
 */
export function firstRunLines(rows: InstallRow[], platform: Platform): { dcc: DccToken; versions: string[]; verb: FirstRunVerb | null; version: string | null }[] {
  return dccsFor(platform).flatMap((dcc) => {
    const own = rows.filter((r) => r.dcc === dcc);
    if (own.length === 0) return [];
    const versions = [...new Set(own.map((r) => r.version))];
    let verb: FirstRunVerb | null = null;
    let version: string | null = null;
    for (const r of own) {
      const v = primaryVerb(r);
      if (v === 'install' || v === 'update' || v === 'repair' || v === 'finish') {
        verb = v;
        version = r.version;
        break;
      }
    }
    return [{ dcc, versions, verb, version }];
  });
}

/** The applications the first-run panel says jobs come from: 3ds Max only where it runs (not macOS, not Linux). */
export function firstRunApps(platform: Platform): string[] {
  const offered = new Set(dccsFor(platform));
  return (['3dsmax', 'maya', 'cinema4d', 'blender'] as const).filter((d) => offered.has(d)).map((d) => DCC_NAMES[d]);
}
