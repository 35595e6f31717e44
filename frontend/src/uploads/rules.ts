// The pure rules of the upload task list: how a pick becomes the entry list the upload engine takes, how scene
// texts name their assets, which missing files matter for rendering, how a finished run reads, and where an
// upload lands. No state and no commands here, so every rule is checked by a table.

export type Tier = 'T0' | 'T1' | 'T2' | 'T3';

export type UploadPhase =
  | 'scanning'
  | 'preparing'
  | 'uploading'
  | 'stalled'
  | 'complete'
  | 'syncDeferred'
  | 'partial'
  | 'cancelled'
  | 'error';

export interface UploadEntry {
  path: string;
  rel: string;
  size?: number;
  restat?: boolean;
}

export interface OmittedKey {
  key: string;
  reason?: string | null;
}

export interface AcceptedKey {
  key: string;
  reason: string;
  tier: Tier;
}

// ---- tiers ----

const TEMP_EXT = new Set(['bak', 'tmp', 'temp', 'autosave', 'swatch', 'thumb', 'thumbs', 'log', 'ds_store']);
const SCENE_EXT = new Set(['max', 'ma', 'mb', 'c4d', 'hip', 'hipnc', 'blend', 'dlo', 'dlu', 'dlt', 'gup', 'dle', 'bmi', 'plugin', 'mll', 'py', 'pyd']);
const CACHE_EXT = new Set(['rs', 'ass', 'vrmesh', 'abc', 'vdb', 'bgeo', 'sc', 'ifd', 'usd', 'usda', 'usdc', 'usdz']);
const TEXTURE_EXT = new Set(['png', 'jpg', 'jpeg', 'tga', 'tif', 'tiff', 'bmp', 'gif', 'tx', 'exr', 'hdr', 'hdri', 'ies', 'lut', 'cube', 'psd']);
const THROWAWAY_DIRS = new Set(['resource_cache', 'backup', 'autosave', '.thumbnails', 'thumbnails', 'thumbs', 'temp', 'tmp']);

/** How much a file matters for rendering, judged from its key or local path alone. */
export function fileTier(keyOrPath: string): Tier {
  const p = keyOrPath.toLowerCase().replace(/\\/g, '/');
  const segments = p.split('/');
  const name = segments[segments.length - 1];
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1) : '';
  if (TEMP_EXT.has(ext) || name.startsWith('~') || name.includes('autosave') || name.endsWith('.bak') || name.endsWith('.tmp')) {
    return 'T3';
  }
  if (SCENE_EXT.has(ext)) return 'T0';
  if (CACHE_EXT.has(ext)) return 'T1';
  if (TEXTURE_EXT.has(ext)) {
    if (p.includes('disp') || p.includes('displace') || p.includes('height')) return 'T1';
    if ((ext === 'hdr' || ext === 'hdri' || ext === 'exr') && ['hdri', 'ibl', 'dome', 'env', 'skydome'].some((w) => p.includes(w))) return 'T1';
    if (segments.slice(0, -1).some((s) => THROWAWAY_DIRS.has(s)) || name.includes('thumbs')) return 'T3';
    return 'T2';
  }
  return 'T0';
}

export const isRenderRelevant = (tier: Tier) => tier !== 'T3';
export const isCritical = (tier: Tier) => tier === 'T0' || tier === 'T1';

/** The reason a kept-partial upload reports for an omitted key. */
export function acceptedReason(reason: unknown): string {
  // The engine names skipped files "Vanished" and "Changed"; the commit takes the words in lower case.
  const r = typeof reason === 'string' ? reason.toLowerCase() : '';
  return r === 'vanished' || r === 'changed' ? r : 'transient-unsent';
}

/** The partial question of a finished run, or null when no omitted file matters for rendering. */
export function missingQuestion(omitted: readonly OmittedKey[]): { renderRelevant: string[]; critical: string[]; accepted: AcceptedKey[] } | null {
  const renderRelevant: string[] = [];
  const critical: string[] = [];
  const accepted: AcceptedKey[] = [];
  for (const o of omitted) {
    if (!o || typeof o.key !== 'string') continue;
    const tier = fileTier(o.key);
    if (!isRenderRelevant(tier)) continue;
    renderRelevant.push(o.key);
    if (isCritical(tier)) critical.push(o.key);
    accepted.push({ key: o.key, reason: acceptedReason(o.reason), tier });
  }
  return renderRelevant.length > 0 ? { renderRelevant, critical, accepted } : null;
}

// ---- keys ----

/**
 * A key inside the space from any number of parts: "\" is read as "/", and empty, "." and ".." segments go, so
 * no local name (a folder called "..") can lead a key out of the folder it is uploaded into.
 */
export function safeRel(...parts: string[]): string {
  const out: string[] = [];
  for (const part of parts) {
    for (const seg of part.replace(/\\/g, '/').split('/')) {
      if (seg === '' || seg === '.' || seg === '..') continue;
      out.push(seg);
    }
  }
  return out.join('/');
}

/** The local path as a key: ":" and "\" become "/" (the keep-local-path form, "Z:\scene\a.png" → "Z/scene/a.png"). */
export function simulatedPath(path: string): string {
  return path.replace(/[:\\]/g, '/');
}

const baseName = (path: string) => {
  const parts = path.replace(/\\/g, '/').split('/').filter((s) => s !== '');
  return parts[parts.length - 1] ?? '';
};

const trimSlashes = (s: string) => s.replace(/^\/+|\/+$/g, '');

/** Entries of picked files; a file whose key would be empty is left out. */
export function fileEntries(files: readonly string[], browsePrefix: string, simulate: boolean): UploadEntry[] {
  const prefix = trimSlashes(browsePrefix);
  const out: UploadEntry[] = [];
  for (const path of files) {
    const rel = safeRel(prefix, simulate ? simulatedPath(path) : baseName(path));
    if (rel !== '' && rel !== safeRel(prefix)) out.push({ path, rel });
  }
  return out;
}

/**
 * True when safeRel would keep `inner` as it is: not empty, no "\\", no empty segment and no segment starting with
 * "." (which takes in every "." and ".." segment; a name like ".hidden" only goes the longer way).
 */
const plainRel = (inner: string) =>
  inner !== '' && inner.charCodeAt(0) !== 47 && inner.charCodeAt(0) !== 46 && inner.charCodeAt(inner.length - 1) !== 47 && !inner.includes('//') && !inner.includes('/.') && !inner.includes('\\');

/** Entries of the files listed under one picked folder: each keeps its place below the folder's parent. */
export function folderEntries(dir: string, files: ReadonlyArray<{ path: string; size?: number }>, browsePrefix: string, simulate: boolean): UploadEntry[] {
  const prefix = safeRel(trimSlashes(browsePrefix));
  const lead = prefix === '' ? '' : `${prefix}/`;
  const dirNorm = dir.replace(/\\/g, '/').replace(/\/+$/, '');
  const folderName = baseName(dir);
  const parent = dirNorm.slice(0, dirNorm.length - folderName.length);
  const out: UploadEntry[] = [];
  for (const file of files) {
    if (!file || typeof file.path !== 'string') continue;
    let inner: string;
    if (simulate) {
      inner = simulatedPath(file.path);
    } else {
      const p = file.path.includes('\\') ? file.path.replace(/\\/g, '/') : file.path;
      // A file the walk found outside the picked folder's parent (through a link, say) still lands in the folder.
      inner = parent !== '' && p.startsWith(parent) && p.length > parent.length ? p.slice(parent.length) : `${folderName}/${baseName(p)}`;
    }
    // A pick lists up to hundreds of thousands of files, nearly all with plain paths: those skip the segment split.
    const rel = plainRel(inner) ? lead + inner : safeRel(prefix, inner);
    if (rel === '' || rel === prefix) continue;
    const entry: UploadEntry = { path: file.path, rel };
    if (typeof file.size === 'number' && Number.isFinite(file.size)) entry.size = file.size;
    out.push(entry);
  }
  return out;
}

// ---- scene texts ----

export const TEXT_SCENE_EXT = new Set(['vrscene', 'ass', 'obj', 'mtl']);
export const BINARY_SCENE_EXT = new Set(['max', 'c4d', 'mb', 'ma', 'blend', 'hip', 'hipnc']);

/** The extension of the path's last segment, lower-cased ("" when it has none). */
// Read in place, without splitting the path: it runs for every file of a pick.
export function extOf(path: string): string {
  let end = path.length;
  while (end > 0 && (path.charCodeAt(end - 1) === 47 || path.charCodeAt(end - 1) === 92)) end -= 1;
  const start = Math.max(path.lastIndexOf('/', end - 1), path.lastIndexOf('\\', end - 1)) + 1;
  const dot = path.lastIndexOf('.', end - 1);
  return dot >= start ? path.slice(dot + 1, end).toLowerCase() : '';
}

// The last letter of every scene extension, in either case: most files of a big pick (frames, textures) end in
// another letter and are passed over without their extension being read.
const SCENE_LAST = new Set([...TEXT_SCENE_EXT, ...BINARY_SCENE_EXT].flatMap((e) => [e.charCodeAt(e.length - 1), e.toUpperCase().charCodeAt(e.length - 1)]));

/** "text" for a scene whose references the upload reads, "binary" for one it cannot read, else null. */
export function sceneKindOf(path: string): 'text' | 'binary' | null {
  let end = path.length;
  while (end > 0 && (path.charCodeAt(end - 1) === 47 || path.charCodeAt(end - 1) === 92)) end -= 1;
  if (end === 0 || !SCENE_LAST.has(path.charCodeAt(end - 1))) return null;
  const ext = extOf(path);
  return TEXT_SCENE_EXT.has(ext) ? 'text' : BINARY_SCENE_EXT.has(ext) ? 'binary' : null;
}

const isSpace = (c: number) => c === 32 || c === 9 || c === 13 || c === 10 || c === 12 || c === 11;
const isAlnum = (c: number) => (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
const isWordChar = (c: number) => isAlnum(c) || c === 95;

/** Reads a quoted value starting at `at` (the opening quote); the value and where scanning goes on. */
// A value that never closes ends with its line: searching the whole text for the closing quote or the line end
// from every opening quote would make a long text without either quadratic.
function quoted(text: string, at: number): { value: string; next: number } {
  let end = at + 1;
  while (end < text.length) {
    const c = text.charCodeAt(end);
    if (c === 34 || c === 10) break;
    end += 1;
  }
  return { value: text.slice(at + 1, end), next: end + 1 };
}

function skipSpaces(text: string, at: number): number {
  while (at < text.length && isSpace(text.charCodeAt(at)) && text.charCodeAt(at) !== 10) at += 1;
  return at;
}

/** Ends in a dot and 2 to 4 letters or digits, like a file extension. */
function looksLikeFileName(value: string): boolean {
  let n = 0;
  let i = value.length - 1;
  while (i >= 0 && n <= 4 && isAlnum(value.charCodeAt(i))) {
    n += 1;
    i -= 1;
  }
  return n >= 2 && n <= 4 && i >= 0 && value[i] === '.';
}

// Each scanner passes over the text once and every character is looked at a bounded number of times: scene texts
// come from anywhere (up to 16 MiB a call), so no pattern that can backtrack is run on them.
function vrsceneRefs(text: string, out: string[]): void {
  let i = text.indexOf('=');
  while (i >= 0) {
    const at = skipSpaces(text, i + 1);
    if (text[at] === '"') {
      const { value, next } = quoted(text, at);
      if (value.includes('/') || value.includes('\\') || looksLikeFileName(value)) out.push(value);
      i = text.indexOf('=', next);
    } else {
      i = text.indexOf('=', i + 1);
    }
  }
}

function assRefs(text: string, out: string[]): void {
  const word = 'filename';
  let i = text.indexOf(word);
  while (i >= 0) {
    const before = i > 0 ? text.charCodeAt(i - 1) : 32;
    const afterAt = i + word.length;
    const after = afterAt < text.length ? text.charCodeAt(afterAt) : 32;
    if (!isWordChar(before) && !isWordChar(after)) {
      const at = skipSpaces(text, afterAt);
      if (text[at] === '"') {
        const { value, next } = quoted(text, at);
        out.push(value);
        i = text.indexOf(word, next);
        continue;
      }
    }
    i = text.indexOf(word, afterAt);
  }
}

function objRefs(text: string, out: string[]): void {
  let start = 0;
  while (start <= text.length) {
    let end = text.indexOf('\n', start);
    if (end < 0) end = text.length;
    const tokens = text.slice(start, end).trim().split(/[ \t\r\f\v]+/);
    const head = tokens[0]?.toLowerCase() ?? '';
    if (tokens.length >= 2) {
      if (head.startsWith('map_') || head === 'bump' || head === 'disp' || head === 'refl' || head === 'norm') out.push(tokens[tokens.length - 1]);
      else if (head === 'mtllib') out.push(tokens[1]);
    }
    start = end + 1;
  }
}

/** The asset references of one scene text, trimmed, each once, in the order they appear. */
export function sceneRefs(path: string, text: string): string[] {
  const found: string[] = [];
  const ext = extOf(path);
  if (ext === 'vrscene') vrsceneRefs(text, found);
  else if (ext === 'ass') assRefs(text, found);
  else if (ext === 'obj' || ext === 'mtl') objRefs(text, found);
  const seen = new Set<string>();
  const out: string[] = [];
  for (const ref of found) {
    const r = ref.trim();
    if (r === '' || seen.has(r)) continue;
    seen.add(r);
    out.push(r);
  }
  return out;
}

const normDir = (p: string) => p.toLowerCase().replace(/\\/g, '/').replace(/\/+$/, '');

/** A reference points outside the pick: absolute and not in a picked folder, or relative and climbing out. */
export function isOutsideRef(ref: string, pickedDirs: readonly string[]): boolean {
  const r = ref.replace(/\\/g, '/');
  const absolute = /^[A-Za-z]:/.test(r) || r.startsWith('/');
  if (absolute) {
    const n = normDir(ref);
    return !pickedDirs.some((d) => {
      const dn = normDir(d);
      return dn !== '' && (n === dn || n.startsWith(`${dn}/`));
    });
  }
  let depth = 0;
  for (const seg of r.split('/')) {
    if (seg === '..') {
      depth -= 1;
      if (depth < 0) return true;
    } else if (seg !== '' && seg !== '.') {
      depth += 1;
    }
  }
  return false;
}

// ---- finished runs ----

export interface ProgressEvent {
  bytesCompleted?: number;
  totalBytes?: number;
  filesCompleted?: number;
  totalFiles?: number;
  etaSeconds?: number;
  bytesPerSec?: number;
  currentFile?: string | null;
  finished?: boolean;
  outcome?: string;
  skipped?: number;
  failed?: number;
  failedReason?: string | null;
  omittedKeys?: OmittedKey[] | null;
}

export const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export const FAILURE_REASON_TEXT: Readonly<Record<string, string>> = {
  'uploads.quota-exceeded': 'VLXSpaces storage is full — free up space, then re-upload',
  'uploads.project-locked': 'Another session is uploading to this project',
  'auth.expired': 'Your session expired — sign in again',
  'aws.forbidden-prefix': 'That destination is outside your VLXSpaces',
  'uploads.poisoned': 'The connection or the storage endpoint gave out mid-upload — the upload will pick up where it stopped',
};

export function failureReasonText(code: unknown): string | null {
  return typeof code === 'string' && Object.hasOwn(FAILURE_REASON_TEXT, code) ? FAILURE_REASON_TEXT[code] : null;
}

/** The text of an `upload_start` failure. */
export function startErrorText(error: unknown): string {
  const code = typeof error === 'object' && error !== null && typeof (error as { code?: unknown }).code === 'string' ? (error as { code: string }).code : null;
  const message = typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string' ? (error as { message: string }).message : '';
  if (code === null) return 'Upload failed to start.';
  switch (code) {
    case 'uploads.quota-exceeded':
      return message ? `Not enough VLXSpaces storage for this upload. ${message}` : 'Not enough VLXSpaces storage for this upload.';
    case 'uploads.project-locked':
      return 'Another session is already uploading to this project. Close it (or wait), then retry.';
    case 'aws.forbidden-prefix':
      return 'That destination is outside your VLXSpaces.';
    case 'auth.expired':
      return 'Your session expired. Please sign in again.';
    default:
      return message || 'Upload failed.';
  }
}

const files = (n: number) => (n === 1 ? 'file' : 'files');

export interface FinishedRun {
  phase: 'cancelled' | 'complete' | 'syncDeferred' | 'error' | 'partial';
  failedCount: number;
  skippedCount: number;
  filesDone: number;
  /** The task's failure text (error and partial), null otherwise. */
  error: string | null;
  failureReason: string | null;
  notice: string;
}

/** How a run that sent its last progress message ends. */
export function finishRun(m: ProgressEvent, cancelRequested: boolean): FinishedRun {
  const done = num(m.filesCompleted);
  const total = num(m.totalFiles);
  const skipped = num(m.skipped);
  const failed = num(m.failed);
  const reason = failureReasonText(m.failedReason);
  const base = { skippedCount: skipped, filesDone: done, failureReason: reason };
  if (cancelRequested) {
    return { ...base, phase: 'cancelled', failedCount: failed, error: null, notice: `Upload cancelled — ${done} of ${total} uploaded` };
  }
  if (m.outcome === 'complete') {
    const notice = skipped > 0 ? `Upload complete — ${done} uploaded, ${skipped} skipped` : `Upload complete — ${done} ${files(done)}`;
    return { ...base, phase: 'complete', failedCount: failed, error: null, notice };
  }
  if (m.outcome === 'sync-deferred') {
    return { ...base, phase: 'syncDeferred', failedCount: failed, error: null, notice: 'Uploaded — finishing sync…' };
  }
  if (m.outcome === 'failed') {
    return { ...base, phase: 'error', failedCount: failed, error: reason ?? 'Upload failed.', notice: reason ? `Upload failed — ${reason}` : 'Upload failed.' };
  }
  const failedCount = failed > 0 ? failed : Math.max(total - done - skipped, 0);
  const message = `${failedCount} of ${total} ${files(total)} didn't upload${skipped > 0 ? `, ${skipped} skipped` : ''}`;
  return { ...base, phase: 'partial', failedCount, error: message, notice: reason ? `${reason} — ${message}` : `Upload finished — ${message}` };
}

/** round(done × 100 / total), at most 100, 0 while the total is 0. */
export function percentOf(done: number, total: number): number {
  return total > 0 ? Math.min(100, Math.round((done * 100) / total)) : 0;
}

export const ACTIVE_PHASES: ReadonlySet<UploadPhase> = new Set(['scanning', 'preparing', 'uploading']);
export const ENDED_PHASES: ReadonlySet<UploadPhase> = new Set(['complete', 'syncDeferred', 'partial', 'cancelled', 'error']);

// ---- target folder ----

const segs = (p: string) => p.replace(/\\/g, '/').split('/').filter((s) => s !== '');

/**
 * The folder in the space an upload lands in: with a single picked folder, where that folder's trail shows up in
 * the first entry's key; with keep-local-path, the longest folder run all entries share below the browse path;
 * otherwise the browse path itself.
 */
export function targetFolder(o: { browsePath: string; singleFolder: string | null; keepLocalPath: boolean; rels: readonly string[] }): string {
  const browse = segs(o.browsePath);
  if (o.singleFolder !== null) {
    const local = segs(simulatedPath(o.singleFolder));
    const folderName = local[local.length - 1] ?? '';
    const first = o.rels[0] !== undefined ? segs(o.rels[0]) : [];
    const folder = first.slice(0, -1);
    if (folder.length > 0) {
      const c = browse.length <= folder.length && browse.every((s, i) => folder[i] === s) ? browse.length : 0;
      for (let d = local.length; d >= 1; d -= 1) {
        const tail = local.slice(local.length - d);
        if (c + d <= folder.length && tail.every((s, i) => folder[c + i] === s)) return folder.slice(0, c + d).join('/');
      }
    }
    return [...browse, ...(folderName ? [folderName] : [])].join('/');
  }
  if (o.keepLocalPath && o.rels.length > 0) {
    let common = segs(o.rels[0]).slice(0, -1);
    for (const rel of o.rels.slice(1)) {
      const folder = segs(rel).slice(0, -1);
      let n = 0;
      while (n < common.length && n < folder.length && common[n] === folder[n]) n += 1;
      common = common.slice(0, n);
    }
    const startsWithBrowse = browse.every((s, i) => common[i] === s);
    if (common.length > browse.length && (browse.length === 0 || startsWithBrowse)) return common.join('/');
  }
  return browse.join('/');
}

// ---- legacy panel texts ----

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;

export function legacySize(bytes: number): string {
  if (!(bytes > 0)) return '0 MB';
  if (bytes >= GiB) return `${(bytes / GiB).toFixed(2)} GB`;
  return `${(bytes / MiB).toFixed(1)} MB`;
}

export function legacyRate(bytesPerSec: number): string {
  if (!(bytesPerSec > 0)) return '—';
  if (bytesPerSec >= MiB) return `${(bytesPerSec / MiB).toFixed(1)} MB/s`;
  return `${Math.round(bytesPerSec / 1024)} KB/s`;
}

export interface StatusFacts {
  phase: UploadPhase;
  scanFound: number;
  filesTotal: number;
  filesDone: number;
  prepareDone: number;
  preparingSlow: boolean;
  currentFile: string;
  pct: number;
  failedCount: number;
  skippedCount: number;
  error: string | null;
  failureReason: string | null;
}

/** The legacy panel's status line of a task. */
export function legacyStatus(t: StatusFacts): string {
  switch (t.phase) {
    case 'scanning':
      return t.scanFound > 0 ? `Scanning folder… ${t.scanFound} found` : 'Scanning folder…';
    case 'preparing': {
      const n = t.filesTotal > 0 ? t.filesTotal : t.scanFound;
      if (t.preparingSlow) return `Still preparing ${n} ${files(n)} — large folder, hang tight…`;
      if (t.prepareDone > 0) return `Preparing ${Math.min(t.prepareDone, n)} / ${n} — reserving space & signing…`;
      return `Preparing ${n} ${files(n)} — reserving space & signing…`;
    }
    case 'uploading':
      return t.currentFile || 'Uploading…';
    case 'stalled':
      return `Stalled at ${t.pct}% — check your connection, then retry`;
    case 'complete':
      return `Uploaded ${t.filesDone} files${t.skippedCount > 0 ? ` · ${t.skippedCount} skipped (changed/deleted)` : ''}`;
    case 'syncDeferred':
      return 'Uploaded — finishing sync…';
    case 'partial': {
      const line = `${t.failedCount} of ${t.filesTotal} files didn't upload${t.skippedCount > 0 ? ` · ${t.skippedCount} skipped` : ''}`;
      return t.failureReason ? `${t.failureReason} — ${line}` : line;
    }
    case 'cancelled':
      return 'Cancelled';
    case 'error':
      return t.failureReason || t.error || 'Upload failed';
  }
}
