import { describe, expect, it } from 'vitest';

import { hasOutputHere, jobAutoCall, jobAutoSwitch, jobWebPage, localOutputOf, rowAutoItem, splitName, supportSummary, type JobAutoAnswer } from './rows';

describe('local output of a row', () => {
  const failure = { reason: 'disk', gen: 1, presentAtFailure: null };
  it.each([
    [{ filesCompleted: 0, totalFiles: 5 }, failure, { present: true, dir: '/d' }, 'downloading', false],
    [{ filesCompleted: 1, totalFiles: 5 }, undefined, undefined, 'downloading', true],
    [undefined, failure, { present: true, dir: '/d' }, 'failed', true],
    [undefined, failure, { present: false, dir: null }, 'failed', false],
    [undefined, undefined, { present: true, dir: '/d' }, 'present', true],
    [undefined, undefined, { present: false, dir: '/d' }, 'none', false],
  ])('%j %j %j', (d, f, a, kind, here) => {
    const s = localOutputOf(d, f, a);
    expect([s.kind, hasOutputHere(s)]).toEqual([kind, here]);
  });
});

describe('long names', () => {
  it.each([
    ['short_name.max', null],
    ['living_room_final_lighting_v12.max', { head: 'living_room_final', tail: '_lighting_v12.max' }],
    ['kitchen_v2_denoise_pass.exr', { head: 'kitchen_v2', tail: '_denoise_pass.exr' }],
    // No separator among the last 18: the last 14 characters.
    ['abcdefghijklmnopqrstuvwxyz0123456789', { head: 'abcdefghijklmnopqrstuv', tail: 'wxyz0123456789' }],
    // The first separator leaves too short a tail: the last 14 characters again.
    ['abcdefghijklmnopqrstuvwxyz0123_ab', { head: 'abcdefghijklmnopqrs', tail: 'tuvwxyz0123_ab' }],
  ])('%s', (name, want) => expect(splitName(name)).toEqual(want));

  it('keeps surrogate pairs and combining marks whole', () => {
    const name = 'scene_with_emoji_' + '\u{1F600}'.repeat(3) + 'abcdefghije\u0301';
    const got = splitName(name)!;
    expect(got.head + got.tail).toBe(name);
    expect(/^[\uDC00-\uDFFF\u0300-\u036f]/.test(got.tail)).toBe(false);
  });

  it('encodes the job id into the web path', () => {
    expect(jobWebPage('https://x/account/render-dashboard', '1/../2?x')).toBe('https://x/account/render-dashboard/1%2F..%2F2%3Fx');
  });
});

describe('auto-download of one job', () => {
  const all = (o: Partial<JobAutoAnswer> = {}): JobAutoAnswer => ({ optedIn: false, optedOut: false, fromThisMachine: true, mode: 'all_from_this_machine', ...o });
  const on = { enabled: true, destFolder: '/d' };
  const none = { kind: 'none' } as const;
  const here = { kind: 'present', dir: '/d/1_a' } as const;
  it.each([
    ['switch off', { enabled: false, destFolder: '/d' }, all(), 'rendering', none, null],
    ['no folder', { enabled: true, destFolder: null }, all(), 'rendering', none, null],
    ['no answer yet', on, null, 'rendering', none, null],
    ['not from this computer', on, all({ fromThisMachine: false }), 'rendering', none, null],
    ['ticked mode', on, all({ mode: 'ticked' }), 'rendering', none, null],
    ['failed job', on, all(), 'failed', none, null],
    ['no output', on, all(), 'no_output', none, null],
    ['completed, output here', on, all(), 'completed', here, null],
    ['completed, output not here', on, all(), 'completed', none, { label: 'auto_off', optedOut: true }],
    ['rendering', on, all(), 'rendering', none, { label: 'auto_off', optedOut: true }],
    ['opted out', on, all({ optedOut: true }), 'queued', none, { label: 'auto_on', optedOut: false }],
  ])('row menu: %s', (_, config, answer, stage, local, want) => {
    expect(rowAutoItem(config, answer, stage, local)).toEqual(want);
  });

  it.each([
    ['no answer', null, 'rendering', false, null],
    ['failed', all(), 'failed', false, null],
    ['completed with output here', all(), 'completed', true, null],
    ['completed, nothing here', all(), 'completed', false, { on: true, command: 'auto_download_job_opt_out' }],
    ['opted out', all({ optedOut: true }), 'rendering', false, { on: false, command: 'auto_download_job_opt_out' }],
    ['not from this computer', all({ fromThisMachine: false }), 'rendering', false, null],
    ['ticked, rendering', all({ mode: 'ticked', optedIn: true, fromThisMachine: false }), 'rendering', false, { on: true, command: 'auto_download_job_set' }],
    ['ticked, paused', all({ mode: 'ticked', optedIn: true }), 'paused', false, null],
    ['ticked, completed', all({ mode: 'ticked' }), 'completed', false, null],
  ])('job page switch: %s', (_, answer, stage, present, want) => {
    expect(jobAutoSwitch(answer, stage, present)).toEqual(want);
  });

  it('a toggle opts out with the inverse value and ticks with the value itself', () => {
    expect(jobAutoCall('auto_download_job_opt_out', 7, false)).toEqual(['auto_download_job_opt_out', { backendJobId: 7, optedOut: true }]);
    expect(jobAutoCall('auto_download_job_set', 7, true)).toEqual(['auto_download_job_set', { backendJobId: 7, optedIn: true }]);
  });
});

describe('summary for support', () => {
  it.each([
    [{ id: 12, scene: 'a.max', software: '3ds Max 2024', engine: 'V-Ray 6' }, 'Error', '#12 — a.max — 3ds Max 2024 · V-Ray 6 — Error'],
    [{ id: 12, scene: null, software: null, engine: 'V-Ray 6' }, 'In queue', '#12 — V-Ray 6 — In queue'],
    [{ id: 12, scene: '', software: null, engine: null }, 'Completed', '#12 — Completed'],
  ])('%j', (job, stage, want) => expect(supportSummary(job, stage)).toBe(want));
});
