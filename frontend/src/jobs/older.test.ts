import { describe, expect, it } from 'vitest';

import { createOlderScanner, olderMatches, parseScan, type OlderFolder } from './older';

const entry = (jobId: number, folder: string, extra: Partial<OlderFolder> = {}): OlderFolder => ({ jobId, folder, dir: `/d/${folder}`, files: 2, bytes: 10, partial: false, ...extra });

describe('older job folders', () => {
  it('reads the scan answer and leaves malformed entries out', () => {
    expect(
      parseScan({
        entries: [
          { jobId: 12, folder: '12_a', dir: '/d/12_a', files: 3, bytes: 9, partial: true },
          { jobId: 'x', folder: 'x', dir: '/d/x' },
          { jobId: 0, folder: '0_a', dir: '/d/0_a' },
          { jobId: 13, folder: null, dir: '/d/13' },
        ],
      }),
    ).toEqual([{ jobId: 12, folder: '12_a', dir: '/d/12_a', files: 3, bytes: 9, partial: true }]);
    expect(parseScan(null)).toEqual([]);
  });

  const folders = [entry(1200001, '1200001_Kitchen_v2'), entry(1300012, '1300012_street'), entry(1400000, '1400000_hall')];
  it.each([
    ['', [1300012, 1400000]],
    ['kitchen', []],
    ['STREET', [1300012]],
    ['#12', [1300012]],
    ['0000', [1400000]],
    ['#', []],
  ])('query %j keeps %j (job 1200001 is a row)', (query, ids) => {
    expect(olderMatches(folders, new Set([1200001]), query).map((e) => e.jobId)).toEqual(ids);
  });

  it('runs one scan at a time and scans again for the latest folder', async () => {
    const answers: Array<(v: unknown) => void> = [];
    let calls = 0;
    const scanner = createOlderScanner(() => {
      calls += 1;
      return new Promise((r) => answers.push(r));
    });
    const seen: number[][] = [];
    scanner.listen((e) => seen.push(e.map((x) => x.jobId)));
    const first = scanner.request('/a');
    void scanner.request('/b');
    void scanner.request('/b', true);
    expect(calls).toBe(1);
    // The scan of /a ends after the folder changed: not delivered, scanned again.
    answers[0]({ entries: [{ jobId: 1, folder: '1_a', dir: '/a/1_a' }] });
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toBe(2);
    answers[1]({ entries: [{ jobId: 2, folder: '2_b', dir: '/b/2_b' }] });
    await first;
    expect(seen).toEqual([[2]]);
  });

  it('a failed scan delivers an empty list; no folder delivers one at once', async () => {
    const scanner = createOlderScanner(() => Promise.reject(new Error('gone')));
    const seen: number[] = [];
    scanner.listen((e) => seen.push(e.length));
    await scanner.request('/a');
    await scanner.request(null);
    expect(seen).toEqual([0, 0]);
  });
});
