// The storage space screen's rules that need no page: folder paths and prefixes, listing rows and their order, the
// filter, the per-folder view list, the create-folder field, the target folder of an upload, the upload status and
// the keyboard moves. Both layouts use them.

// ---- paths ------------------------------------------------------------------------------------------------------

/** The account's space root: its prefix with a "/" at the end. */
export function spaceRoot(prefix: string): string {
  return prefix.endsWith('/') ? prefix : `${prefix}/`;
}

/** A segment the page never follows: it would name the folder itself or climb out of it. */
export const unsafeSegment = (s: string) => s === '' || s === '.' || s === '..';

/**
 * The browse path of a `path` query: slashes trimmed, and no empty, "." or ".." segment, so that no address (and
 * no folder named "..") can take the listing above the space root.
 */
export function browsePath(query: string | null | undefined): string {
  return (query ?? '')
    .split('/')
    .filter((s) => !unsafeSegment(s))
    .join('/');
}

export const segmentsOf = (path: string) => path.split('/').filter((s) => s !== '');

/** The prefix listed for a folder: root + path + "/" (the root alone at the top). */
export function folderPrefix(root: string, path: string): string {
  return path === '' ? root : `${root}${path}/`;
}

/** The page address of a folder. */
export function folderHref(path: string): string {
  return path === '' ? '/spaces' : `/spaces?path=${encodeURIComponent(path)}`;
}

export const joinPath = (base: string, name: string) => (base === '' ? name : `${base}/${name}`);

/** A target is inside the current folder when it is the folder or below it; at the root every target is. */
export function insideFolder(target: string, path: string): boolean {
  return path === '' || target === path || target.startsWith(`${path}/`);
}

/** The folder's display name: its last segment, or `rootName` at the root. */
export const folderName = (path: string, rootName: string) => segmentsOf(path).pop() ?? rootName;

// ---- listing rows -----------------------------------------------------------------------------------------------

export interface ListingEntry {
  key?: unknown;
  name?: unknown;
  size?: unknown;
  is_folder?: unknown;
  mtime?: unknown;
}

export type NodeKind = 'folder' | 'scene' | 'image' | 'file';
export type Dcc = '3dsmax' | 'maya' | 'c4d' | 'houdini' | 'blend';

export interface SpaceNode {
  key: string;
  path: string;
  name: string;
  folder: boolean;
  kind: NodeKind;
  ext: string;
  dcc?: Dcc;
  system?: 'output' | 'plugin';
  size?: number;
  /** Milliseconds since the epoch. */
  modified?: number;
}

export const OUTPUT_FOLDER = 'VelmoraOutput';
export const PLUGIN_FOLDER = 'autopackage';

const SCENE_DCC: Record<string, Dcc> = { max: '3dsmax', ma: 'maya', mb: 'maya', c4d: 'c4d', hip: 'houdini', hipnc: 'houdini', blend: 'blend' };
const IMAGE_EXT = new Set(['jpg', 'jpeg', 'png', 'exr', 'tif', 'tiff', 'tga', 'hdr', 'bmp', 'psd']);

/** The extension: letters, digits and "~" after the last dot, lower-cased; "" when there is none. */
export function extensionOf(name: string): string {
  const m = /\.([A-Za-z0-9~]+)$/.exec(name);
  return m ? m[1].toLowerCase() : '';
}

export const sceneDcc = (name: string): Dcc | undefined => SCENE_DCC[extensionOf(name)];

export function toNode(entry: ListingEntry, root: string, path: string): SpaceNode | null {
  if (typeof entry?.key !== 'string' || typeof entry.name !== 'string') return null;
  const key = entry.key;
  const name = entry.name;
  const folder = entry.is_folder === true;
  const rel = key.startsWith(root) ? key.slice(root.length).replace(/^\/+|\/+$/g, '') : joinPath(path, name);
  const ext = folder ? '' : extensionOf(name);
  const dcc = folder ? undefined : SCENE_DCC[ext];
  const node: SpaceNode = { key, path: rel, name, folder, kind: folder ? 'folder' : dcc ? 'scene' : IMAGE_EXT.has(ext) ? 'image' : 'file', ext };
  if (dcc) node.dcc = dcc;
  if (folder && path === '') {
    if (name === OUTPUT_FOLDER) node.system = 'output';
    else if (name === PLUGIN_FOLDER) node.system = 'plugin';
  }
  if (!folder) {
    node.size = typeof entry.size === 'number' && Number.isFinite(entry.size) ? entry.size : 0;
    const t = typeof entry.mtime === 'string' ? Date.parse(entry.mtime) : NaN;
    if (Number.isFinite(t)) node.modified = t;
  }
  return node;
}

export function toNodes(entries: unknown, root: string, path: string): SpaceNode[] {
  if (!Array.isArray(entries)) return [];
  return entries.flatMap((e) => {
    const n = toNode(e as ListingEntry, root, path);
    return n ? [n] : [];
  });
}

/** A folder the page can open: its name cannot name the folder itself or its parent. */
export const canOpen = (node: SpaceNode) => node.folder && !unsafeSegment(node.name) && !node.name.includes('/');

export function rankOf(node: SpaceNode): number {
  if (node.system === 'output') return 0;
  if (node.system === 'plugin') return 1;
  if (node.folder) return 2;
  if (node.kind === 'scene') return 3;
  return 4;
}

export type SortKey = 'name' | 'size' | 'modified';
export interface Sort {
  key: SortKey;
  dir: 'asc' | 'desc';
}
export const DEFAULT_SORT: Sort = { key: 'name', dir: 'asc' };

// Numeric runs by value, case and accents ignored, the same on every machine whatever its language.
const collator = new Intl.Collator('en', { numeric: true, sensitivity: 'base' });
export const compareNames = (a: string, b: string) => collator.compare(a, b);

/** The order of two rows: grouped by rank, then by the chosen column; ties in size or date keep the name order. */
function nodeOrder(sort: Sort): (a: SpaceNode, b: SpaceNode) => number {
  const sign = sort.dir === 'asc' ? 1 : -1;
  const value = (n: SpaceNode) => (sort.key === 'size' ? (n.size ?? -1) : (n.modified ?? 0));
  return (a, b) => {
    const rank = rankOf(a) - rankOf(b);
    if (rank !== 0) return rank;
    if (sort.key === 'name') return sign * compareNames(a.name, b.name);
    const by = value(a) - value(b);
    return by !== 0 ? sign * by : compareNames(a.name, b.name);
  };
}

/** Grouped by rank, then by the chosen column; ties in size or date keep the name order. */
export function sortNodes(nodes: readonly SpaceNode[], sort: Sort): SpaceNode[] {
  return [...nodes].sort(nodeOrder(sort));
}

export interface SortedListing {
  nodes: readonly SpaceNode[];
  sort: Sort;
  sorted: SpaceNode[];
}

/**
 * The rows of `nodes` in the order of `sort`, the same as sortNodes gives. When `nodes` only adds rows at the end of
 * what `before` sorted in the same order (a further listing page), only the new rows are sorted and merged in: a
 * big folder then costs one sort of each page, not a sort of everything listed so far per page. Names compare
 * through the collator, which is slow enough for that to matter at ten thousand rows.
 */
export function sortGrown(before: SortedListing | null, nodes: readonly SpaceNode[], sort: Sort): SpaceNode[] {
  if (before === null || before.sort.key !== sort.key || before.sort.dir !== sort.dir || !startsWith(nodes, before.nodes)) return sortNodes(nodes, sort);
  const order = nodeOrder(sort);
  const added = nodes.slice(before.nodes.length).sort(order);
  const old = before.sorted;
  const out: SpaceNode[] = new Array(old.length + added.length);
  let i = 0;
  let j = 0;
  let k = 0;
  // Ties take the earlier row first, as the stable sort of the whole list does.
  while (i < old.length && j < added.length) out[k++] = order(added[j], old[i]) < 0 ? added[j++] : old[i++];
  while (i < old.length) out[k++] = old[i++];
  while (j < added.length) out[k++] = added[j++];
  return out;
}

function startsWith(list: readonly SpaceNode[], head: readonly SpaceNode[]): boolean {
  if (head.length > list.length) return false;
  for (let i = 0; i < head.length; i++) if (list[i] !== head[i]) return false;
  return true;
}

/** The header click: the active column flips, another column starts ascending. */
export const nextSort = (sort: Sort, key: SortKey): Sort => (sort.key === key ? { key, dir: sort.dir === 'asc' ? 'desc' : 'asc' } : { key, dir: 'asc' });

export function filterNodes(nodes: readonly SpaceNode[], query: string): SpaceNode[] {
  const q = query.trim().toLowerCase();
  return q === '' ? [...nodes] : nodes.filter((n) => n.name.toLowerCase().includes(q));
}

/** The count text of a listing with more pages: a "+" right after its first number ("1,000 files" → "1,000+ files"). */
export function withPlus(text: string): string {
  return text.replace(/\d(?:[\d.,'\s\u00a0\u202f]*\d)?/, (n) => `${n}+`);
}

// ---- the per-folder view ----------------------------------------------------------------------------------------

export type View = 'list' | 'grid';
export type ViewList = Array<[string, View]>;
export const MAX_VIEW_PAIRS = 200;

/** The stored list: anything but a list of [text, "list" | "grid"] pairs reads as empty; a later pair wins. */
export function parseViewList(stored: unknown): ViewList {
  let value: unknown = stored;
  if (typeof stored === 'string') {
    try {
      value = JSON.parse(stored);
    } catch {
      return [];
    }
  }
  if (!Array.isArray(value)) return [];
  let out: ViewList = [];
  for (const pair of value) {
    if (!Array.isArray(pair) || pair.length !== 2 || typeof pair[0] !== 'string' || (pair[1] !== 'list' && pair[1] !== 'grid')) return [];
    out = out.filter(([folder]) => folder !== pair[0]);
    out.push([pair[0], pair[1]]);
  }
  return out.slice(-MAX_VIEW_PAIRS);
}

/** The folder's view: its pair, else grid at the root and list elsewhere. */
export function viewFor(list: ViewList, path: string): View {
  const pair = list.find(([folder]) => folder === path);
  return pair ? pair[1] : path === '' ? 'grid' : 'list';
}

export function chooseView(list: ViewList, path: string, view: View): ViewList {
  return [...list.filter(([folder]) => folder !== path), [path, view] as [string, View]].slice(-MAX_VIEW_PAIRS);
}

// ---- the create-folder field ------------------------------------------------------------------------------------

/**
 * The typed name or path as the folders it makes: NULs out, "\" as "/", ":" out, runs of "/" as one, "/" trimmed
 * at both ends, blanks trimmed. "." and ".." segments go too, so a typed path never climbs out of the folder.
 */
export function normaliseFolderInput(text: string): string {
  const cleaned = text
    .replace(/\u0000/g, '')
    .replace(/\\/g, '/')
    .replace(/:/g, '')
    .replace(/\/+/g, '/')
    .replace(/^\/+|\/+$/g, '')
    .trim();
  return cleaned
    .split('/')
    .filter((s) => !unsafeSegment(s.trim()))
    .join('/');
}

export const levelsOf = (name: string) => segmentsOf(name).length;

/** The relPath sent to create the folder. */
export const createRelPath = (path: string, name: string) => joinPath(path, name);

// ---- where an upload lands --------------------------------------------------------------------------------------

export interface TargetInput {
  /** The browse path the upload was started from. */
  browse: string;
  /** The single local folder picked, when the upload was exactly one folder and no files. */
  singleFolder?: string | null;
  keepLocal: boolean;
  /** The entries' paths inside the space. */
  rels: readonly string[];
}

const folderPart = (rel: string) => segmentsOf(rel).slice(0, -1);
const sameRun = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((s, i) => s === b[i]);

export function uploadTarget({ browse, singleFolder, keepLocal, rels }: TargetInput): string {
  const browseSegs = segmentsOf(browse);
  if (singleFolder) {
    const local = segmentsOf(singleFolder.replace(/[:\\]/g, '/'));
    const name = local[local.length - 1] ?? '';
    const entry = rels.length > 0 ? folderPart(rels[0]) : [];
    const c = entry.length >= browseSegs.length && sameRun(entry.slice(0, browseSegs.length), browseSegs) ? browseSegs.length : 0;
    for (let d = local.length; d >= 1 && entry.length > 0; d--) {
      if (c + d <= entry.length && sameRun(local.slice(-d), entry.slice(c, c + d))) return entry.slice(0, c + d).join('/');
    }
    return joinPath(browseSegs.join('/'), name);
  }
  if (keepLocal && rels.length > 0) {
    let common = folderPart(rels[0]);
    for (const rel of rels.slice(1)) {
      const f = folderPart(rel);
      let i = 0;
      while (i < common.length && i < f.length && common[i] === f[i]) i++;
      common = common.slice(0, i);
    }
    const run = common.join('/');
    if (common.length > browseSegs.length && (browseSegs.length === 0 || run.startsWith(`${browseSegs.join('/')}/`))) return run;
  }
  return browseSegs.join('/');
}

// ---- the upload status ------------------------------------------------------------------------------------------

export type StatusPhase = 'uploading' | 'stalled' | 'partial' | 'error' | 'complete';

export interface TaskLike {
  id: string;
  jobId?: string | null;
  phase: string;
  filesDone?: number;
  filesTotal?: number;
  bytesDone?: number;
  bytesTotal?: number;
  entries?: readonly unknown[] | null;
}

export interface RowLike {
  id: number;
  engineId?: string | null;
  state?: string;
  reasonCode?: string | null;
  target?: string | null;
  guideSeen?: boolean;
  bytesTotal?: number;
  bytesDone?: number;
  filesTotal?: number;
  filesDone?: number;
  startedAt?: number | null;
  finishedAt?: number | null;
}

export interface UploadStatus {
  taskId?: string;
  rowId?: number;
  phase: StatusPhase;
  full: boolean;
  target: string;
  bytesDone: number;
  bytesTotal: number;
  filesDone: number;
  filesTotal: number;
  canRetry: boolean;
  guideSeen: boolean;
}

const TASK_PHASE: Record<string, StatusPhase> = {
  scanning: 'uploading',
  preparing: 'uploading',
  uploading: 'uploading',
  stalled: 'stalled',
  partial: 'partial',
  error: 'error',
  complete: 'complete',
  syncDeferred: 'complete',
};
const ROW_PHASE: Record<string, StatusPhase> = {
  running: 'uploading',
  complete: 'complete',
  'sync-deferred': 'complete',
  partial: 'partial',
  failed: 'error',
  interrupted: 'error',
};

const n0 = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

export interface StatusInput {
  tasks: readonly TaskLike[];
  rows: readonly RowLike[];
  /** Target folders fixed per task id. */
  targets: ReadonlyMap<string, string>;
  /** The browse path each task was started from. */
  startedFrom: ReadonlyMap<string, string>;
  path: string;
  /** The visit start, in ms. */
  visitStart: number;
}

/** The folder a task uploads into: the target fixed for it, else its row's, else the folder it was started from. */
export function taskTarget(task: TaskLike, rows: readonly RowLike[], targets: ReadonlyMap<string, string>, startedFrom: ReadonlyMap<string, string>): string | undefined {
  const row = task.jobId ? rows.find((r) => r.engineId === task.jobId) : undefined;
  const target = targets.get(task.id) ?? row?.target ?? startedFrom.get(task.id);
  return target === null ? undefined : target;
}

/** The one upload the screen speaks of: the first task with a known target, else a row of this visit here. */
export function uploadStatus({ tasks, rows, targets, startedFrom, path, visitStart }: StatusInput): UploadStatus | null {
  for (const task of tasks) {
    const phase = TASK_PHASE[task.phase];
    if (!phase) continue;
    const row = task.jobId ? rows.find((r) => r.engineId === task.jobId) : undefined;
    const target = taskTarget(task, rows, targets, startedFrom);
    if (target === undefined) continue;
    return {
      taskId: task.id,
      rowId: row?.id,
      phase,
      full: row?.reasonCode === 'uploads.quota-exceeded',
      target,
      bytesDone: n0(task.bytesDone),
      bytesTotal: n0(task.bytesTotal) || n0(row?.bytesTotal),
      filesDone: n0(task.filesDone),
      filesTotal: n0(task.filesTotal),
      canRetry: Array.isArray(task.entries) && task.entries.length > 0,
      guideSeen: row?.guideSeen === true,
    };
  }
  const ms = (s: unknown) => n0(s) * 1000;
  for (const row of rows) {
    const phase = ROW_PHASE[row.state ?? ''];
    if (!phase || typeof row.target !== 'string') continue;
    const ofVisit =
      row.state === 'running' || ms(row.startedAt) >= visitStart || (row.state !== 'interrupted' && ms(row.finishedAt) >= visitStart);
    if (!ofVisit || !insideFolder(row.target, path)) continue;
    return {
      rowId: row.id,
      phase,
      full: row.reasonCode === 'uploads.quota-exceeded',
      target: row.target,
      bytesDone: n0(row.bytesDone),
      bytesTotal: n0(row.bytesTotal),
      filesDone: n0(row.filesDone),
      filesTotal: n0(row.filesTotal),
      canRetry: false,
      guideSeen: row.guideSeen === true,
    };
  }
  return null;
}

/** The visit start kept in the session: a stored positive time not in the future, else now (then stored). */
export function visitStartOf(stored: string | null, now: number): { start: number; store: boolean } {
  const v = stored === null ? NaN : Number(stored);
  if (Number.isFinite(v) && v > 0 && v <= now) return { start: v, store: false };
  return { start: now, store: true };
}

/** A folder shows the upload's chip when it is the target or on the way to it. */
export const onTargetWay = (folder: string, target: string) => target === folder || target.startsWith(`${folder}/`);

// ---- plug-in hints ----------------------------------------------------------------------------------------------

export interface Installation {
  dcc?: unknown;
  version?: unknown;
  plugin?: { state?: unknown; installable?: unknown } | null;
}

export type PlanKind = 'noplatform' | 'ready' | 'repair' | 'install' | 'other' | 'absent';

const DCC_OF_INSTALL: Record<string, Dcc> = { cinema4d: 'c4d', blender: 'blend', '3dsmax': '3dsmax', maya: 'maya', houdini: 'houdini', c4d: 'c4d', blend: 'blend' };

/**
 * How the user submits a scene of `dcc` from this computer. 3ds Max runs on neither macOS nor Linux: there the
 * plan says so ("noplatform") whatever is installed.
 */
export function pluginPlan(platform: string, dcc: Dcc, installs: readonly Installation[]): { plan: PlanKind; versions: string[] } {
  if (dcc === '3dsmax' && (platform === 'macos' || platform === 'linux')) return { plan: 'noplatform', versions: [] };
  const mine = installs.filter((i) => typeof i?.dcc === 'string' && DCC_OF_INSTALL[i.dcc] === dcc);
  const state = (i: Installation) => (typeof i.plugin?.state === 'string' ? i.plugin.state : '');
  const versions = (list: Installation[]) => list.map((i) => String(i.version ?? '')).filter((v) => v !== '');
  if (mine.some((i) => ['up_to_date', 'update_available', 'waiting_restart'].includes(state(i)))) return { plan: 'ready', versions: [] };
  const repair = mine.filter((i) => state(i) === 'needs_repair');
  if (repair.length > 0) return { plan: 'repair', versions: versions(repair) };
  const install = mine.filter((i) => state(i) === 'not_installed' && i.plugin?.installable !== false);
  if (install.length > 0) return { plan: 'install', versions: versions(install) };
  if (mine.length > 0) return { plan: 'other', versions: [] };
  return { plan: 'absent', versions: [] };
}

// ---- keyboard ---------------------------------------------------------------------------------------------------

/** The item a key moves the roving tab stop to, or undefined when the key is not a move. */
export function rovingMove(key: string, at: number, count: number, grid: boolean, columns: number): number | undefined {
  if (count === 0) return undefined;
  const step = grid ? Math.max(1, columns) : 1;
  const clamp = (i: number) => Math.min(count - 1, Math.max(0, i));
  switch (key) {
    case 'ArrowDown':
      return clamp(at + step);
    case 'ArrowUp':
      return clamp(at - step);
    case 'ArrowRight':
      return grid ? clamp(at + 1) : undefined;
    case 'ArrowLeft':
      return grid ? clamp(at - 1) : undefined;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return undefined;
  }
}

/** Every item selected, or none when every item already was: the select-all box and Ctrl+A, over the items shown. */
export const selectAllOf = (shown: readonly SpaceNode[], selected: ReadonlySet<string>): Set<string> =>
  shown.every((n) => selected.has(n.key)) ? new Set() : new Set(shown.map((n) => n.key));

// ---- the listing window -----------------------------------------------------------------------------------------

/** The listing's rows from `start` up to, not including, `end`. */
export interface RowSpan {
  start: number;
  end: number;
}

/** Rows rendered beyond each edge of the view, so that a scroll of a few rows shows rows already laid out. */
export const OVERSCAN = 8;

/** Rows that must stay rendered beyond each edge of the view before a window already rendered is kept. */
export const KEEP_MARGIN = 2;

/**
 * The rows of a listing of `count` rows, each `rowHeight` high, that meet the view from `top` to `bottom` (pixels
 * from the first row's top edge; negative when the view ends above it), with `overscan` rows beyond each edge.
 * The window rendered now, `current`, is kept while it still reaches `KEEP_MARGIN` rows beyond the view: the list
 * then renders again every few rows of a scroll rather than at every row, and a small shift of the scroll position
 * (the browser keeping a row in place as rows around it change) never asks for another window.
 */
export function rowWindow(count: number, rowHeight: number, top: number, bottom: number, overscan = OVERSCAN, current?: RowSpan): RowSpan {
  const clamp = (i: number, low: number) => Math.min(count, Math.max(low, i));
  const first = Math.floor(top / rowHeight);
  const last = Math.ceil(bottom / rowHeight);
  if (current && current.end <= count && current.start <= clamp(first - KEEP_MARGIN, 0) && current.end >= clamp(last + KEEP_MARGIN, 0)) return current;
  const start = clamp(first - overscan, 0);
  return { start, end: clamp(last + overscan, start) };
}

/** A run of rendered rows, or a gap that stands for `rows` rows out of view. */
export type ListPart = { from: number; to: number } | { rows: number };

/**
 * What a windowed listing renders, in order: the rows of `span`, and each row of `pinned` outside it (the tab stop,
 * the row whose menu is open), with gaps for the rows between.
 */
export function windowParts(count: number, span: RowSpan, pinned: readonly number[]): ListPart[] {
  const runs: RowSpan[] = [];
  if (span.end > span.start) runs.push(span);
  for (const i of pinned) if (i >= 0 && i < count && (i < span.start || i >= span.end)) runs.push({ start: i, end: i + 1 });
  runs.sort((a, b) => a.start - b.start);
  const parts: ListPart[] = [];
  let at = 0;
  for (const run of runs) {
    if (run.start < at) continue;
    if (run.start > at) parts.push({ rows: run.start - at });
    parts.push({ from: run.start, to: run.end });
    at = run.end;
  }
  if (count > at) parts.push({ rows: count - at });
  return parts;
}

/** The drop hint's source of files: the platform's file manager. */
export function fileManagerName(platform: string): 'finder' | 'file_manager' | 'explorer' {
  return platform === 'macos' ? 'finder' : platform === 'linux' ? 'file_manager' : 'explorer';
}

// ---- file tiers -------------------------------------------------------------------------------------------------

// How much a missing file matters to a render: the upload task list's rule, under the name these screens use.
export { fileTier as tierOf, type Tier } from '../uploads/rules';
