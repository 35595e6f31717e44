import { describe, expect, it } from 'vitest';

import { CancelLatch, runView, startErrorText } from './download-run';

describe('legacy download progress', () => {
  it.each([
    [null, { pct: 0, tone: 'brand', left: '0\u00a0B / 0\u00a0B', right: '0/0 files', ended: false }],
    [
      { bytesCompleted: 512, totalBytes: 2048, filesCompleted: 1, totalFiles: 4, bytesPerSec: 1024 },
      { pct: 25, tone: 'brand', left: '512\u00a0B / 2.0\u00a0KB · 1.0\u00a0KB/s', right: '1/4 files', ended: false },
    ],
    [{ bytesCompleted: 10, totalBytes: 10, filesCompleted: 2, totalFiles: 2 }, { pct: 100, tone: 'success', left: '✓ Complete', right: '2/2 files', ended: true }],
    [
      { bytesCompleted: 5, totalBytes: 10, filesCompleted: 1, totalFiles: 2, finished: true },
      { pct: 50, tone: 'warning', left: 'Finished — 1 file could not be downloaded', right: '1/2 files', ended: true },
    ],
    [
      { bytesCompleted: 5, totalBytes: 10, filesCompleted: 0, totalFiles: 3, finished: true },
      { pct: 50, tone: 'warning', left: 'Finished — 3 files could not be downloaded', right: '0/3 files', ended: true },
    ],
  ])('%j', (p, view) => expect(runView(p)).toEqual(view));

  it.each([
    [{ code: 'downloads.disk-full', message: 'x' }, 'Not enough free space on the chosen drive. Pick another folder or free up space.'],
    [{ code: 'aws.forbidden-prefix', message: 'outside your space' }, 'outside your space'],
    [{ code: 'internal', message: '' }, 'Download failed to start.'],
    ['a plain string', 'Download failed to start.'],
  ])('start error %j', (e, text) => expect(startErrorText(e)).toBe(text));
});

describe('cancel before the engine answered', () => {
  it('sends the cancel once the job id arrives, and only once', () => {
    const sent: string[] = [];
    const latch = new CancelLatch((id) => sent.push(id));
    latch.cancel();
    expect(sent).toEqual([]);
    latch.started('dl-7');
    latch.cancel();
    expect(sent).toEqual(['dl-7']);
  });

  it('cancels a named run at once', () => {
    const sent: string[] = [];
    const latch = new CancelLatch((id) => sent.push(id));
    latch.started('dl-8');
    latch.cancel();
    expect(sent).toEqual(['dl-8']);
  });
});
