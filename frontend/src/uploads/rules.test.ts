import { describe, expect, it } from 'vitest';

import {
  fileEntries,
  fileTier,
  finishRun,
  extOf,
  folderEntries,
  isOutsideRef,
  legacyRate,
  legacySize,
  legacyStatus,
  missingQuestion,
  safeRel,
  sceneKindOf,
  sceneRefs,
  startErrorText,
  targetFolder,
  type StatusFacts,
} from './rules';

describe('file tiers', () => {
  it.each([
    ['scene/old.max.bak', 'T3'],
    ['scene/~lock.png', 'T3'],
    ['Scene/AutoSave1.max', 'T3'],
    ['x/.DS_Store', 'T3'],
    ['scene/main.MAX', 'T0'],
    ['plugins\\tool.dlo', 'T0'],
    ['scene/README', 'T0'],
    ['scene/notes.txt', 'T0'],
    ['cache/sim.vdb', 'T1'],
    ['proxies/tree.vrmesh', 'T1'],
    ['tex/rock_disp.png', 'T1'],
    ['tex/Height/rock.tif', 'T1'],
    ['hdri/studio.exr', 'T1'],
    ['tex/skydome.hdr', 'T1'],
    ['tex/environment.jpg', 'T2'],
    ['tex/wood.jpg', 'T2'],
    ['scene/resource_cache/wood.jpg', 'T3'],
    ['scene\\Thumbnails\\a.png', 'T3'],
    ['scene/mythumbs.png', 'T3'],
  ])('%s is %s', (key, tier) => expect(fileTier(key)).toBe(tier));

  it('asks only about render-relevant keys, critical first class, with the reasons the commit takes', () => {
    expect(missingQuestion([{ key: 'a/x.tmp' }, { key: 'a/~y.png', reason: 'vanished' }])).toBeNull();
    expect(
      missingQuestion([
        { key: 'p/scene.max', reason: 'Vanished' },
        { key: 'p/tex/wood.jpg', reason: 'changed' },
        { key: 'p/tex/a.tmp', reason: 'vanished' },
        { key: 'p/cache/x.abc', reason: 'timeout' },
      ]),
    ).toEqual({
      renderRelevant: ['p/scene.max', 'p/tex/wood.jpg', 'p/cache/x.abc'],
      critical: ['p/scene.max', 'p/cache/x.abc'],
      accepted: [
        { key: 'p/scene.max', reason: 'vanished', tier: 'T0' },
        { key: 'p/tex/wood.jpg', reason: 'changed', tier: 'T2' },
        { key: 'p/cache/x.abc', reason: 'transient-unsent', tier: 'T1' },
      ],
    });
  });
});

describe('keys', () => {
  it.each([
    [['a/', '/b//c/'], 'a/b/c'],
    [['', 'x.png'], 'x.png'],
    [['proj', '../../etc/passwd'], 'proj/etc/passwd'],
    [['proj', 'a/./b\\..\\c'], 'proj/a/b/c'],
    [['..', '.'], ''],
  ])('%j → %s', (parts, want) => expect(safeRel(...parts)).toBe(want));

  it('keys picked files by name, or by the whole local path when keeping it', () => {
    expect(fileEntries(['/home/u/a.png', 'C:\\work\\b.max'], '/shots/s1/', false)).toEqual([
      { path: '/home/u/a.png', rel: 'shots/s1/a.png' },
      { path: 'C:\\work\\b.max', rel: 'shots/s1/b.max' },
    ]);
    expect(fileEntries(['Z:\\scene\\tex\\a.png'], '', true)).toEqual([{ path: 'Z:\\scene\\tex\\a.png', rel: 'Z/scene/tex/a.png' }]);
  });

  it('keys folder files below the folder’s parent, so the folder name leads, and never leaves the browse path', () => {
    const listed = [
      { path: '/home/u/proj/scene.max', size: 10 },
      { path: '/home/u/proj/tex/a.png', size: 5 },
      { path: '/elsewhere/linked.png' },
      { path: '/home/u/proj/../../x.png' },
    ];
    expect(folderEntries('/home/u/proj/', listed, 'up', false)).toEqual([
      { path: '/home/u/proj/scene.max', rel: 'up/proj/scene.max', size: 10 },
      { path: '/home/u/proj/tex/a.png', rel: 'up/proj/tex/a.png', size: 5 },
      { path: '/elsewhere/linked.png', rel: 'up/proj/linked.png' },
      { path: '/home/u/proj/../../x.png', rel: 'up/proj/x.png' },
    ]);
    expect(folderEntries('D:\\projects\\a', [{ path: 'D:\\projects\\a\\b\\c.png' }], '', true)).toEqual([
      { path: 'D:\\projects\\a\\b\\c.png', rel: 'D/projects/a/b/c.png' },
    ]);
    expect(folderEntries('D:\\projects\\a', [{ path: 'D:\\projects\\a\\b\\c.png' }], '', false)[0].rel).toBe('a/b/c.png');
  });
});

describe('extensions', () => {
  it.each([
    ['/home/u/scene.MAX', 'max'],
    ['C:\\work\\shot.Ma', 'ma'],
    ['/home/u/take.v2/readme', ''],
    ['C:\\take.v2\\readme', ''],
    ['/home/u/archive.tar.gz', 'gz'],
    ['/home/u/tex.png//', 'png'],
    ['.hidden', 'hidden'],
    ['noext', ''],
    ['', ''],
  ])('%j → %j', (path, want) => expect(extOf(path)).toBe(want));

  it.each([
    ['/home/u/scene.MAX', 'binary'],
    ['C:\\work\\shot.Ma\\', 'binary'],
    ['/home/u/a.HIPNC', 'binary'],
    ['/home/u/c.C4D', 'binary'],
    ['/home/u/s.VRSCENE', 'text'],
    ['/home/u/m.mtl', 'text'],
    ['/home/u/frame_0001.exr', null],
    ['/home/u/s.max/readme', null],
    ['/home/u/plasma', null],
    ['', null],
  ])('scene kind of %j is %j', (path, want) => expect(sceneKindOf(path)).toBe(want));
});

describe('scene references', () => {
  it.each([
    ['s.vrscene', 'BitmapBuffer b { file="C:/tex/wood.png"; gamma=2.2; name="plain"; other="map.tx"; bad = "a.toolong";\n}', ['C:/tex/wood.png', 'map.tx']],
    ['s.vrscene', 'x= "  ../up/a.jpg  " y="../up/a.jpg"', ['../up/a.jpg']],
    ['s.ass', 'image {\n filename "/mnt/tex/a.exr"\n my_filename "/no.png"\n filename  "rel/b.tx"\n}', ['/mnt/tex/a.exr', 'rel/b.tx']],
    ['s.obj', 'mtllib  scene.mtl\nv 1 2 3\n', ['scene.mtl']],
    ['s.MTL', 'newmtl a\nmap_Kd -s 1 1 1 tex/diffuse.png\nbump -bm 0.5 /abs/bump.png\nrefl -type sphere env.hdr\nKd 1 1 1\n', ['tex/diffuse.png', '/abs/bump.png', 'env.hdr']],
    ['s.vrscene', 'unterminated="C:/a.png\nnext="D:/b.png"', ['C:/a.png', 'D:/b.png']],
  ])('%s', (path, text, want) => expect(sceneRefs(path, text)).toEqual(want));

  it('reads a large hostile text in one pass', () => {
    // Every quote opens a value that never closes on a line that never ends: a search from each quote to the
    // end of the text would take minutes here.
    const hostile = '="'.repeat(4 * 1024 * 1024);
    expect(sceneRefs('h.vrscene', hostile)).toEqual([]);
    // Each value runs to the next quote: "filename " again and again, one reference.
    expect(sceneRefs('h.ass', 'filename "'.repeat(1024 * 1024))).toEqual(['filename']);
  });

  it.each([
    ['C:\\proj\\tex\\a.png', ['C:/Proj/'], false],
    ['c:/proj', ['C:\\proj'], false],
    ['C:/projects/a.png', ['C:/proj'], true],
    ['/mnt/tex/a.png', [], true],
    ['\\\\server\\share\\a.png', ['C:/proj'], true],
    ['tex/a.png', [], false],
    ['tex/../a.png', [], false],
    ['tex/../../a.png', [], true],
    ['..\\a.png', [], true],
  ])('%s with %j is outside: %s', (ref, dirs, want) => expect(isOutsideRef(ref, dirs)).toBe(want));
});

describe('finished runs', () => {
  it.each([
    [{ outcome: 'complete', filesCompleted: 3, totalFiles: 3 }, false, { phase: 'complete', notice: 'Upload complete — 3 files' }],
    [{ outcome: 'complete', filesCompleted: 1, totalFiles: 1 }, false, { phase: 'complete', notice: 'Upload complete — 1 file' }],
    [{ outcome: 'complete', filesCompleted: 3, skipped: 1 }, false, { phase: 'complete', notice: 'Upload complete — 3 uploaded, 1 skipped' }],
    [{ outcome: 'sync-deferred' }, false, { phase: 'syncDeferred', notice: 'Uploaded — finishing sync…' }],
    [{ outcome: 'failed', failedReason: 'uploads.quota-exceeded' }, false, { phase: 'error', error: 'VLXSpaces storage is full — free up space, then re-upload', notice: 'Upload failed — VLXSpaces storage is full — free up space, then re-upload' }],
    [{ outcome: 'failed', failedReason: 'net.weird' }, false, { phase: 'error', error: 'Upload failed.', notice: 'Upload failed.' }],
    [{ outcome: 'partial', failed: 0, totalFiles: 10, filesCompleted: 7, skipped: 1 }, false, { phase: 'partial', failedCount: 2, error: "2 of 10 files didn't upload, 1 skipped", notice: "Upload finished — 2 of 10 files didn't upload, 1 skipped" }],
    [{ outcome: 'partial', failed: 1, totalFiles: 1, failedReason: 'uploads.poisoned' }, false, { phase: 'partial', failedCount: 1, notice: "The connection or the storage endpoint gave out mid-upload — the upload will pick up where it stopped — 1 of 1 file didn't upload" }],
    [{ outcome: 'weird', totalFiles: 2, filesCompleted: 5 }, false, { phase: 'partial', failedCount: 0 }],
    [{ outcome: 'complete', filesCompleted: 4, totalFiles: 9 }, true, { phase: 'cancelled', notice: 'Upload cancelled — 4 of 9 uploaded' }],
  ])('%j (cancel asked: %s)', (m, cancel, want) => expect(finishRun(m, cancel)).toMatchObject(want));

  it.each([
    [{ code: 'uploads.quota-exceeded', message: 'Needs 2 GB more.' }, 'Not enough VLXSpaces storage for this upload. Needs 2 GB more.'],
    [{ code: 'uploads.project-locked', message: 'x' }, 'Another session is already uploading to this project. Close it (or wait), then retry.'],
    [{ code: 'aws.forbidden-prefix', message: 'x' }, 'That destination is outside your VLXSpaces.'],
    [{ code: 'auth.expired', message: 'x' }, 'Your session expired. Please sign in again.'],
    [{ code: 'internal', message: 'disk on fire' }, 'disk on fire'],
    [{ code: 'internal', message: '' }, 'Upload failed.'],
    [null, 'Upload failed to start.'],
  ])('start error %j', (error, want) => expect(startErrorText(error)).toBe(want));
});

describe('target folder', () => {
  it.each([
    // "D:\projects\a\" picked at the root with keep-local-path makes three levels.
    [{ browsePath: '', singleFolder: 'D:\\projects\\a\\', keepLocalPath: true, rels: ['D/projects/a/b/c.png'] }, 'D/projects/a'],
    [{ browsePath: 'shots', singleFolder: '/home/u/proj', keepLocalPath: false, rels: ['shots/proj/tex/a.png'] }, 'shots/proj'],
    [{ browsePath: 'shots', singleFolder: '/home/u/proj', keepLocalPath: false, rels: ['shots/proj/a.png'] }, 'shots/proj'],
    [{ browsePath: 'shots', singleFolder: '/home/u/empty', keepLocalPath: false, rels: [] }, 'shots/empty'],
    [{ browsePath: 'shots', singleFolder: '/home/u/proj', keepLocalPath: false, rels: ['shots/x.png'] }, 'shots/proj'],
    [{ browsePath: '', singleFolder: null, keepLocalPath: true, rels: ['Z/scene/tex/a.png', 'Z/scene/b.max'] }, 'Z/scene'],
    [{ browsePath: 'in', singleFolder: null, keepLocalPath: true, rels: ['in/Z/s/a.png', 'in/Z/s/t/b.png'] }, 'in/Z/s'],
    [{ browsePath: 'in', singleFolder: null, keepLocalPath: true, rels: ['in/a.png'] }, 'in'],
    [{ browsePath: 'in', singleFolder: null, keepLocalPath: false, rels: ['in/Z/s/a.png'] }, 'in'],
  ])('%j → %s', (o, want) => expect(targetFolder(o)).toBe(want));
});

describe('legacy panel texts', () => {
  it.each([
    [0, '0 MB', '—'],
    [512 * 1024, '0.5 MB', '512 KB/s'],
    [1024 ** 2 * 1.25, '1.3 MB', '1.3 MB/s'],
    [1024 ** 3 * 2.5, '2.50 GB', '2560.0 MB/s'],
  ])('%s bytes', (n, size, rate) => {
    expect(legacySize(n)).toBe(size);
    expect(legacyRate(n)).toBe(rate);
  });

  const base: StatusFacts = { phase: 'uploading', scanFound: 0, filesTotal: 0, filesDone: 0, prepareDone: 0, preparingSlow: false, currentFile: '', pct: 0, failedCount: 0, skippedCount: 0, error: null, failureReason: null };
  it.each([
    [{ phase: 'scanning' }, 'Scanning folder…'],
    [{ phase: 'scanning', scanFound: 12 }, 'Scanning folder… 12 found'],
    [{ phase: 'preparing', scanFound: 1 }, 'Preparing 1 file — reserving space & signing…'],
    [{ phase: 'preparing', filesTotal: 4, prepareDone: 9 }, 'Preparing 4 / 4 — reserving space & signing…'],
    [{ phase: 'preparing', filesTotal: 4, preparingSlow: true }, 'Still preparing 4 files — large folder, hang tight…'],
    [{ phase: 'uploading', currentFile: 'tex/a.png' }, 'tex/a.png'],
    [{ phase: 'uploading' }, 'Uploading…'],
    [{ phase: 'stalled', pct: 42 }, 'Stalled at 42% — check your connection, then retry'],
    [{ phase: 'complete', filesDone: 3, skippedCount: 1 }, 'Uploaded 3 files · 1 skipped (changed/deleted)'],
    [{ phase: 'partial', failedCount: 2, filesTotal: 10, failureReason: 'Another session is uploading to this project' }, "Another session is uploading to this project — 2 of 10 files didn't upload"],
    [{ phase: 'error', error: 'boom' }, 'boom'],
    [{ phase: 'error' }, 'Upload failed'],
    [{ phase: 'cancelled' }, 'Cancelled'],
  ] as const)('%j', (facts, want) => expect(legacyStatus({ ...base, ...facts })).toBe(want));
});
