import { describe, expect, it } from 'vitest';

import { countFarmFiles, downloadFrameKeys, frameNumberOf, joinPicked, keysForFrames, listOutput, safeFolderName } from './frames';

describe('frame files', () => {
  it.each([
    ['shot_0012.exr', 12],
    ['shot.0012.exr.part', null],
    ['beauty12.png', 12],
    ['notes.txt', null],
    ['v2_final', null],
  ])('%s is frame %j', (name, n) => expect(frameNumberOf(name)).toBe(n));

  it('keeps the requested frames in the requested order, and only files', () => {
    const entries = [
      { key: 'p/a_0003.exr', name: 'a_0003.exr' },
      { key: 'p/a_0001.exr', name: 'a_0001.exr' },
      { key: 'p/a_0002.exr.part', name: 'a_0002.exr.part' },
      { key: 'p/0004.d/', name: '0004.d', is_folder: true },
    ];
    expect(keysForFrames(entries, [3, 2, 1, 4])).toEqual(['p/a_0003.exr', 'p/a_0001.exr']);
  });

  it('lists one level of subfolders, at most 10 pages each', async () => {
    const asked: Array<[string, string | null]> = [];
    const files = await listOutput('out/', async (prefix, cursor) => {
      asked.push([prefix, cursor]);
      if (prefix === 'out/') return { entries: [{ key: 'out/cam1/', name: 'cam1', is_folder: true }, { key: 'out/f_1.png', name: 'f_1.png' }] };
      if (prefix === 'out/cam1/') return { entries: [{ key: 'out/cam1/deeper/', name: 'deeper', is_folder: true }, { key: `out/cam1/f_${asked.length}.png`, name: 'x' }], next_cursor: 'more' };
      throw new Error('went too deep');
    });
    expect(asked.filter(([p]) => p === 'out/cam1/')).toHaveLength(10);
    expect(files).toHaveLength(11);
  });
});

describe('frame downloads', () => {
  const keys = Array.from({ length: 450 }, (_, i) => `k${i}`);

  it('runs 450 keys as 200, 200 and 50, each waiting for its transfer to finish', async () => {
    const sizes: number[] = [];
    const got = await downloadFrameKeys(
      keys,
      async (batch) => {
        sizes.push(batch.length);
        return { answer: { jobId: `t${sizes.length}`, paths: [`/d/${batch[0]}`] }, finished: Promise.resolve('complete') };
      },
      () => true,
    );
    expect(sizes).toEqual([200, 200, 50]);
    expect(got).toEqual({ kind: 'done', paths: ['/d/k0', '/d/k200', '/d/k400'] });
  });

  it.each([
    ['a truncated answer', { truncated: true }, 'complete', 'downloads.truncated', 1],
    ['a transfer that did not complete', { jobId: 't' }, 'partial', 'downloads.incomplete', 1],
  ])('stops at %s', async (_n, answer, outcome, code, calls) => {
    let n = 0;
    const got = await downloadFrameKeys(keys, async () => ((n += 1), { answer, finished: Promise.resolve(outcome) }), () => true);
    expect([got, n]).toEqual([{ kind: 'failed', code }, calls]);
  });

  it('stops before a batch once the account changed, and reports a back-end error by its code', async () => {
    let n = 0;
    const current = () => n === 0;
    const got = await downloadFrameKeys(keys, async () => ((n += 1), { answer: {}, finished: Promise.resolve(undefined) }), current);
    expect([got, n]).toEqual([{ kind: 'failed', code: 'auth.account-changed' }, 1]);
    const err = await downloadFrameKeys(['a'], async () => Promise.reject({ code: 'aws.forbidden-prefix' }), () => true);
    expect(err).toEqual({ kind: 'failed', code: 'aws.forbidden-prefix' });
  });
});

describe('another folder', () => {
  it.each([
    ['42_scene', '42_scene'],
    ['../escape', '42'],
    ['a\\b', '42'],
    ['..', '42'],
    ['.', '42'],
    ['', '42'],
    [null, '42'],
  ])('folder name %j becomes %s', (name, want) => expect(safeFolderName(name, 42)).toBe(want));

  it.each([
    ['/home/me/renders', '/home/me/renders/42'],
    ['/home/me/renders/', '/home/me/renders/42'],
    ['C:\\renders', 'C:\\renders\\42'],
  ])('%s joins as %s', (picked, want) => expect(joinPicked(picked, '42')).toBe(want));
});

describe('files on the farm', () => {
  const file = (name: string, size: number, mtime: string | null = null) => ({ key: `p/${name}`, name, size, mtime });
  const pages = (...ps: Array<Array<ReturnType<typeof file> | { key: string; name: string; is_folder: true }>>) => async (_: string, cursor: string | null) => {
    const i = cursor === null ? 0 : Number(cursor);
    return { entries: ps[i], next_cursor: i + 1 < ps.length ? String(i + 1) : null };
  };
  it.each([
    ['two pages, a .part left out', pages([file('a_0001.exr', 10, '2026-12-01T10:00:00.000Z'), file('a_0002.exr.part', 99)], [file('a_0002.exr', 5, '2026-12-02T08:30:00.000Z')]), { kind: 'counted', files: 2, bytes: 15, newest: Date.parse('2026-12-02T08:30:00.000Z') }],
    ['nothing yet', pages([]), { kind: 'counted', files: 0, bytes: 0, newest: null }],
    ['a subfolder', pages([file('a.exr', 1), { key: 'p/cam1/', name: 'cam1', is_folder: true }]), { kind: 'uncounted' }],
    ['more than ten pages', pages(...Array.from({ length: 11 }, (_, i) => [file(`f_${i}.exr`, 1)])), { kind: 'uncounted' }],
    ['exactly ten pages', pages(...Array.from({ length: 10 }, (_, i) => [file(`f_${i}.exr`, 1)])), { kind: 'counted', files: 10, bytes: 10, newest: null }],
    ['a failed listing', async () => Promise.reject(new Error('net')), { kind: 'uncounted' }],
  ])('%s', async (_, list, want) => {
    expect(await countFarmFiles('p/', list as never)).toEqual(want);
  });
});
