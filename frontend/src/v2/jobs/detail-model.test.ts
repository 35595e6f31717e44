import { describe, expect, it } from 'vitest';

import { englishCatalogue } from '../../i18n/load';
import { makeI18n } from '../../i18n/provider';
import type { TransferRow } from '../../transfers/model';
import { downloadButtonOf, jobLocalState, latestOutputTransfer, localStateText, sinceSubmit, spacesPathOf, type JobLocalState } from './detail-model';

const { t } = makeI18n('en-US', englishCatalogue);
const NB = '\u00a0';
const reason = (code: string) => (code === 'downloads.disk-full' ? 'disk' : 'Download not finished');

const row = (over: Partial<TransferRow>): TransferRow => ({ id: 1, kind: 'output', backendJobId: 7, state: 'complete', startedAt: 100, ...over });

describe("the job's latest output transfer", () => {
  it('is the one started last of its output and auto-download rows, with no destination or one in the download folder', () => {
    const rows = [
      row({ id: 1, startedAt: 300, backendJobId: 8 }),
      row({ id: 2, startedAt: 200, kind: 'folder' }),
      row({ id: 3, startedAt: 250, dest: '/elsewhere/7_scene' }),
      row({ id: 4, startedAt: 150, dest: 'C:\\Users\\Me\\Downloads\\Velmora\\7_scene' }),
      row({ id: 5, startedAt: 120, kind: 'autodl', dest: null }),
    ];
    expect(latestOutputTransfer(rows, 7, 'c:/users/me/downloads/velmora/')?.id).toBe(4);
    expect(latestOutputTransfer(rows, 7, null)?.id).toBe(5);
    expect(latestOutputTransfer(rows, 9, null)).toBeNull();
  });
});

describe("the job page's local state", () => {
  const counts = { present: true, dir: '/dl/7_scene', files: 3, bytes: 3000 };

  it('takes bytes and speed from the running transfer, and where it stopped from a failed one', () => {
    const running = row({ state: 'running', bytesDone: 500, bytesTotal: 2000, filesDone: 1, filesTotal: 4, live: { bytesPerSec: 250 } });
    expect(jobLocalState({ filesCompleted: 1, totalFiles: 4 }, undefined, counts, running)).toEqual({ kind: 'downloading', done: 1, total: 4, bytesDone: 500, bytesTotal: 2000, speed: 250 });
    const stopped = row({ state: 'partial', bytesDone: 1200, bytesTotal: 2000, filesDone: 2, filesTotal: 5, reasonCode: 'downloads.disk-full' });
    expect(jobLocalState(undefined, { reason: 'downloads.disk-full', gen: 1, presentAtFailure: null }, counts, stopped)).toEqual({
      kind: 'failed',
      reason: 'downloads.disk-full',
      disk: true,
      present: true,
      dir: '/dl/7_scene',
      files: 3,
      stoppedAt: { bytesDone: 1200, bytesTotal: 2000, filesDone: 2, filesTotal: 5 },
    });
  });

  it('shows a download of an earlier session from its transfer alone, and output here once the run completed', () => {
    const failed = jobLocalState(undefined, undefined, undefined, row({ state: 'failed', bytesDone: 10, bytesTotal: 40, filesDone: 1, filesTotal: 4, reasonCode: 'net.unreachable' }));
    expect(failed).toMatchObject({ kind: 'failed', reason: 'net.unreachable', disk: false, present: false });
    expect(jobLocalState(undefined, undefined, undefined, row({ state: 'interrupted' }))).toMatchObject({ kind: 'failed', reason: 'download failed' });
    expect(jobLocalState(undefined, undefined, counts, row({ state: 'complete' }))).toEqual({ kind: 'present', dir: '/dl/7_scene', files: 3, bytes: 3000 });
    expect(jobLocalState(undefined, undefined, { present: false, dir: null, files: null, bytes: null }, null)).toEqual({ kind: 'none' });
  });
});

describe("the job's download button", () => {
  it.each<[string, JobLocalState, boolean, string, string]>([
    ['stalled offline', { kind: 'downloading', done: 1, total: 4 }, true, 'Stopped', 'Stopped — offline'],
    ['busy', { kind: 'downloading', done: 1, total: 4 }, false, 'Downloading… 1/4', "This job's output is downloading"],
    [
      'a folder change after a full disk',
      { kind: 'failed', reason: 'downloads.disk-full', disk: true, present: false, dir: null, files: null },
      false,
      'Change Folder',
      'The chosen drive is out of space — pick another download folder (it changes for every job), then press “Retry download”',
    ],
    ['a retry', { kind: 'failed', reason: 'x', disk: false, present: false, dir: null, files: null }, false, 'Retry download', 'The last download did not finish (Download not finished) — click to try again'],
    ['again', { kind: 'present', dir: '/d', files: 1, bytes: 1 }, false, 'Download output', 'Download again — fetches only frames that are new or changed'],
    ['first', { kind: 'none' }, false, 'Download output', "Download this job's output to your download folder"],
  ])('%s', (_name, local, offline, label, tip) => {
    expect(downloadButtonOf(t, local, offline, reason)).toMatchObject({ label, tip });
  });
});

describe('what the page says of the output here', () => {
  const job = { id: 4821, completed: false, bar: true };
  it.each<[string, JobLocalState, boolean, string]>([
    ['present with figures', { kind: 'present', dir: '/d', files: 12, bytes: 2048 }, false, `Output files here · 12 files · 2.0${NB}KB`],
    ['present uncounted', { kind: 'present', dir: '/d', files: null, bytes: null }, false, 'Output files here'],
    [
      'downloading',
      { kind: 'downloading', done: 3, total: 10, bytesDone: 1024, bytesTotal: 4096, speed: 512 },
      false,
      `Downloading to this computer · 1.0${NB}KB / 4.0${NB}KB · 512${NB}B/s · 3/10 files`,
    ],
    ['downloading offline', { kind: 'downloading', done: 3, total: 10, bytesDone: 1024, bytesTotal: 4096, speed: 512 }, true, `Stopped — offline · 1.0${NB}KB / 4.0${NB}KB · 3/10 files`],
    [
      'failed with where it stopped',
      { kind: 'failed', reason: 'x', disk: false, present: false, dir: null, files: null, stoppedAt: { bytesDone: 1024, bytesTotal: 4096, filesDone: 3, filesTotal: 10 } },
      false,
      `output for #4821: 7 files failed to download · stopped at 1.0${NB}KB / 4.0${NB}KB · 3/10 files`,
    ],
    ['failed without figures', { kind: 'failed', reason: 'x', disk: false, present: false, dir: null, files: null }, false, 'output for #4821: 1 file failed to download'],
    ['nothing yet, with a bar', { kind: 'none' }, false, 'No frames on this computer yet'],
  ])('%s', (_name, local, offline, text) => {
    expect(localStateText(t, local, job, offline).text).toBe(text);
  });

  it('says nothing for a job with neither a bar nor an end, and names a completed job', () => {
    expect(localStateText(t, { kind: 'none' }, { id: 1, completed: false, bar: false }, false).text).toBe('');
    expect(localStateText(t, { kind: 'none' }, { id: 1, completed: true, bar: false }, false).text).toBe('No output file of this job here yet');
    expect(localStateText(t, { kind: 'present', dir: null, files: 1, bytes: null }, job, false).tip).toBe('The App does not compare frame by frame yet');
  });
});

describe('time since submit and the job folder in VLX Spaces', () => {
  const at = Date.parse('2026-12-27T08:00:00Z');
  it.each([
    [0, '0 min since submit'],
    [59 * 60_000 + 20_000, '59 min since submit'],
    [59 * 60_000 + 40_000, '1 h 0 min since submit'],
    [(2 * 60 + 5) * 60_000, '2 h 5 min since submit'],
  ])('%d ms reads %s', (elapsed, text) => expect(sinceSubmit(t, '2026-12-27T08:00:00Z', at + elapsed)).toBe(text));

  it('has no elapsed time without a submit time, and drops the space root from the prefix', () => {
    expect(sinceSubmit(t, null, at)).toBeNull();
    expect(spacesPathOf('velmora_42_vlxspaces/VelmoraOutput/4821_tower/')).toBe('VelmoraOutput/4821_tower');
    expect(spacesPathOf('users/42/VelmoraOutput/4821_tower/', 'users/42/')).toBe('VelmoraOutput/4821_tower');
    expect(spacesPathOf('other/VelmoraOutput/4821/', 'users/42/')).toBe('VelmoraOutput/4821');
  });
});
