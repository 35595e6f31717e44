import { describe, expect, it } from 'vitest';

import {
  browsePath,
  canOpen,
  chooseView,
  filterNodes,
  folderPrefix,
  levelsOf,
  nextSort,
  normaliseFolderInput,
  parseViewList,
  pluginPlan,
  rovingMove,
  rowWindow,
  selectAllOf,
  sortGrown,
  sortNodes,
  tierOf,
  toNode,
  toNodes,
  uploadStatus,
  uploadTarget,
  viewFor,
  visitStartOf,
  windowParts,
  withPlus,
  type ListPart,
  type RowLike,
  type Sort,
  type SpaceNode,
  type TaskLike,
} from './rules';

const ROOT = 'users/42/';
const file = (name: string, size?: number, mtime?: string) => ({ key: `${ROOT}${name}`, name, size, is_folder: false, mtime: mtime ?? null });
const folder = (name: string) => ({ key: `${ROOT}${name}/`, name, size: 0, is_folder: true, mtime: null });

describe('listing rows', () => {
  it.each([
    ['VelmoraOutput', true, '', { kind: 'folder', system: 'output' }],
    ['autopackage', true, '', { kind: 'folder', system: 'plugin' }],
    ['VelmoraOutput', true, 'a', { kind: 'folder', system: undefined }],
    ['city.MAX', false, '', { kind: 'scene', dcc: '3dsmax' }],
    ['rig.mb', false, '', { kind: 'scene', dcc: 'maya' }],
    ['fx.hipnc', false, '', { kind: 'scene', dcc: 'houdini' }],
    ['shot.blend', false, '', { kind: 'scene', dcc: 'blend' }],
    ['sky.EXR', false, '', { kind: 'image', dcc: undefined }],
    ['notes.txt', false, '', { kind: 'file', ext: 'txt' }],
    ['city.max~', false, '', { kind: 'file', ext: 'max~' }],
    ['Makefile', false, '', { kind: 'file', ext: '' }],
  ])('%s (folder %s, in "%s")', (name, isFolder, path, want) => {
    const key = `${ROOT}${path ? `${path}/` : ''}${name}${isFolder ? '/' : ''}`;
    const node = toNode({ key, name, size: 5, is_folder: isFolder, mtime: null }, ROOT, path)!;
    expect({ kind: node.kind, system: node.system, dcc: node.dcc, ext: node.ext }).toMatchObject(want);
    if (isFolder) expect(node.size).toBeUndefined();
  });

  it('gives paths relative to the root, or the folder path and name for a key outside it', () => {
    expect(toNode(folder('a/b'), ROOT, 'a')!.path).toBe('a/b');
    expect(toNode({ key: 'elsewhere/x.png', name: 'x.png', is_folder: false }, ROOT, 'a/b')!.path).toBe('a/b/x.png');
    expect(toNodes([{ key: 1 }, null, file('ok.png')], ROOT, '')).toHaveLength(1);
  });

  it('never opens a folder that names itself or its parent, nor follows one in the address', () => {
    expect(canOpen(toNode(folder('..'), ROOT, '')!)).toBe(false);
    expect(canOpen(toNode(folder('.'), ROOT, '')!)).toBe(false);
    expect(canOpen(toNode(folder('..a'), ROOT, '')!)).toBe(true);
    expect(browsePath('/a/../../b/./c/')).toBe('a/b/c');
    expect(browsePath(null)).toBe('');
    expect(folderPrefix(ROOT, browsePath('..'))).toBe(ROOT);
  });
});

describe('order and filter', () => {
  const nodes = toNodes(
    [
      file('b10.png', 10, '2026-01-02T00:00:00Z'),
      file('B2.png', 10, '2026-01-03T00:00:00Z'),
      file('a.png', 99),
      file('z.max', 1),
      folder('zeta'),
      folder('Alpha'),
      folder('autopackage'),
      folder('VelmoraOutput'),
    ],
    ROOT,
    '',
  );
  const names = (list: SpaceNode[]) => list.map((n) => n.name);

  it.each<[Sort, string[]]>([
    [{ key: 'name', dir: 'asc' }, ['VelmoraOutput', 'autopackage', 'Alpha', 'zeta', 'z.max', 'a.png', 'B2.png', 'b10.png']],
    [{ key: 'name', dir: 'desc' }, ['VelmoraOutput', 'autopackage', 'zeta', 'Alpha', 'z.max', 'b10.png', 'B2.png', 'a.png']],
    // Equal sizes keep name order whichever way the size runs.
    [{ key: 'size', dir: 'asc' }, ['VelmoraOutput', 'autopackage', 'Alpha', 'zeta', 'z.max', 'B2.png', 'b10.png', 'a.png']],
    [{ key: 'size', dir: 'desc' }, ['VelmoraOutput', 'autopackage', 'Alpha', 'zeta', 'z.max', 'a.png', 'B2.png', 'b10.png']],
    // A missing date counts as 0.
    [{ key: 'modified', dir: 'desc' }, ['VelmoraOutput', 'autopackage', 'Alpha', 'zeta', 'z.max', 'B2.png', 'b10.png', 'a.png']],
  ])('%j', (sort, want) => {
    expect(names(sortNodes(nodes, sort))).toEqual(want);
  });

  it.each<Sort>([
    { key: 'name', dir: 'asc' },
    { key: 'name', dir: 'desc' },
    { key: 'size', dir: 'desc' },
    { key: 'modified', dir: 'asc' },
  ])('a listing grown page by page keeps the whole sort’s order, ties included: %j', (sort) => {
    // Names equal to the collator ("Shot_2" and "shot_2"), equal sizes and dates, folders among the files, and
    // pages whose rows belong all over the order so far.
    const entries = Array.from({ length: 60 }, (_, i) => {
      const n = (i * 37) % 60;
      return n % 11 === 0 ? folder(`dir_${n % 4}`) : file(`${n % 2 ? 'Shot' : 'shot'}_${n % 7}.png`, n % 5, `2026-01-0${1 + (n % 3)}T00:00:00Z`);
    });
    let listed: SpaceNode[] = [];
    let before: { nodes: SpaceNode[]; sort: Sort; sorted: SpaceNode[] } | null = null;
    for (let page = 0; page < 60; page += 13) {
      listed = [...listed, ...toNodes(entries.slice(page, page + 13), ROOT, '')];
      const sorted = sortGrown(before, listed, sort);
      const whole = sortNodes(listed, sort);
      expect(sorted.map((n) => n.key)).toEqual(whole.map((n) => n.key));
      // Rows equal to the comparison keep their places too: the very same objects in the same order.
      expect(sorted.every((n, i) => n === whole[i])).toBe(true);
      before = { nodes: listed, sort, sorted };
    }
    // A listing read afresh, or another order, is sorted whole.
    const fresh = toNodes(entries.slice(0, 20), ROOT, '');
    expect(sortGrown(before, fresh, sort).map((n) => n.key)).toEqual(sortNodes(fresh, sort).map((n) => n.key));
    const other: Sort = { key: sort.key, dir: sort.dir === 'asc' ? 'desc' : 'asc' };
    expect(sortGrown(before, listed, other).map((n) => n.key)).toEqual(sortNodes(listed, other).map((n) => n.key));
  });

  it('flips the active header and starts another ascending', () => {
    expect(nextSort({ key: 'name', dir: 'asc' }, 'name')).toEqual({ key: 'name', dir: 'desc' });
    expect(nextSort({ key: 'name', dir: 'desc' }, 'size')).toEqual({ key: 'size', dir: 'asc' });
  });

  it.each([
    ['  PNG ', ['b10.png', 'B2.png', 'a.png']],
    ['', names(nodes)],
    ['nothing', []],
  ])('filter %j', (q, want) => {
    expect(names(filterNodes(nodes, q))).toEqual(want);
  });

  it.each([
    ['3 folders', '3+ folders'],
    ['1,000 files', '1,000+ files'],
    ['1 000 files', '1 000+ files'],
    ['12\u202f345 files', '12\u202f345+ files'],
    ['no count', 'no count'],
  ])('"+" after the first number: %j', (text, want) => {
    expect(withPlus(text)).toBe(want);
  });
});

describe('view list', () => {
  it.each<[unknown, Array<[string, string]>]>([
    ['[["a","list"],["","list"],["a","grid"]]', [['', 'list'], ['a', 'grid']]],
    ['[["a","list"],["b","tiles"]]', []],
    ['[["a","list"],["b"]]', []],
    ['{"a":"list"}', []],
    ['not json', []],
    [null, []],
  ])('reads %j', (stored, want) => {
    expect(parseViewList(stored)).toEqual(want);
  });

  it('defaults to grid at the root and list inside; a choice replaces the folder pair and keeps the last 200', () => {
    expect(viewFor([], '')).toBe('grid');
    expect(viewFor([], 'a')).toBe('list');
    let list = parseViewList(JSON.stringify(Array.from({ length: 200 }, (_, i) => [`f${i}`, 'grid'])));
    list = chooseView(list, 'f5', 'list');
    expect(list).toHaveLength(200);
    expect(list[199]).toEqual(['f5', 'list']);
    list = chooseView(list, 'new', 'grid');
    expect(list).toHaveLength(200);
    expect(viewFor(list, 'f0')).toBe('list');
    expect(viewFor(list, 'f1')).toBe('grid');
    expect(parseViewList(JSON.stringify(list))).toEqual(list);
  });
});

describe('create folder field', () => {
  it.each([
    ['D:\\projects\\\\a\\', 'D/projects/a', 3],
    ['  shots  ', 'shots', 1],
    ['//a///b//', 'a/b', 2],
    ['a\u0000b', 'ab', 1],
    ['../../x', 'x', 1],
    ['a/./b/..', 'a/b', 2],
    [':\\', '', 0],
  ])('%j → %j (%i levels)', (typed, name, levels) => {
    expect(normaliseFolderInput(typed)).toBe(name);
    expect(levelsOf(normaliseFolderInput(typed))).toBe(levels);
  });
});

describe('upload target', () => {
  it.each([
    // The local folder shots (C:\work\shots) picked inside the space folder work.
    ['laid out under the folder', { browse: 'work', singleFolder: 'C:\\work\\shots', keepLocal: false, rels: ['work/shots/a/x.exr'] }, 'work/shots'],
    ['no entry matches', { browse: 'work', singleFolder: 'C:\\work\\shots', keepLocal: false, rels: ['elsewhere/x.exr'] }, 'work/shots'],
    ['no entries', { browse: 'work', singleFolder: 'C:\\work\\shots', keepLocal: false, rels: [] }, 'work/shots'],
    ['the full local path kept', { browse: 'work', singleFolder: 'C:\\work\\shots', keepLocal: true, rels: ['work/C/work/shots/x.exr'] }, 'work/C/work/shots'],
    ['at the root', { browse: '', singleFolder: '/home/me/shots', keepLocal: false, rels: ['shots/x.exr'] }, 'shots'],
    ['files with the common run', { browse: '', keepLocal: true, rels: ['D/p/a/x.png', 'D/p/b/y.png'] }, 'D/p'],
    ['a common run outside the folder', { browse: 'work', keepLocal: true, rels: ['D/p/x.png'] }, 'work'],
    ['a run no longer than the folder', { browse: 'work', keepLocal: true, rels: ['work/x.png'] }, 'work'],
    ['plain files', { browse: 'a/b', keepLocal: false, rels: ['a/b/x.png'] }, 'a/b'],
  ])('%s', (_, input, want) => {
    expect(uploadTarget(input)).toBe(want);
  });
});

describe('upload status', () => {
  const VISIT = 1_000_000;
  const task = (p: Partial<TaskLike>): TaskLike => ({ id: '1', phase: 'uploading', filesDone: 1, filesTotal: 3, bytesDone: 10, bytesTotal: 0, ...p });
  const row = (p: Partial<RowLike>): RowLike => ({ id: 7, engineId: 'job-1', state: 'running', target: 'a', bytesTotal: 500, startedAt: VISIT / 1000, ...p });
  const base = { targets: new Map<string, string>(), startedFrom: new Map<string, string>(), path: '', visitStart: VISIT };

  it.each<[string, Partial<TaskLike>, string | null]>([
    ['scanning', { phase: 'scanning' }, 'uploading'],
    ['stalled', { phase: 'stalled' }, 'stalled'],
    ['syncDeferred', { phase: 'syncDeferred' }, 'complete'],
    ['cancelled', { phase: 'cancelled' }, null],
  ])('task phase %s', (_, p, phase) => {
    const s = uploadStatus({ ...base, tasks: [task(p)], rows: [], startedFrom: new Map([['1', 'a']]) });
    expect(s?.phase ?? null).toBe(phase);
  });

  it('takes the fixed target first, then the row, then where the task began; counters and flags from both', () => {
    const rows = [row({ reasonCode: 'uploads.quota-exceeded', guideSeen: true })];
    const t = task({ jobId: 'job-1', entries: [{}] });
    const fixed = uploadStatus({ ...base, tasks: [t], rows, targets: new Map([['1', 'x/y']]), startedFrom: new Map([['1', 'z']]) })!;
    expect(fixed).toMatchObject({ target: 'x/y', rowId: 7, full: true, guideSeen: true, bytesTotal: 500, canRetry: true });
    expect(uploadStatus({ ...base, tasks: [t], rows, startedFrom: new Map([['1', 'z']]) })!.target).toBe('a');
    expect(uploadStatus({ ...base, tasks: [task({})], rows: [], startedFrom: new Map([['1', 'z']]) })).toMatchObject({ target: 'z', canRetry: false });
    expect(uploadStatus({ ...base, tasks: [task({})], rows: [] })).toBeNull();
  });

  it.each<[string, Partial<RowLike>, string, boolean]>([
    ['running, any age', { startedAt: 1 }, 'a', true],
    ['finished in this visit', { state: 'complete', startedAt: 1, finishedAt: VISIT / 1000 + 5 }, 'a', true],
    ['finished before the visit', { state: 'complete', startedAt: 1, finishedAt: 2 }, 'a', false],
    ['interrupted, closed in this visit', { state: 'interrupted', startedAt: 1, finishedAt: VISIT / 1000 + 5 }, 'a', false],
    ['below the folder', { target: 'a/b' }, 'a', true],
    ['in a sibling with a shared prefix', { target: 'ab' }, 'a', false],
    ['anywhere, at the root', { target: 'q/r' }, '', true],
  ])('a row %s', (_, p, path, shown) => {
    expect(uploadStatus({ ...base, path, tasks: [], rows: [row(p)] }) !== null).toBe(shown);
  });

  it.each([
    [null, 5000, 5000, true],
    ['4000', 5000, 4000, false],
    ['6000', 5000, 5000, true],
    ['-1', 5000, 5000, true],
    ['soon', 5000, 5000, true],
  ])('visit start from %j', (stored, now, start, store) => {
    expect(visitStartOf(stored, now)).toEqual({ start, store });
  });
});

describe('plug-in plan', () => {
  const inst = (dcc: string, state: string, version = '2024', installable = true) => ({ dcc, version, plugin: { state, installable } });
  it.each([
    ['linux', '3dsmax', [inst('3dsmax', 'up_to_date')], 'noplatform', []],
    ['macos', '3dsmax', [], 'noplatform', []],
    ['windows', '3dsmax', [inst('3dsmax', 'not_installed'), inst('3dsmax', 'waiting_restart', '2025')], 'ready', []],
    ['linux', 'blend', [inst('blender', 'needs_repair', '4.2'), inst('blender', 'not_installed', '4.1')], 'repair', ['4.2']],
    ['linux', 'c4d', [inst('cinema4d', 'not_installed', '2024'), inst('cinema4d', 'not_installed', '2023', false)], 'install', ['2024']],
    ['linux', 'maya', [inst('maya', 'unsupported')], 'other', []],
    ['linux', 'houdini', [inst('maya', 'up_to_date')], 'absent', []],
  ] as const)('%s %s', (platform, dcc, installs, plan, versions) => {
    expect(pluginPlan(platform, dcc, installs)).toEqual({ plan, versions });
  });
});

describe('roving keys', () => {
  it.each([
    ['ArrowDown', 0, false, 1, 1],
    ['ArrowDown', 9, false, 1, 9],
    ['ArrowUp', 0, false, 1, 0],
    ['ArrowRight', 2, false, 1, undefined],
    ['ArrowDown', 1, true, 4, 5],
    ['ArrowDown', 7, true, 4, 9],
    ['ArrowUp', 5, true, 4, 1],
    ['ArrowRight', 3, true, 4, 4],
    ['ArrowLeft', 0, true, 4, 0],
    ['Home', 6, true, 4, 0],
    ['End', 2, false, 1, 9],
    ['Delete', 2, false, 1, undefined],
  ])('%s from %i (grid %s, %i columns)', (key, at, grid, columns, want) => {
    expect(rovingMove(key, at, 10, grid, columns)).toBe(want);
  });
});

describe('listing window', () => {
  // 40 px rows, 8 rows of overscan; the view is given from the first row's top edge.
  it.each([
    ['at the top', 10_000, 0, 760, { start: 0, end: 27 }],
    ['scrolled into the middle', 10_000, 4000, 4760, { start: 92, end: 127 }],
    ['part way into a row', 10_000, 4020, 4780, { start: 92, end: 128 }],
    ['at the end', 10_000, 399_400, 400_160, { start: 9977, end: 10_000 }],
    ['the list starting below the view', 10_000, -900, -140, { start: 0, end: 5 }],
    ['the list ending above the view', 100, 9000, 9760, { start: 100, end: 100 }],
    ['a short list', 3, 0, 760, { start: 0, end: 3 }],
    ['an empty list', 0, 0, 760, { start: 0, end: 0 }],
  ])('%s', (_, count, top, bottom, want) => {
    expect(rowWindow(count, 40, top, bottom, 8)).toEqual(want);
  });

  // The window rendered is kept while it reaches two rows beyond the view; past that a new one is cut around it.
  it.each([
    ['a scroll of a few rows', 10_000, 4200, 4960, { start: 92, end: 127 }, { start: 92, end: 127 }],
    ['a shift of a few pixels', 10_000, 3995, 4755, { start: 92, end: 127 }, { start: 92, end: 127 }],
    ['the view near the bottom edge', 10_000, 4260, 5020, { start: 92, end: 127 }, { start: 98, end: 134 }],
    ['the view near the top edge', 10_000, 3700, 4460, { start: 92, end: 127 }, { start: 84, end: 120 }],
    ['a list now shorter than the window', 20, 0, 760, { start: 0, end: 27 }, { start: 0, end: 20 }],
  ])('keeps or moves the window: %s', (_, count, top, bottom, current, want) => {
    expect(rowWindow(count, 40, top, bottom, 8, current)).toEqual(want);
  });

  // The rendered rows' indexes in order, with each gap as "+n".
  const layout = (parts: ListPart[]) => parts.flatMap((p): Array<string | number> => ('rows' in p ? [`+${p.rows}`] : Array.from({ length: p.to - p.from }, (_, i) => p.from + i)));

  it.each([
    ['no pinned rows', [], ['+2', 2, 3, 4, '+5']],
    ['a pinned row above and one below', [0, 8], [0, '+1', 2, 3, 4, '+3', 8, '+1']],
    ['pinned rows next to the window and the same row twice', [1, 5, 5], ['+1', 1, 2, 3, 4, 5, '+4']],
    ['pinned rows inside the window, and none (-1)', [3, -1], ['+2', 2, 3, 4, '+5']],
    ['the last row', [9], ['+2', 2, 3, 4, '+4', 9]],
  ])('parts: %s', (_, pinned, want) => {
    expect(layout(windowParts(10, { start: 2, end: 5 }, pinned))).toEqual(want);
  });

  it('renders the rows in view of a big folder and the pinned rows far from them, the gaps standing for every other row', () => {
    const count = 10_000;
    const span = rowWindow(count, 40, 4000, 4760, 8);
    const parts = windowParts(count, span, [0, 9999]);
    expect(parts).toEqual([{ from: 0, to: 1 }, { rows: 91 }, { from: 92, to: 127 }, { rows: 9872 }, { from: 9999, to: 10_000 }]);
    // Every row is either rendered or in a gap, once, so the gaps give the list its full height.
    expect(parts.reduce((n, p) => n + ('rows' in p ? p.rows : p.to - p.from), 0)).toBe(count);
    // An empty window still renders the pinned rows.
    expect(windowParts(count, { start: 5, end: 5 }, [7])).toEqual([{ rows: 7 }, { from: 7, to: 8 }, { rows: 9992 }]);
  });

  it('selects every item shown from the select-all box, rows out of view included, and clears them all again', () => {
    const shown = Array.from({ length: 10_000 }, (_, i) => toNode(file(`f${i}.exr`), ROOT, '')!);
    const span = rowWindow(shown.length, 40, 4000, 4760, 8);
    const all = selectAllOf(shown, new Set([shown[span.start].key]));
    expect(all.size).toBe(10_000);
    expect(all.has(shown[0].key) && all.has(shown[9999].key)).toBe(true);
    // One item out of view left unselected: the box selects everything rather than clearing.
    const allButLast = new Set(all);
    allButLast.delete(shown[9999].key);
    expect(selectAllOf(shown, allButLast).size).toBe(10_000);
    expect(selectAllOf(shown, all).size).toBe(0);
  });
});

describe('file tiers', () => {
  it.each([
    ['proj/scene.max', 'T0'],
    ['proj/tex/wood.png', 'T2'],
    ['proj/tex/wood_disp.png', 'T1'],
    ['proj/hdri/sky.exr', 'T1'],
    ['proj/backup/wood.png', 'T3'],
    ['proj\\Thumbs\\a.jpg', 'T3'],
    ['proj/~lock.max', 'T3'],
    ['proj/scene.max.bak', 'T3'],
    ['proj/cache/fluid.vdb', 'T1'],
    ['proj/readme', 'T0'],
  ])('%s is %s', (key, tier) => {
    expect(tierOf(key)).toBe(tier);
  });
});
