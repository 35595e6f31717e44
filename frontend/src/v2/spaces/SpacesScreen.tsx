// The v2 storage space screen (/spaces): one folder level of the account's space at a time, where uploads start
// and downloads of folders and files begin. Uploads run in the page's upload task list; this screen shows the one
// that concerns the folder, and the questions a task asks.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ArrowUp, ChevronDown, ChevronUp, ChevronsUpDown, LayoutGrid, List, MoreHorizontal, RefreshCw, Search, Upload, FolderPlus } from 'lucide-preact';

import { channel, follow, invoke, isCmdError, type CmdError } from '../../ipc';
import { useI18n, type I18n } from '../../i18n/provider';
import { DCC_NAMES } from '../../jobs/model';
import { captureAccount, isCurrentAccount } from '../../shell/account';
import { useNet } from '../../shell/connectivity';
import { downloads } from '../../shell/downloads';
import { HELP, SITE, openExternal } from '../../shell/external';
import { formatBytes } from '../../shell/format';
import { pick, pickFolder } from '../../shell/picker';
import { osPlatform } from '../../shell/platform';
import { useRouter, useLocation } from '../../shell/router';
import { raise, RefreshEvent } from '../../shell/window-events';
import {
  DEFAULT_SORT,
  OUTPUT_FOLDER,
  OVERSCAN,
  browsePath,
  canOpen,
  chooseView,
  fileManagerName,
  filterNodes,
  folderHref,
  folderName,
  folderPrefix,
  levelsOf,
  nextSort,
  normaliseFolderInput,
  onTargetWay,
  parseViewList,
  pluginPlan,
  rovingMove,
  rowWindow,
  segmentsOf,
  selectAllOf,
  sortGrown,
  spaceRoot,
  taskTarget,
  tierOf,
  toNodes,
  uploadStatus,
  uploadTarget,
  viewFor,
  visitStartOf,
  windowParts,
  withPlus,
  joinPath,
  type Installation,
  type RowSpan,
  type RowLike,
  type Sort,
  type SortKey,
  type SortedListing,
  type SpaceNode,
  type UploadStatus,
  type View,
  type ViewList,
} from '../../spaces/rules';
import { subscribeDrops, uploadStore, type UploadTask } from '../../spaces/upload-bridge';
import { PageState } from '../PageState';
import { OutputView, useOutputJobs } from './OutputView';
import { Modal, NodeIcon, RowMenu, kindText, opensIn, pure, type MenuEntry } from './parts';

const PORTAL = {
  storage: `${SITE}/account/vlxspaces`,
  ftp: `${SITE}/account/ftp-connect`,
  tickets: `${SITE}/account/support-tickets`,
};
const KEEP_PATH_ARTICLE = `${HELP}/en/articles/simulate-an-absolute-local-path`;
const SESSION_KEY = 'vlx.v2.spaces.session';

type Platform = 'windows' | 'macos' | 'linux';

interface Settings {
  view: ViewList;
  tipFolded: boolean | null;
  keepLocal: boolean;
  closeHides: boolean;
}

interface TaskMeta {
  browse: string;
  singleFolder: string | null;
  keepLocal: boolean;
}

// Kept for the page's lifetime: what the screen knows of the tasks it started, the targets it fixed and recorded,
// the questions put off with "Later", and the start of this visit.
const taskMeta = new Map<string, TaskMeta>();
const fixedTargets = new Map<string, string>();
const targetRecorded = new Set<string>();
const putOff = new Set<string>();
let visitStart: number | undefined;
// Where focus goes in the next folder when it was opened from the keyboard: the Up button or the listing.
let nextFocus: 'up' | 'list' | undefined;

function readVisitStart(): number {
  if (visitStart !== undefined) return visitStart;
  let stored: string | null = null;
  try {
    stored = window.sessionStorage.getItem(SESSION_KEY);
  } catch {
    // no session storage: this visit starts now
  }
  const { start, store } = visitStartOf(stored, Date.now());
  if (store) {
    try {
      window.sessionStorage.setItem(SESSION_KEY, String(start));
    } catch {
      // as above
    }
  }
  visitStart = start;
  return start;
}

function useTasks(): UploadTask[] {
  const [, bump] = useState(0);
  useEffect(() => uploadStore.subscribe(() => bump((n) => n + 1)), []);
  return uploadStore.tasks;
}

function errorText(t: I18n['t'], e: unknown): string {
  return isCmdError(e) && e.code === 'net.unreachable' ? t('app_v2.spaces.error.body') : t('app_v2.spaces.error.generic');
}

/** The screen: what every folder shares (root, settings, platform, upload rows); each folder renders afresh. */
export function SpacesScreen() {
  const router = useRouter();
  const { search } = useLocation();
  const path = browsePath(new URLSearchParams(search).get('path'));
  const [root, setRoot] = useState<string | null>(null);
  const [unreachable, setUnreachable] = useState(false);
  const [settings, setSettings] = useState<Settings>({ view: [], tipFolded: null, keepLocal: false, closeHides: true });
  const [platform, setPlatform] = useState<Platform>('windows');
  const [installs, setInstalls] = useState<Installation[]>([]);
  const [rows, setRows] = useState<RowLike[]>([]);
  const tasks = useTasks();

  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  // No user in the answer is a sign-in that ended, or a farm that does not answer: only the first goes to the
  // sign-in screen; in an outage the folder says it couldn't reach VLX Spaces and offers to try again.
  const askRoot = () => {
    const stamp = captureAccount();
    setUnreachable(false);
    const ours = () => alive.current && isCurrentAccount(stamp);
    const noUser = async () => {
      const state = await invoke<unknown>('auth_session_state').catch(() => 'offline');
      if (!ours()) return;
      if (state === 'signed_out') router.navigate('/login', { replace: true });
      else setUnreachable(true);
    };
    invoke<{ space_prefix?: unknown } | null>('auth_current_user').then(
      (u) => {
        if (!ours()) return;
        if (!u || typeof u.space_prefix !== 'string') void noUser();
        else setRoot(spaceRoot(u.space_prefix));
      },
      (e) => {
        if (!ours()) return;
        if (isCmdError(e) && e.code === 'auth.expired') router.navigate('/login', { replace: true });
        else setUnreachable(true);
      },
    );
  };

  useEffect(() => {
    let live = true;
    const stamp = captureAccount();
    askRoot();
    invoke<Record<string, unknown>>('app_settings_get').then(
      (s) => {
        if (!live || !s) return;
        setSettings({
          view: parseViewList(s.spacesView),
          tipFolded: typeof s.spacesTipFolded === 'boolean' ? s.spacesTipFolded : null,
          keepLocal: s.uploadKeepLocalPath === true,
          closeHides: s.closeHides !== false,
        });
      },
      () => {},
    );
    void osPlatform().then((p) => live && setPlatform(p === 'macos' ? 'macos' : p === 'linux' ? 'linux' : 'windows'));
    invoke<unknown>('dcc_detect_cached').then(
      (list) => live && setInstalls(Array.isArray(list) ? list : []),
      () => {},
    );
    let req = 0;
    const readRows = () => {
      const mine = ++req;
      invoke<unknown>('transfers_list', { filter: { kinds: ['upload'], limit: 20 } }).then(
        (list) => live && mine === req && isCurrentAccount(stamp) && setRows(Array.isArray(list) ? (list as RowLike[]) : []),
        () => {},
      );
    };
    readRows();
    const off = follow('transfers-changed', readRows);
    return () => {
      live = false;
      off();
    };
  }, []);

  // A task's target is fixed the first time it is listed with entries; with a job id it is recorded on its row.
  useEffect(() => {
    for (const task of tasks) {
      const meta = taskMeta.get(task.id);
      if (!meta) continue;
      if (!fixedTargets.has(task.id) && task.entries && task.entries.length > 0) {
        // A single picked folder's target reads the first entry only: a big pick need not be copied for it.
        const rels = meta.singleFolder ? [task.entries[0].rel] : task.entries.map((e) => e.rel);
        fixedTargets.set(task.id, uploadTarget({ browse: meta.browse, singleFolder: meta.singleFolder, keepLocal: meta.keepLocal, rels }));
      }
      const target = fixedTargets.get(task.id);
      if (target !== undefined && task.jobId && !targetRecorded.has(task.jobId)) {
        targetRecorded.add(task.jobId);
        invoke('transfer_set_target', { engineId: task.jobId, target }).catch(() => {});
      }
    }
  }, [tasks]);

  const saveView = (list: ViewList) => {
    setSettings((s) => ({ ...s, view: list }));
    invoke('app_settings_set', { spacesView: JSON.stringify(list) }).catch(() => {});
  };
  const saveTip = (folded: boolean) => {
    setSettings((s) => ({ ...s, tipFolded: folded }));
    invoke('app_settings_set', { spacesTipFolded: folded }).catch(() => {});
  };
  const saveKeep = (on: boolean) => {
    setSettings((s) => ({ ...s, keepLocal: on }));
    invoke('app_settings_set', { uploadKeepLocalPath: on }).catch(() => {});
  };

  return (
    <FolderPage
      key={path}
      path={path}
      root={root}
      unreachable={unreachable}
      askRoot={askRoot}
      settings={settings}
      platform={platform}
      installs={installs}
      rows={rows}
      tasks={tasks}
      saveView={saveView}
      saveTip={saveTip}
      saveKeep={saveKeep}
    />
  );
}

type Listing =
  | { state: 'loading' }
  | { state: 'list'; nodes: SpaceNode[]; more: boolean; loadingMore: boolean }
  | { state: 'error' }
  | { state: 'workspace' };

interface FolderProps {
  path: string;
  root: string | null;
  /** The space root could not be read: the farm did not answer. */
  unreachable: boolean;
  askRoot: () => void;
  settings: Settings;
  platform: Platform;
  installs: Installation[];
  rows: RowLike[];
  tasks: UploadTask[];
  saveView: (list: ViewList) => void;
  saveTip: (folded: boolean) => void;
  saveKeep: (on: boolean) => void;
}

function useWide(ref: { current: HTMLElement | null }): boolean {
  const [wide, setWide] = useState(() => window.innerWidth >= 1180);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const measure = () => setWide(el.getBoundingClientRect().width >= 900);
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  return wide;
}

function FolderPage(props: FolderProps) {
  const { path, root, unreachable, settings, platform, installs, rows, tasks } = props;
  const i18n = useI18n();
  const { t } = i18n;
  const router = useRouter();
  const net = useNet();
  const offline = net.offline;
  const page = useRef<HTMLElement>(null);
  const wide = useWide(page);
  const [listing, setListing] = useState<Listing>({ state: 'loading' });
  const request = useRef(0);
  const cursor = useRef<string | null>(null);
  const [sort, setSort] = useState<Sort>(DEFAULT_SORT);
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [stop, setStop] = useState<string | null>(null);
  const [hintShown, setHintShown] = useState(false);
  const [menu, setMenu] = useState<SpaceNode | null>(null);
  const [dialog, setDialog] = useState<'upload' | 'create' | null>(null);
  const [copied, setCopied] = useState(false);
  const [downloadError, setDownloadError] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const [guideOpen, setGuideOpen] = useState<boolean | null>(null);
  const [, setPutOffTick] = useState(0);
  const boxes = useRef(new Map<string, HTMLInputElement>());
  const upButton = useRef<HTMLButtonElement>(null);
  const gridRef = useRef<HTMLUListElement>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const prefix = root === null ? null : folderPrefix(root, path);
  const here = folderName(path, t('app_v2.spaces.title'));
  const trail = [t('app_v2.spaces.title'), ...segmentsOf(path)].join(' › ');

  useEffect(() => {
    if (unreachable && root === null) setListing({ state: 'error' });
  }, [unreachable, root]);

  const load = async () => {
    if (prefix === null) {
      if (unreachable) {
        setListing({ state: 'loading' });
        props.askRoot();
      }
      return;
    }
    const mine = ++request.current;
    setListing({ state: 'loading' });
    try {
      const answer = await invoke<{ entries?: unknown; next_cursor?: unknown }>('spaces_list', { prefix, cursor: null });
      if (!live.current || mine !== request.current) return;
      cursor.current = typeof answer?.next_cursor === 'string' && answer.next_cursor ? answer.next_cursor : null;
      setListing({ state: 'list', nodes: toNodes(answer?.entries, root!, path), more: cursor.current !== null, loadingMore: false });
    } catch (e) {
      if (!live.current || mine !== request.current) return;
      const code = isCmdError(e) ? e.code : '';
      if (code === 'auth.expired') router.navigate('/login', { replace: true });
      else setListing(code === 'aws.sts-unsupported-provider' ? { state: 'workspace' } : { state: 'error' });
    }
  };

  const loadMore = async () => {
    if (listing.state !== 'list' || listing.loadingMore || cursor.current === null || prefix === null) return;
    const mine = request.current;
    setListing({ ...listing, loadingMore: true });
    try {
      const answer = await invoke<{ entries?: unknown; next_cursor?: unknown }>('spaces_list', { prefix, cursor: cursor.current });
      if (!live.current || mine !== request.current) return;
      cursor.current = typeof answer?.next_cursor === 'string' && answer.next_cursor ? answer.next_cursor : null;
      setListing((l) => (l.state === 'list' ? { state: 'list', nodes: [...l.nodes, ...toNodes(answer?.entries, root!, path)], more: cursor.current !== null, loadingMore: false } : l));
    } catch {
      if (live.current && mine === request.current) setListing((l) => (l.state === 'list' ? { ...l, loadingMore: false } : l));
    }
  };

  useEffect(() => {
    void load();
  }, [prefix]);

  useEffect(() => {
    const onRefresh = () => void load();
    const onKey = (e: KeyboardEvent) => {
      const f5 = e.key === 'F5' && !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey;
      const r = (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && !e.repeat && (e.key === 'r' || e.key === 'R');
      if (!f5 && !r) return;
      e.preventDefault();
      raise(RefreshEvent, { source: 'keyboard' });
    };
    window.addEventListener(RefreshEvent, onRefresh);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener(RefreshEvent, onRefresh);
      window.removeEventListener('keydown', onKey);
    };
  }, [prefix]);

  const nodes = listing.state === 'list' ? listing.nodes : [];
  // A further page sorts only its own rows into the order already shown.
  const lastSorted = useRef<SortedListing | null>(null);
  const sorted = useMemo(() => {
    const next = sortGrown(lastSorted.current, nodes, sort);
    lastSorted.current = { nodes, sort, sorted: next };
    return next;
  }, [nodes, sort]);
  const shown = useMemo(() => filterNodes(sorted, query), [sorted, query]);
  const isOutput = path === OUTPUT_FOLDER;
  const outputJobs = useOutputJobs(isOutput && listing.state === 'list');
  const view: View = viewFor(settings.view, path);
  const grid = view === 'grid';
  const q = query.trim();

  // ---- uploads --------------------------------------------------------------------------------------------------

  const begin = (files: string[], dirs: string[], keepLocal: boolean) => {
    if (files.length + dirs.length === 0) return;
    const before = new Set(uploadStore.tasks.map((task) => task.id));
    const answer = uploadStore.beginUpload({ files, dirs, platform, simulate: platform === 'windows' && keepLocal, browsePrefix: path });
    const id = typeof answer === 'string' ? answer : uploadStore.tasks.find((task) => !before.has(task.id))?.id;
    if (id !== undefined) taskMeta.set(id, { browse: path, singleFolder: dirs.length === 1 && files.length === 0 ? dirs[0] : null, keepLocal: platform === 'windows' && keepLocal });
  };

  const pickAndBegin = async (folders: boolean, keepLocal: boolean) => {
    const picked = await pick(folders ? { directory: true, multiple: true, title: t('app_v2.spaces.upload.picker_folders') } : { multiple: true, title: t('app_v2.spaces.upload.picker_files') });
    if (!picked || !live.current) return;
    begin(folders ? [] : picked, folders ? picked : [], keepLocal);
  };

  const dropsAccepted = root !== null && listing.state === 'list';
  useEffect(() => {
    if (!dropsAccepted) return;
    return subscribeDrops((d) => {
      if (d.type === 'enter' || d.type === 'over') setDragging(true);
      else setDragging(false);
      if (d.type !== 'drop' || d.paths.length === 0) return;
      invoke<Array<{ path?: unknown; isDir?: unknown }>>('local_paths_kind', { paths: d.paths }).then(
        (kinds) => {
          if (!live.current || !Array.isArray(kinds)) return;
          const files = kinds.filter((k) => k.isDir !== true && typeof k.path === 'string').map((k) => k.path as string);
          const dirs = kinds.filter((k) => k.isDir === true && typeof k.path === 'string').map((k) => k.path as string);
          begin(files, dirs, settings.keepLocal);
        },
        () => {},
      );
    });
  }, [dropsAccepted, settings.keepLocal, platform]);

  const status = uploadStatus({ tasks, rows, targets: fixedTargets, startedFrom: new Map([...taskMeta].map(([id, m]) => [id, m.browse])), path, visitStart: readVisitStart() });
  const warningTask = tasks.find((task) => task.scanWarning);
  const askTask = tasks.find((task) => task.askMissing && !putOff.has(task.id));

  // ---- downloads ------------------------------------------------------------------------------------------------

  const download = async (node: SpaceNode) => {
    setDownloadError(null);
    const stamp = captureAccount();
    try {
      if (node.folder) {
        const dest = await pickFolder(t('app_v2.spaces.menu.picker'));
        if (!dest || !isCurrentAccount(stamp)) return;
        const folderKey = node.key.endsWith('/') ? node.key : `${node.key}/`;
        const id = await invoke<string>('download_transfer_id', { prefix: folderKey, destFolder: dest });
        if (!isCurrentAccount(stamp)) return;
        await downloads.startDownload({ prefix: folderKey, destFolder: dest, label: node.name, stamp, transferId: id });
        if (!isCurrentAccount(stamp)) return;
        router.navigate(`/transfers?transfer=${encodeURIComponent(id)}`);
      } else {
        const answer = await invoke<{ jobId?: unknown; paths?: unknown }>('spaces_download_keys', { base: prefix, keys: [node.key], destFolder: null, onProgress: channel() });
        if (!isCurrentAccount(stamp)) return;
        if (typeof answer?.jobId === 'string' && answer.jobId) router.navigate(`/transfers?transfer=${encodeURIComponent(answer.jobId)}`);
        else if (Array.isArray(answer?.paths) && typeof answer.paths[0] === 'string') invoke('reveal_in_folder', { path: answer.paths[0] }).catch(() => {});
      }
    } catch (e) {
      if (isCurrentAccount(stamp) && live.current) setDownloadError(errorText(t, e));
    }
  };

  // ---- navigation and keyboard ----------------------------------------------------------------------------------

  const openFolder = (to: string, byKeyboard: boolean, where: 'up' | 'list' = 'list') => {
    nextFocus = byKeyboard ? where : undefined;
    router.navigate(folderHref(to));
  };

  const stopKey = stop !== null && shown.some((n) => n.key === stop) ? stop : (shown.find((n) => selected.has(n.key)) ?? shown[0])?.key;

  // Where focus goes once the folder has rendered, when it was opened from the keyboard.
  const focusTo = useRef(nextFocus);
  useEffect(() => {
    nextFocus = undefined;
  }, []);
  useEffect(() => {
    const where = focusTo.current;
    if (listing.state === 'loading' || !where) return;
    focusTo.current = undefined;
    const box = stopKey ? boxes.current.get(stopKey) : undefined;
    if (where === 'up') (upButton.current ?? box)?.focus();
    else (box ?? upButton.current)?.focus();
  }, [listing.state]);

  const columns = () => {
    const el = gridRef.current;
    if (!grid || !el) return 1;
    return Math.max(1, getComputedStyle(el).gridTemplateColumns.split(' ').filter(Boolean).length);
  };

  // A row out of the listing's window renders once it is the tab stop; it takes focus then.
  const focusOnRender = useRef<string | undefined>(undefined);
  const focusAt = (i: number) => {
    const node = shown[i];
    if (!node) return;
    setStop(node.key);
    const box = boxes.current.get(node.key);
    focusOnRender.current = box ? undefined : node.key;
    box?.focus();
  };
  useLayoutEffect(() => {
    const key = focusOnRender.current;
    const box = key === undefined ? undefined : boxes.current.get(key);
    if (!box) return;
    focusOnRender.current = undefined;
    box.focus();
  });

  const toggle = (key: string) =>
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });

  const onItemKey = (e: KeyboardEvent, node: SpaceNode, i: number) => {
    const to = rovingMove(e.key, i, shown.length, grid, columns());
    if (to !== undefined) {
      e.preventDefault();
      focusAt(to);
      return;
    }
    if (e.key === 'Enter') {
      e.preventDefault();
      if (node.folder && canOpen(node)) openFolder(node.path, true);
      else if (!node.folder) setMenu(node);
    } else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
      e.preventDefault();
      setMenu(node);
    } else if ((e.ctrlKey || e.metaKey) && (e.key === 'a' || e.key === 'A')) {
      e.preventDefault();
      setSelected(new Set(shown.map((n) => n.key)));
    } else if (e.key === 'Escape' && selected.size > 0) {
      e.preventDefault();
      setSelected(new Set());
    }
  };

  const closeMenu = (node: SpaceNode, refocus: boolean) => {
    setMenu(null);
    if (refocus) boxes.current.get(node.key)?.focus();
  };

  const menuEntries = (node: SpaceNode): MenuEntry[] => {
    const out: MenuEntry[] = [];
    if (node.folder && canOpen(node)) {
      out.push({
        label: t('app_v2.spaces.menu.open'),
        onChoose: () => openFolder(node.path, false),
        disabled: offline,
        hint: offline ? t('app_v2.spaces.menu.needs') : undefined,
        title: offline ? t('app_v2.spaces.menu.offline_open') : undefined,
      });
    }
    out.push({
      label: node.folder ? t('app_v2.spaces.menu.download_folder') : t('app_v2.spaces.menu.download_file'),
      onChoose: () => void download(node),
      disabled: offline,
      hint: offline ? t('app_v2.spaces.menu.needs') : undefined,
      title: offline ? t('app_v2.spaces.menu.offline_download') : undefined,
    });
    out.push({
      label: t('app_v2.spaces.menu.copy'),
      onChoose: () => {
        void navigator.clipboard?.writeText(node.path).then(
          () => live.current && setCopied(true),
          () => {},
        );
      },
    });
    return out;
  };

  // ---- texts ----------------------------------------------------------------------------------------------------

  const more = listing.state === 'list' && listing.more;
  const counted = (text: string) => (more ? withPlus(text) : text);
  let answer: ComponentChildren;
  if (listing.state === 'loading' || root === null) answer = <span class="v2-state__placeholder v2-state__placeholder--line" role="status" aria-label={t('app_v2.spaces.answer.loading')} />;
  else if (listing.state === 'list' && nodes.length === 0) answer = path === '' ? t('app_v2.spaces.answer.no_files') : t('app_v2.spaces.answer.empty_folder');
  else if (listing.state === 'list' && isOutput) answer = counted(t('app_v2.spaces.answer.output', { total: nodes.filter((n) => n.folder).length }));
  else if (listing.state === 'list') {
    const folders = nodes.filter((n) => n.folder).length;
    const files = nodes.length - folders;
    answer = [folders > 0 ? counted(t('app_v2.spaces.answer.folders', { folders })) : null, files > 0 ? counted(t('app_v2.spaces.answer.files', { files })) : null]
      .filter(Boolean)
      .join(' · ');
  }

  const mod = platform === 'macos' ? '⌘R' : 'Ctrl+R';
  const workspace = listing.state === 'workspace';
  const hasItems = listing.state === 'list' && nodes.length > 0;
  const app = t(`app_v2.spaces.footer.app_${fileManagerName(platform)}`);
  const guideShown = status?.phase === 'complete' && status.target === path && listing.state === 'list';
  const tipShown = hasItems && !isOutput && !guideShown;

  const menuNode = menu && shown.some((n) => n.key === menu.key) ? menu : null;

  // Rows get one unchanging set of handlers that reach this render's state, so a row renders again only when what
  // it shows changed: a further page of a big folder then renders its own rows, not every row listed so far.
  const current = useRef({ shown, toggle, onItemKey, openFolder, setMenu, setStop, setHintShown });
  current.current = { shown, toggle, onItemKey, openFolder, setMenu, setStop, setHintShown };
  const actions = useMemo<ItemActions>(
    () => ({
      box: (key, el) => (el ? boxes.current.set(key, el) : boxes.current.delete(key)),
      toggle: (key) => current.current.toggle(key),
      focus: (key) => {
        current.current.setStop(key);
        current.current.setHintShown(true);
      },
      blur: () => current.current.setHintShown(false),
      key: (e, node) => current.current.onItemKey(e, node, current.current.shown.indexOf(node)),
      open: (node, byKeyboard) => current.current.openFolder(node.path, byKeyboard),
      menu: (node) => current.current.setMenu(node),
    }),
    [],
  );
  const rowMenu = (node: SpaceNode) =>
    menuNode?.key === node.key ? <RowMenu label={t('app_v2.spaces.menu.label', { name: node.name })} heading={node.name} entries={menuEntries(node)} onClose={(r) => closeMenu(node, r)} /> : null;
  const chipStatus = (node: SpaceNode) => (node.folder && status && onTargetWay(node.path, status.target) ? status : null);

  return (
    <section class="v2-spaces" aria-labelledby="v2-spaces-title" ref={page}>
      <header class="v2-spaces__header">
        <div class="v2-spaces__heading">
          <h1 id="v2-spaces-title">{t('app_v2.spaces.title')}</h1>
          <p class="v2-spaces__answer" aria-live="polite">
            {answer}
          </p>
        </div>
        <div class="v2-spaces__actions">
          <button type="button" class="v2-button v2-button--small" disabled={workspace} onClick={() => raise(RefreshEvent, { source: 'button' })}>
            <RefreshCw size={14} aria-hidden="true" /> {t('app_v2.spaces.actions.refresh', { mod })}
          </button>
          <button type="button" class="v2-button v2-button--small" disabled={workspace} onClick={() => setDialog('create')}>
            <FolderPlus size={14} aria-hidden="true" /> {t('app_v2.spaces.actions.create')}
          </button>
          <button type="button" class="v2-button v2-button--small v2-button--primary" disabled={workspace} onClick={() => setDialog('upload')}>
            <Upload size={14} aria-hidden="true" /> {t('app_v2.spaces.actions.upload')}
          </button>
        </div>
      </header>

      {tipShown ? <Tip folded={settings.tipFolded ?? path !== ''} wide={wide} onFold={props.saveTip} /> : null}
      {status && status.phase !== 'complete' ? (
        <StatusLine
          status={status}
          path={path}
          platform={platform}
          closeHides={settings.closeHides}
          tasks={tasks}
          onReopen={(id) => {
            putOff.delete(id);
            setPutOffTick((n) => n + 1);
          }}
        />
      ) : null}
      {guideShown && status ? (
        <Guide
          status={status}
          open={guideOpen ?? !status.guideSeen}
          wide={wide}
          offline={offline}
          nodes={nodes}
          platform={platform}
          installs={installs}
          onOpen={setGuideOpen}
        />
      ) : null}

      <div class="v2-spaces__panel">
        <div class="v2-spaces__toolbar">
          <button
            type="button"
            class="v2-icon-button"
            ref={upButton}
            aria-label={t('app_v2.spaces.toolbar.up')}
            title={t('app_v2.spaces.toolbar.up')}
            disabled={path === ''}
            onClick={(e) => openFolder(segmentsOf(path).slice(0, -1).join('/'), e.detail === 0, 'up')}
          >
            <ArrowUp size={16} aria-hidden="true" />
          </button>
          <nav class="v2-spaces__crumbs" aria-label={t('app_v2.spaces.toolbar.crumbs')}>
            <ol>
              {[t('app_v2.spaces.title'), ...segmentsOf(path)].map((seg, i, all) => {
                const to = segmentsOf(path).slice(0, i).join('/');
                return (
                  <li key={i}>
                    {i === all.length - 1 ? (
                      <span aria-current="page">{seg}</span>
                    ) : (
                      <a
                        href={folderHref(to)}
                        onClick={(e) => {
                          e.preventDefault();
                          openFolder(to, e.detail === 0);
                        }}
                      >
                        {seg}
                      </a>
                    )}
                  </li>
                );
              })}
            </ol>
          </nav>
          {hasItems && !isOutput ? (
            <>
              <label class="v2-search v2-spaces__filter">
                <Search size={14} aria-hidden="true" />
                <span class="v2-sr-only">{t('app_v2.spaces.toolbar.filter')}</span>
                <input
                  type="search"
                  value={query}
                  placeholder={t('app_v2.spaces.toolbar.filter')}
                  onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Escape' && query !== '') {
                      e.preventDefault();
                      setQuery('');
                    }
                  }}
                />
              </label>
              <div class="v2-spaces__views" role="group" aria-label={t('app_v2.spaces.toolbar.view')}>
                {(['list', 'grid'] as const).map((v) => (
                  <button
                    key={v}
                    type="button"
                    class="v2-icon-button"
                    aria-pressed={view === v}
                    aria-label={t(`app_v2.spaces.toolbar.${v}`)}
                    title={t(`app_v2.spaces.toolbar.${v}`)}
                    onClick={() => props.saveView(chooseView(settings.view, path, v))}
                  >
                    {v === 'list' ? <List size={16} aria-hidden="true" /> : <LayoutGrid size={16} aria-hidden="true" />}
                  </button>
                ))}
              </div>
            </>
          ) : null}
        </div>

        <Body
          listing={listing}
          root={root}
          grid={grid}
          shown={shown}
          sorted={sorted}
          query={q}
          onClearQuery={() => setQuery('')}
          onRetry={() => void load()}
          onPick={(folders) => void pickAndBegin(folders, settings.keepLocal)}
          output={isOutput && outputJobs ? <OutputView folders={sorted.filter((n) => n.folder)} jobs={outputJobs} wide={wide} offline={offline} /> : null}
        >
          {grid ? (
            <ul class="v2-spaces__grid" ref={gridRef} aria-labelledby="v2-spaces-title">
              {shown.map((node) => (
                <Card key={node.key} node={node} selected={selected.has(node.key)} tabStop={node.key === stopKey} status={chipStatus(node)} actions={actions} menu={rowMenu(node)} />
              ))}
            </ul>
          ) : (
            <table class="v2-spaces__table" aria-rowcount={shown.length + 1}>
              <thead>
                <tr aria-rowindex={1}>
                  <th scope="col" class="v2-spaces__check">
                    <SelectAll shown={shown} selected={selected} onSet={setSelected} />
                  </th>
                  {(['name', 'size', 'modified'] as SortKey[]).map((key) => (
                    <th scope="col" key={key} class={key === 'name' ? undefined : 'v2-spaces__fit'} aria-sort={sort.key === key ? (sort.dir === 'asc' ? 'ascending' : 'descending') : undefined}>
                      <button type="button" class="v2-spaces__sort" onClick={() => setSort(nextSort(sort, key))}>
                        {t(`app_v2.spaces.list.${key}`)}
                        {sort.key !== key ? <ChevronsUpDown size={12} aria-hidden="true" /> : sort.dir === 'asc' ? <ChevronUp size={12} aria-hidden="true" /> : <ChevronDown size={12} aria-hidden="true" />}
                      </button>
                    </th>
                  ))}
                  {wide ? (
                    <th scope="col" class="v2-spaces__fit">
                      {t('app_v2.spaces.list.kind')}
                    </th>
                  ) : null}
                  <th scope="col">
                    <span class="v2-sr-only">{t('app_v2.spaces.list.actions')}</span>
                  </th>
                </tr>
              </thead>
              <WindowedRows
                shown={shown}
                pinned={[stopKey, menuNode?.key]}
                columns={wide ? 6 : 5}
                row={(node, i) => (
                  <Row key={node.key} node={node} index={i} wide={wide} selected={selected.has(node.key)} tabStop={node.key === stopKey} status={chipStatus(node)} actions={actions} menu={rowMenu(node)} />
                )}
              />
            </table>
          )}
        </Body>

        {hintShown ? <KeyHint grid={grid} /> : null}

        <footer class="v2-spaces__footer">
          {dropsAccepted ? <span>{t(wide ? 'app_v2.spaces.footer.drop' : 'app_v2.spaces.footer.drop_narrow', { app })}</span> : null}
          {downloadError ? (
            <span class="v2-field__error" role="alert">
              {downloadError}
            </span>
          ) : null}
          {copied ? <span role="status">{t('app_v2.spaces.footer.copied')}</span> : null}
          {q && hasItems ? <span>{t('app_v2.spaces.filter.count', { shown: shown.length, total: nodes.length, q })}</span> : null}
          {more && q === '' ? (
            <button type="button" class="v2-button v2-button--small" disabled={listing.state === 'list' && listing.loadingMore} onClick={() => void loadMore()}>
              {listing.state === 'list' && listing.loadingMore ? t('app_v2.spaces.footer.loading_more') : t('app_v2.spaces.footer.load_more')}
            </button>
          ) : null}
        </footer>
      </div>

      {dragging && dropsAccepted ? (
        <div class="v2-spaces__drop" aria-hidden="true">
          <p class="v2-spaces__drop-title">{t('app_v2.spaces.upload.drop_title', { name: here })}</p>
          <p>{t('app_v2.spaces.upload.drop_body')}</p>
        </div>
      ) : null}

      {dialog === 'upload' ? (
        <UploadDialog
          trail={trail}
          platform={platform}
          keepLocal={settings.keepLocal}
          onKeep={props.saveKeep}
          onClose={() => setDialog(null)}
          onPick={(folders) => {
            setDialog(null);
            void pickAndBegin(folders, settings.keepLocal);
          }}
        />
      ) : null}
      {dialog === 'create' ? (
        <CreateDialog
          path={path}
          trail={trail}
          offline={offline}
          onClose={() => setDialog(null)}
          onCreated={() => {
            setDialog(null);
            void load();
          }}
        />
      ) : null}
      {warningTask && !askTask ? <WarningDialog task={warningTask} platform={platform} installs={installs} nodes={nodes} /> : null}
      {askTask ? (
        <PartialDialog
          task={askTask}
          name={folderName(taskTarget(askTask, rows, fixedTargets, new Map([...taskMeta].map(([id, m]) => [id, m.browse]))) ?? path, t('app_v2.spaces.title'))}
          rows={rows}
          offline={offline}
          onLater={() => {
            putOff.add(askTask.id);
            setPutOffTick((n) => n + 1);
          }}
        />
      ) : null}
    </section>
  );
}

function Body({
  listing,
  root,
  shown,
  sorted,
  query,
  onClearQuery,
  onRetry,
  onPick,
  grid,
  output,
  children,
}: {
  listing: Listing;
  root: string | null;
  grid: boolean;
  shown: SpaceNode[];
  sorted: SpaceNode[];
  query: string;
  onClearQuery: () => void;
  onRetry: () => void;
  onPick: (folders: boolean) => void;
  output: ComponentChildren;
  children: ComponentChildren;
}) {
  const { t } = useI18n();
  const router = useRouter();
  if (listing.state === 'loading' || (root === null && listing.state !== 'error')) return <PageState state="loading" kind="list" shape={grid ? 'grid' : 'list'} rows={6} title={t('app_v2.spaces.answer.loading')} />;
  if (listing.state === 'error') {
    return (
      <PageState
        state="error"
        title={t('app_v2.spaces.error.title')}
        body={t('app_v2.spaces.error.body')}
        onRetry={onRetry}
        action={
          <button type="button" class="v2-button" title={opensIn(t, PORTAL.storage)} onClick={() => openExternal(PORTAL.storage)}>
            {t('app_v2.spaces.error.web')}
          </button>
        }
      />
    );
  }
  if (listing.state === 'workspace') {
    return (
      <section class="v2-state v2-state--empty">
        <h2 class="v2-state__title">{t('app_v2.spaces.workspace.title')}</h2>
        <p class="v2-state__body">{t('app_v2.spaces.workspace.body')}</p>
        <div class="v2-state__actions">
          <button type="button" class="v2-button v2-button--primary" title={opensIn(t, PORTAL.ftp)} onClick={() => openExternal(PORTAL.ftp)}>
            {t('app_v2.spaces.workspace.ftp')}
          </button>
          <button type="button" class="v2-button" title={opensIn(t, PORTAL.tickets)} onClick={() => openExternal(PORTAL.tickets)}>
            {t('app_v2.spaces.workspace.ticket')}
          </button>
        </div>
      </section>
    );
  }
  if (sorted.length === 0) {
    return (
      <section class="v2-state v2-state--empty">
        <h2 class="v2-state__title">{t('app_v2.spaces.empty.title')}</h2>
        <p class="v2-state__body">{t('app_v2.spaces.empty.body')}</p>
        <div class="v2-state__actions">
          <button type="button" class="v2-button v2-button--primary" onClick={() => router.navigate('/dcc-setup')}>
            {t('app_v2.spaces.empty.plugins')}
          </button>
        </div>
        <p class="v2-state__body">{t('app_v2.spaces.empty.or')}</p>
        <div class="v2-state__actions">
          <button type="button" class="v2-button" onClick={() => onPick(true)}>
            {t('app_v2.spaces.empty.add_folders')}
          </button>
          <button type="button" class="v2-button" onClick={() => onPick(false)}>
            {t('app_v2.spaces.empty.add_files')}
          </button>
        </div>
      </section>
    );
  }
  if (output) return <>{output}</>;
  if (shown.length === 0 && query !== '') {
    return (
      <PageState
        state="empty"
        title={t('app_v2.spaces.filter.none_title')}
        body={t('app_v2.spaces.filter.none_body', { q: query })}
        action={
          <button type="button" class="v2-button v2-button--small" onClick={onClearQuery}>
            {t('app_v2.spaces.filter.clear')}
          </button>
        }
      />
    );
  }
  return <>{children}</>;
}

function SelectAll({ shown, selected, onSet }: { shown: SpaceNode[]; selected: ReadonlySet<string>; onSet: (s: ReadonlySet<string>) => void }) {
  const { t } = useI18n();
  const ref = useRef<HTMLInputElement>(null);
  const n = shown.filter((node) => selected.has(node.key)).length;
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = n > 0 && n < shown.length;
  });
  return (
    <input
      ref={ref}
      type="checkbox"
      tabIndex={-1}
      aria-label={t('app_v2.spaces.list.select_all')}
      checked={shown.length > 0 && n === shown.length}
      onChange={() => onSet(selectAllOf(shown, selected))}
    />
  );
}

/** What a row does, the same functions for the page's lifetime. */
interface ItemActions {
  box: (key: string, el: HTMLInputElement | null) => void;
  toggle: (key: string) => void;
  focus: (key: string) => void;
  blur: () => void;
  key: (e: KeyboardEvent, node: SpaceNode) => void;
  open: (node: SpaceNode, byKeyboard: boolean) => void;
  menu: (node: SpaceNode) => void;
}

interface ItemProps {
  node: SpaceNode;
  selected: boolean;
  tabStop: boolean;
  /** The upload status, for a folder on the way to its target; null otherwise. */
  status: UploadStatus | null;
  actions: ItemActions;
  menu: ComponentChildren;
}

function Check({ node, selected, tabStop, actions }: ItemProps) {
  const { t } = useI18n();
  return (
    <input
      type="checkbox"
      class="v2-spaces__box"
      ref={(el) => actions.box(node.key, el)}
      tabIndex={tabStop ? 0 : -1}
      checked={selected}
      aria-label={t('app_v2.spaces.list.select', { name: node.name })}
      onChange={() => actions.toggle(node.key)}
      onFocus={() => actions.focus(node.key)}
      onBlur={actions.blur}
      onKeyDown={(e) => actions.key(e, node)}
    />
  );
}

function Name({ node, onOpen }: { node: SpaceNode; onOpen: (byKeyboard: boolean) => void }) {
  return node.folder && canOpen(node) ? (
    <button type="button" class="v2-spaces__name v2-link" tabIndex={-1} onClick={(e) => onOpen(e.detail === 0)}>
      {node.name}
    </button>
  ) : (
    <span class="v2-spaces__name">{node.name}</span>
  );
}

function Chip({ node, status }: { node: SpaceNode; status: UploadStatus | null }) {
  const { t } = useI18n();
  if (!node.folder || !status || !onTargetWay(node.path, status.target)) return null;
  const text =
    status.phase === 'partial'
      ? t('app_v2.spaces.chip.partial', { length: Math.max(0, status.filesTotal - status.filesDone) })
      : t(`app_v2.spaces.chip.${status.phase}`);
  return <span class={`v2-badge v2-spaces__chip v2-spaces__chip--${status.phase}`}>{text}</span>;
}

function Caption({ node }: { node: SpaceNode }) {
  const { t } = useI18n();
  return node.system ? <span class="v2-job__sub v2-spaces__caption">{t(`app_v2.spaces.caption.${node.system}`)}</span> : null;
}

function MenuButton({ node, onMenu }: { node: SpaceNode; onMenu: () => void }) {
  const { t } = useI18n();
  return (
    <button type="button" class="v2-icon-button" tabIndex={-1} aria-haspopup="menu" aria-label={t('app_v2.spaces.menu.label', { name: node.name })} onClick={onMenu}>
      <MoreHorizontal size={16} aria-hidden="true" />
    </button>
  );
}

function useWhen() {
  const { formatDate } = useI18n();
  return (ms?: number) => (ms === undefined ? '—' : formatDate(ms, { dateStyle: 'medium', timeStyle: 'short' }));
}

const Row = pure(function Row(props: ItemProps & { wide: boolean; index: number }) {
  const { t } = useI18n();
  const when = useWhen();
  const { node, actions } = props;
  return (
    <tr
      class={props.selected ? 'v2-spaces__row v2-spaces__row--selected' : 'v2-spaces__row'}
      data-key={node.key}
      aria-rowindex={props.index + 2}
      onContextMenu={(e) => (e.preventDefault(), actions.menu(node))}
    >
      <td class="v2-spaces__check">
        <Check {...props} />
      </td>
      <td>
        <span class="v2-spaces__cell">
          <NodeIcon node={node} />
          <Name node={node} onOpen={(byKeyboard) => actions.open(node, byKeyboard)} />
          <Chip node={node} status={props.status} />
        </span>
        <Caption node={node} />
      </td>
      <td class="v2-spaces__num">{node.folder ? '—' : formatBytes(node.size)}</td>
      <td class="v2-spaces__num">{when(node.modified)}</td>
      {props.wide ? <td class="v2-spaces__num">{kindText(t, node)}</td> : null}
      <td class={props.menu ? 'v2-spaces__more v2-spaces__more--open' : 'v2-spaces__more'}>
        <MenuButton node={node} onMenu={() => actions.menu(node)} />
        {props.menu}
      </td>
    </tr>
  );
});

const Card = pure(function Card(props: ItemProps) {
  const when = useWhen();
  const { node, actions } = props;
  return (
    <li class="v2-spaces__card" onContextMenu={(e) => (e.preventDefault(), actions.menu(node))}>
      <div class={props.selected ? 'v2-card v2-spaces__item v2-spaces__item--selected' : 'v2-card v2-spaces__item'} data-key={node.key}>
        <div class="v2-spaces__item-head">
          <Check {...props} />
          <NodeIcon node={node} size={22} />
          <MenuButton node={node} onMenu={() => actions.menu(node)} />
          {props.menu}
        </div>
        <Name node={node} onOpen={(byKeyboard) => actions.open(node, byKeyboard)} />
        <Chip node={node} status={props.status} />
        <Caption node={node} />
        <span class="v2-job__sub">
          {node.folder ? '—' : formatBytes(node.size)}
          {node.modified !== undefined ? ` · ${when(node.modified)}` : ''}
        </span>
      </div>
    </li>
  );
});

// ---- the listing window ---------------------------------------------------------------------------------------

// Before a row has been measured: about one line of text and the cell padding.
const ROW_GUESS = 36;

/** The element whose scrolling moves `el`, or null when the page itself scrolls. */
function scrollerOf(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === 'auto' || y === 'scroll' || y === 'overlay') return p;
  }
  return null;
}

/**
 * The body of the list view. A big folder would make the browser lay out and paint every row it lists, so only
 * the rows in view render, a few more either side, and the tab stop and the row whose menu is open wherever they
 * are; gaps as high as the rows they stand for keep the scroll bar, the scroll position and the rows' places as
 * they would be with every row rendered. Rows are one line high by the style, so every row is taken to be as
 * high as the rendered rows are on average, leaving out the few a long name wraps onto more lines; the height is
 * taken again only when it changed by more than the browser's rounding of row edges (a zoom, a new font size), so
 * that the gaps keep their height while the list scrolls.
 */
function WindowedRows({ shown, pinned, columns, row }: { shown: SpaceNode[]; pinned: Array<string | undefined>; columns: number; row: (node: SpaceNode, index: number) => ComponentChildren }) {
  const body = useRef<HTMLTableSectionElement>(null);
  const [view, setView] = useState<RowSpan & { rowHeight: number }>(() => ({ ...rowWindow(shown.length, ROW_GUESS, 0, window.innerHeight), rowHeight: ROW_GUESS }));
  // What was last asked for: scroll events may come before the render it asked for.
  const asked = useRef(view);
  const measure = useRef<() => void>(() => {});
  measure.current = () => {
    const el = body.current;
    if (!el) return;
    const was = asked.current;
    const heights: number[] = [];
    for (const tr of el.rows) {
      const h = tr.dataset.key === undefined ? 0 : tr.getBoundingClientRect().height;
      if (h > 0) heights.push(h);
    }
    const one = Math.min(...heights) * 1.25;
    const typical = heights.filter((h) => h <= one);
    const measured = typical.reduce((sum, h) => sum + h, 0) / typical.length;
    const rowHeight = typical.length > 0 && Math.abs(measured - was.rowHeight) > 0.5 ? measured : was.rowHeight;
    const box = el.getBoundingClientRect();
    const scroller = scrollerOf(el);
    const top = scroller ? scroller.getBoundingClientRect().top + scroller.clientTop : 0;
    const bottom = scroller ? top + scroller.clientHeight : window.innerHeight;
    const next = rowWindow(shown.length, rowHeight, top - box.top, bottom - box.top, OVERSCAN, rowHeight === was.rowHeight ? was : undefined);
    if (next.start === was.start && next.end === was.end && rowHeight === was.rowHeight) return;
    asked.current = { ...next, rowHeight };
    setView(asked.current);
  };
  // After every render: the rows listed, the banners above the list and the width may all have changed.
  useLayoutEffect(() => measure.current());
  useEffect(() => {
    const el = body.current;
    if (!el) return;
    const onMove = () => measure.current();
    const scroller = scrollerOf(el) ?? window;
    scroller.addEventListener('scroll', onMove, { passive: true });
    window.addEventListener('resize', onMove);
    return () => {
      scroller.removeEventListener('scroll', onMove);
      window.removeEventListener('resize', onMove);
    };
  }, []);

  const at = new Map<string, number>();
  for (const key of pinned) if (key !== undefined) at.set(key, -1);
  if (at.size > 0) shown.forEach((node, i) => at.has(node.key) && at.set(node.key, i));
  // One flat list of keyed rows: a row that moves between a pinned place and the window stays the same element (and
  // keeps focus) only among siblings of one list.
  const items: ComponentChildren[] = [];
  windowParts(shown.length, view, [...at.values()]).forEach((part, p) => {
    if ('rows' in part) {
      items.push(
        <tr key={`gap ${p}`} class="v2-spaces__gap" aria-hidden="true">
          <td colSpan={columns} style={{ height: `${part.rows * view.rowHeight}px` }} />
        </tr>,
      );
    } else for (let i = part.from; i < part.to; i++) items.push(row(shown[i], i));
  });
  return <tbody ref={body}>{items}</tbody>;
}

function KeyHint({ grid }: { grid: boolean }) {
  const { t } = useI18n();
  const pairs: Array<[string, string]> = [
    [grid ? '← → ↑ ↓' : '↑ ↓', t('app_v2.spaces.keys.move')],
    [t('app_v2.spaces.keys.space'), t('app_v2.spaces.keys.select')],
    [t('app_v2.spaces.keys.enter'), t('app_v2.spaces.keys.open')],
    [t('app_v2.spaces.keys.menu'), t('app_v2.spaces.keys.actions')],
  ];
  return (
    <p class="v2-spaces__keys" aria-label={t('app_v2.spaces.keys.label')}>
      {pairs.map(([key, what]) => (
        <span key={what}>
          <kbd>{key}</kbd> {what}
        </span>
      ))}
    </p>
  );
}

// ---- banners ----------------------------------------------------------------------------------------------------

function Tip({ folded, wide, onFold }: { folded: boolean; wide: boolean; onFold: (folded: boolean) => void }) {
  const { t } = useI18n();
  const router = useRouter();
  if (folded) {
    return (
      <div class="v2-notice v2-spaces__tip">
        <span class="v2-notice__text">{t(wide ? 'app_v2.spaces.tip.folded' : 'app_v2.spaces.tip.folded_narrow')}</span>
        <button type="button" class="v2-link" onClick={() => onFold(false)}>
          {t('app_v2.spaces.tip.show')}
        </button>
      </div>
    );
  }
  return (
    <div class="v2-notice v2-spaces__tip">
      <div class="v2-notice__body">
        <p class="v2-notice__text">{t('app_v2.spaces.tip.strong')}</p>
        <p class="v2-notice__detail">{t('app_v2.spaces.tip.stores')}</p>
        <button type="button" class="v2-button v2-button--small" onClick={() => router.navigate('/dcc-setup')}>
          {t('app_v2.spaces.tip.plugins')}
        </button>
      </div>
      <button type="button" class="v2-link" onClick={() => onFold(true)}>
        {t('app_v2.spaces.tip.hide')}
      </button>
    </div>
  );
}

function StatusLine({ status, path, platform, closeHides, tasks, onReopen }: { status: UploadStatus; path: string; platform: Platform; closeHides: boolean; tasks: UploadTask[]; onReopen: (id: string) => void }) {
  const { t } = useI18n();
  const router = useRouter();
  const name = folderName(status.target, t('app_v2.spaces.title'));
  const task = tasks.find((x) => x.id === status.taskId);
  const retry = () => status.taskId && uploadStore.retryFailed(status.taskId);
  const resumes = t('app_v2.spaces.status.resumes');
  let head: string;
  let second: string;
  let action: ComponentChildren = null;
  const n = Math.max(0, status.filesTotal - status.filesDone);
  switch (status.phase) {
    case 'uploading':
      head = status.target === path ? t('app_v2.spaces.status.uploading_here') : t('app_v2.spaces.status.uploading_named', { name });
      second = platform === 'macos' || closeHides ? t('app_v2.spaces.status.keep_open_hides') : t('app_v2.spaces.status.keep_open_quits');
      break;
    case 'stalled':
      head = t('app_v2.spaces.status.stalled', { name, progress: `${formatBytes(status.bytesDone)} / ${formatBytes(status.bytesTotal)}` });
      second = t('app_v2.spaces.status.check');
      if (status.canRetry) {
        action = (
          <button type="button" class="v2-button v2-button--small" title={resumes.charAt(0).toUpperCase() + resumes.slice(1)} onClick={retry}>
            {t('app_v2.spaces.status.retry')}
          </button>
        );
      }
      break;
    case 'partial':
      head = t('app_v2.spaces.status.partial', { name });
      second = t('app_v2.spaces.status.can_close');
      if (status.taskId && putOff.has(status.taskId) && task?.askMissing) {
        action = (
          <button type="button" class="v2-link" onClick={() => onReopen(status.taskId!)}>
            {t('app_v2.spaces.status.missing', { n })}
          </button>
        );
      } else if (status.canRetry && n > 0) {
        action = (
          <button type="button" class="v2-button v2-button--small" onClick={retry}>
            {t('app_v2.spaces.status.resend', { n })}
          </button>
        );
      }
      break;
    default:
      head = status.full ? t('app_v2.spaces.status.full', { name }) : t('app_v2.spaces.status.failed');
      second = status.full ? `${t('app_v2.spaces.status.can_close')} ${t('app_v2.spaces.status.make_room')}` : t('app_v2.spaces.status.can_close');
      if (status.canRetry) {
        action = (
          <button type="button" class="v2-button v2-button--small" title={status.full ? t('app_v2.spaces.status.full_title', { resumes }) : undefined} onClick={retry}>
            {t('app_v2.spaces.status.retry')}
          </button>
        );
      }
  }
  const alert = status.phase === 'error';
  return (
    <div class={`v2-notice v2-spaces__status v2-spaces__status--${status.phase}`} data-phase={status.phase}>
      <p class="v2-notice__text">
        <strong role={alert ? 'alert' : 'status'}>{head}</strong> {second}
      </p>
      <div class="v2-notice__actions">
        {action}
        <a
          href="/transfers"
          class="v2-link"
          onClick={(e) => {
            e.preventDefault();
            router.navigate('/transfers');
          }}
        >
          {t('app_v2.spaces.status.transfers')}
        </a>
      </div>
    </div>
  );
}

function planLine(t: I18n['t'], platform: Platform, scene: SpaceNode, installs: Installation[]): { line: string; plan: string } {
  const dcc = scene.dcc!;
  const name = DCC_NAMES[dcc];
  const { plan, versions } = pluginPlan(platform, dcc, installs);
  const target = versions.length > 0 ? `${name} ${versions.join(', ')}` : name;
  const key = plan === 'noplatform' ? `noplatform_${platform === 'linux' ? 'linux' : 'macos'}` : plan;
  return { line: t(`app_v2.spaces.plan.${key}`, { name, scene: scene.name, target }), plan };
}

function Guide({ status, open, wide, offline, nodes, platform, installs, onOpen }: { status: UploadStatus; open: boolean; wide: boolean; offline: boolean; nodes: SpaceNode[]; platform: Platform; installs: Installation[]; onOpen: (open: boolean) => void }) {
  const { t } = useI18n();
  const router = useRouter();
  const name = folderName(status.target, t('app_v2.spaces.title'));
  const size = formatBytes(status.bytesTotal || status.bytesDone);
  const marked = useRef(false);
  const fold = () => {
    onOpen(false);
    if (status.rowId !== undefined && !status.guideSeen && !marked.current) {
      marked.current = true;
      invoke('transfer_guide_seen', { id: status.rowId }).catch(() => {});
    }
  };
  if (!open) {
    return (
      <div class="v2-notice v2-spaces__status v2-spaces__status--complete" data-phase="complete">
        <p class="v2-notice__text" role="status">
          {t('app_v2.spaces.guide.folded', { size, name })}
        </p>
        <button type="button" class="v2-link" onClick={() => onOpen(true)}>
          {t('app_v2.spaces.guide.how')}
        </button>
      </div>
    );
  }
  const scenes = nodes.filter((n) => n.kind === 'scene' && n.dcc);
  const scene = scenes.reduce<SpaceNode | undefined>((best, n) => (best === undefined || (n.modified ?? -1) > (best.modified ?? -1) ? n : best), undefined);
  const hint = scene ? planLine(t, platform, scene, installs) : null;
  return (
    <section class="v2-card v2-spaces__guide" aria-labelledby="v2-spaces-guide">
      <h2 id="v2-spaces-guide" class="v2-card__title">
        {t('app_v2.spaces.guide.title')}
      </h2>
      <p>{t(wide ? 'app_v2.spaces.guide.wide' : 'app_v2.spaces.guide.narrow', { bytes: size, folder: name })}</p>
      {/* The two ways: the plugin (named after the scene here when there is one), and the job page on the web. */}
      <ol class="v2-spaces__guide-ways">
        <li class="v2-card v2-spaces__guide-card">
          {scene && hint ? (
            <>
              <h3 class="v2-card__title">
                {t('app_v2.spaces.guide.submit', { name: DCC_NAMES[scene.dcc!] })} <span class="v2-badge v2-badge--done">{t('app_v2.spaces.guide.recommended')}</span>
              </h3>
              <p>
                {hint.line}
                {wide ? t('app_v2.spaces.guide.wide_tail') : null}
              </p>
              {hint.plan !== 'noplatform' ? (
                <button type="button" class={`v2-button v2-button--small${['install', 'repair', 'other'].includes(hint.plan) ? ' v2-button--primary' : ''}`} onClick={() => router.navigate('/dcc-setup')}>
                  {t('app_v2.spaces.guide.open_plugins')}
                </button>
              ) : null}
            </>
          ) : (
            <>
              <h3 class="v2-card__title">
                {t('app_v2.spaces.guide.plugin_title')} <span class="v2-badge v2-badge--done">{t('app_v2.spaces.guide.recommended')}</span>
              </h3>
              <p>{t('app_v2.spaces.guide.plugin_line')}</p>
              {platform !== 'macos' ? (
                <button type="button" class="v2-button v2-button--small" onClick={() => router.navigate('/dcc-setup')}>
                  {t('app_v2.spaces.guide.open_plugins')}
                </button>
              ) : null}
            </>
          )}
        </li>
        <li class="v2-card v2-spaces__guide-card">
          <h3 class="v2-card__title">{t('app_v2.spaces.guide.web_title')}</h3>
          <p>{t('app_v2.spaces.guide.web_line')}</p>
          <button type="button" class="v2-button v2-button--small" disabled={offline} title={offline ? t('app_v2.common.offline.needs_connection') : opensIn(t, PORTAL.storage)} onClick={() => openExternal(PORTAL.storage)}>
            {t('app_v2.spaces.guide.web_open')}
          </button>
        </li>
      </ol>
      <button type="button" class="v2-link" onClick={fold}>
        {t('app_v2.spaces.guide.fold')}
      </button>
    </section>
  );
}

// ---- dialogs ----------------------------------------------------------------------------------------------------

function UploadDialog({ trail, platform, keepLocal, onKeep, onClose, onPick }: { trail: string; platform: Platform; keepLocal: boolean; onKeep: (on: boolean) => void; onClose: () => void; onPick: (folders: boolean) => void }) {
  const { t, rich } = useI18n();
  const router = useRouter();
  return (
    <Modal labelledBy="v2-spaces-upload" onClose={onClose}>
      <h2 id="v2-spaces-upload">{t('app_v2.spaces.upload.title')}</h2>
      <p>
        {rich('app_v2.common.label', { label: t('app_v2.spaces.upload.to'), value: <strong>{trail}</strong> })} · {t('app_v2.spaces.upload.replace')}
      </p>
      <p>
        {t('app_v2.spaces.upload.no_job')}{' '}
        <button type="button" class="v2-link" onClick={() => (onClose(), router.navigate('/dcc-setup'))}>
          {t('app_v2.spaces.upload.open_plugins')}
        </button>
      </p>
      {platform === 'windows' ? (
        <div class="v2-check">
          <label>
            <input type="checkbox" checked={keepLocal} onChange={(e) => onKeep((e.target as HTMLInputElement).checked)} /> {t('app_v2.spaces.upload.keep')}
          </label>
          <span class="v2-check__help">
            {t('app_v2.spaces.upload.keep_help')}{' '}
            <button type="button" class="v2-link" title={opensIn(t, KEEP_PATH_ARTICLE)} onClick={() => openExternal(KEEP_PATH_ARTICLE)}>
              {t('app_v2.spaces.upload.learn')}
            </button>
          </span>
        </div>
      ) : (
        <p>{t('app_v2.spaces.upload.structure')}</p>
      )}
      <div class="v2-dialog__actions">
        <button type="button" class="v2-button" onClick={onClose}>
          {t('app_v2.spaces.upload.cancel')}
        </button>
        <button type="button" class="v2-button" onClick={() => onPick(false)}>
          {t('app_v2.spaces.upload.add_files')}
        </button>
        <button type="button" class="v2-button v2-button--primary" onClick={() => onPick(true)}>
          {t('app_v2.spaces.upload.add_folders')}
        </button>
      </div>
    </Modal>
  );
}

function CreateDialog({ path, trail, offline, onClose, onCreated }: { path: string; trail: string; offline: boolean; onClose: () => void; onCreated: () => void }) {
  const { t, rich } = useI18n();
  const router = useRouter();
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const name = normaliseFolderInput(text);
  const levels = levelsOf(name);
  const submit = async () => {
    if (name === '' || busy || offline) return;
    setBusy(true);
    setError(null);
    try {
      await invoke('spaces_create_folder', { relPath: joinPath(path, name) });
      onCreated();
    } catch (e) {
      setBusy(false);
      if (isCmdError(e) && (e as CmdError).code === 'auth.expired') router.navigate('/login', { replace: true });
      setError(errorText(t, e));
    }
  };
  return (
    <Modal labelledBy="v2-spaces-create" onClose={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <h2 id="v2-spaces-create">{t('app_v2.spaces.create.title')}</h2>
        <p>
          {t('app_v2.common.label', { label: t('app_v2.spaces.create.in'), value: trail })}
        </p>
        <label class="v2-field">
          <span>{t('app_v2.spaces.create.field')}</span>
          <div class="v2-field__row">
            <input type="text" value={text} placeholder={t('app_v2.spaces.create.placeholder')} onInput={(e) => setText((e.target as HTMLInputElement).value)} />
            <button
              type="button"
              class="v2-button v2-button--small"
              onClick={() =>
                void pickFolder(t('app_v2.spaces.create.picker')).then((p) => {
                  if (p) setText(p);
                })
              }
            >
              {t('app_v2.spaces.create.choose')}
            </button>
          </div>
        </label>
        <p class="v2-spaces__preview" role="status">
          {name === '' ? (
            t('app_v2.spaces.create.empty')
          ) : (
            <>
              {rich('app_v2.common.label', { label: t('app_v2.spaces.create.will_create'), value: <span class="v2-mono">{joinPath(path, name)}</span> })}
              {levels > 1 ? ` · ${t('app_v2.spaces.create.levels', { levels })}` : null}
            </>
          )}
        </p>
        <p class="v2-dialog__hint">{t('app_v2.spaces.create.help')}</p>
        {error ? (
          <p class="v2-field__error" role="alert">
            {error}
          </p>
        ) : null}
        <div class="v2-dialog__actions">
          <button type="button" class="v2-button" onClick={onClose}>
            {t('app_v2.spaces.create.cancel')}
          </button>
          <button type="submit" class="v2-button v2-button--primary" disabled={name === '' || busy || offline} title={offline ? t('app_v2.spaces.create.offline') : undefined}>
            {t('app_v2.spaces.create.submit')}
          </button>
        </div>
      </form>
    </Modal>
  );
}

function WarningDialog({ task, platform, installs, nodes }: { task: UploadTask; platform: Platform; installs: Installation[]; nodes: SpaceNode[] }) {
  const { t } = useI18n();
  const router = useRouter();
  const scenes = task.scanWarning?.binaryScenes ?? [];
  const names = scenes.map((p) => p.split(/[\\/]/).pop() ?? p);
  const first = names.map((n) => ({ n, dcc: toNodes([{ key: n, name: n }], '', '')[0]?.dcc })).find((x) => x.dcc);
  const app = first?.dcc ? DCC_NAMES[first.dcc] : null;
  const countOf = first?.dcc ? names.filter((n) => toNodes([{ key: n, name: n }], '', '')[0]?.dcc === first.dcc).length : names.length;
  const here = new Set(nodes.map((n) => n.name));
  const clash = names.filter((n) => here.has(n)).length;
  const plan = first?.dcc ? pluginPlan(platform, first.dcc, installs).plan : null;
  return (
    <Modal labelledBy="v2-spaces-warning" onClose={() => uploadStore.cancelScanWarning(task.id)} wide>
      <h2 id="v2-spaces-warning">{t('app_v2.spaces.warning.title')}</h2>
      {scenes.length > 0 ? (
        <>
          <p>{t('app_v2.spaces.warning.binary')}</p>
          <p id="v2-spaces-warning-list">{t('app_v2.spaces.warning.scenes', { n: countOf, name: app ?? '' })}</p>
          <ul class="v2-spaces__files" aria-labelledby="v2-spaces-warning-list">
            {names.map((n, i) => (
              <li key={i} class="v2-mono">
                {n}
              </li>
            ))}
          </ul>
        </>
      ) : null}
      {app ? (
        <p>
          {t('app_v2.spaces.warning.tip', { name: app })}{' '}
          {plan === 'noplatform'
            ? t(platform === 'linux' ? 'app_v2.spaces.warning.max_linux' : 'app_v2.spaces.warning.max_macos')
            : plan === 'absent'
              ? t('app_v2.spaces.warning.not_found', { name: app })
              : null}{' '}
          <button type="button" class="v2-link" onClick={() => router.navigate('/dcc-setup')}>
            {t('app_v2.spaces.warning.open_plugins')}
          </button>
        </p>
      ) : null}
      {clash > 0 ? <p>{t('app_v2.spaces.warning.clash', { clash })}</p> : null}
      <div class="v2-dialog__actions">
        <button type="button" class="v2-button" onClick={() => uploadStore.cancelScanWarning(task.id)}>
          {t('app_v2.spaces.warning.cancel')}
        </button>
        <button type="button" class="v2-button v2-button--primary" onClick={() => uploadStore.proceedUpload(task.id)}>
          {t('app_v2.spaces.warning.anyway')}
        </button>
      </div>
    </Modal>
  );
}

const lastTwo = (key: string) => key.split('/').filter(Boolean).slice(-2).join('/');

function PartialDialog({ task, name, rows, offline, onLater }: { task: UploadTask; name: string; rows: RowLike[]; offline: boolean; onLater: () => void }) {
  const { t } = useI18n();
  const router = useRouter();
  const row = task.jobId ? rows.find((r) => r.engineId === task.jobId) : undefined;
  const [safe, setSafe] = useState<string[]>([]);
  useEffect(() => {
    if (row === undefined) return setSafe([]);
    let live = true;
    invoke<Array<{ key?: unknown }>>('transfer_omitted', { id: row.id }).then(
      (list) => live && setSafe(Array.isArray(list) ? list.map((o) => (typeof o?.key === 'string' ? o.key : '')).filter((k) => k !== '' && tierOf(k) === 'T3') : []),
      () => {},
    );
    return () => void (live = false);
  }, [task.id, row?.id, row?.state]);
  const needed = task.askMissing?.accepted ?? task.askMissing?.renderRelevant.map((key) => ({ key, reason: '', tier: tierOf(key) })) ?? [];
  const n = needed.length + safe.length;
  const failed = Math.max(0, task.filesTotal - task.filesDone);
  const sceneNeeded = needed.map((f) => toNodes([{ key: f.key, name: f.key.split('/').pop() }], '', '')[0]).find((node) => node?.dcc);
  const chip = (key: string, tier: string) =>
    tier === 'T2' ? t('app_v2.spaces.partial.tier_t2') : tier === 'T3' ? t('app_v2.spaces.partial.tier_t3') : kindText(t, toNodes([{ key, name: key.split('/').pop() }], '', '')[0]!);
  const busy = task.submitBusy === true;
  return (
    <Modal labelledBy="v2-spaces-partial" onClose={onLater} wide>
      <h2 id="v2-spaces-partial">{t('app_v2.spaces.partial.title', { n })}</h2>
      <p>{t('app_v2.spaces.partial.description', { done: task.filesDone, filesTotal: task.filesTotal, name })}</p>
      <h3>
        {t('app_v2.spaces.partial.needed')} · {needed.length}{' '}
        <button type="button" class="v2-link" title={t('app_v2.spaces.partial.log_title')} onClick={() => invoke('open_log_dir').catch(() => {})}>
          {t('app_v2.spaces.partial.log')}
        </button>
      </h3>
      <ul class="v2-spaces__files">
        {needed.map((f) => (
          <li key={f.key}>
            <span class="v2-mono">{lastTwo(f.key)}</span> <span class="v2-badge v2-badge--mute">{chip(f.key, f.tier)}</span>
          </li>
        ))}
      </ul>
      {safe.length > 0 ? (
        <>
          <h3>
            {t('app_v2.spaces.partial.safe')} · {safe.length}
          </h3>
          <ul class="v2-spaces__files">
            {safe.map((key) => (
              <li key={key}>
                <span class="v2-mono">{lastTwo(key)}</span> <span class="v2-badge v2-badge--mute">{chip(key, 'T3')}</span>
              </li>
            ))}
          </ul>
        </>
      ) : null}
      {sceneNeeded?.dcc ? (
        <p>
          {t('app_v2.spaces.partial.scene_hint', { dcc: DCC_NAMES[sceneNeeded.dcc] })}{' '}
          <button type="button" class="v2-link" onClick={() => router.navigate('/dcc-setup')}>
            {t('app_v2.spaces.partial.open_plugins')}
          </button>
        </p>
      ) : null}
      <p class="v2-dialog__hint">{t('app_v2.spaces.partial.keep_note', { done: task.filesDone })}</p>
      <div class="v2-dialog__actions">
        <button type="button" class="v2-button" onClick={onLater}>
          {t('app_v2.spaces.partial.later')}
        </button>
        <button type="button" class="v2-button" disabled={busy || offline} title={offline ? t('app_v2.spaces.partial.keep_offline') : undefined} onClick={() => void uploadStore.acceptPartial(task.id)}>
          {t('app_v2.spaces.partial.keep')}
        </button>
        <button
          type="button"
          class="v2-button v2-button--primary"
          disabled={busy}
          onClick={() => {
            uploadStore.clearAskMissing(task.id);
            uploadStore.retryFailed(task.id);
          }}
        >
          {t('app_v2.spaces.partial.resend', { n: failed })}
        </button>
      </div>
    </Modal>
  );
}
