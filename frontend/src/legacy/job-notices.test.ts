import { describe, expect, it } from 'vitest';

import { failureAnnounced, jobNoticeText, STALE_FAILURE_SECS } from './job-notices';

const NOW = 1_800_000_000;

describe('legacy job notices', () => {
  // Only a replayed failure is old news when old; a live one is always news, whatever its stamp says.
  it.each([
    // live: the time stamp does not matter
    { replayed: undefined, ts: NOW - 5, want: true },
    { replayed: false, ts: NOW - 5, want: true },
    { replayed: false, ts: NOW - STALE_FAILURE_SECS - 1, want: true },
    { replayed: false, ts: NOW - 86_400, want: true },
    { replayed: false, ts: 0, want: true },
    { replayed: undefined, ts: undefined, want: true },
    // replayed: at most 900 s old, and a stamp is needed
    { replayed: true, ts: NOW - 5, want: true },
    { replayed: true, ts: NOW - STALE_FAILURE_SECS, want: true },
    { replayed: true, ts: NOW - STALE_FAILURE_SECS - 1, want: false },
    { replayed: true, ts: NOW - 86_400, want: false },
    { replayed: true, ts: 0, want: false },
    { replayed: true, ts: undefined, want: false },
    { replayed: true, ts: Number.NaN, want: false },
    { replayed: true, ts: NOW + 30, want: true }, // the service's clock a little ahead
  ])('replayed=$replayed ts=$ts → announced $want', ({ replayed, ts, want }) => {
    expect(failureAnnounced({ replayed, ts }, NOW)).toBe(want);
    const text = jobNoticeText({ kind: 'job', backendJobId: 77, status: 'JobFailed', replayed, ts }, NOW);
    expect(text).toBe(want ? 'Render job #77 failed' : undefined);
  });

  it('announces completions however old, and ignores other statuses and other messages', () => {
    const old = { kind: 'job', backendJobId: '12', replayed: true, ts: NOW - 86_400 };
    expect(jobNoticeText({ ...old, status: 'JobCompleted' }, NOW)).toBe('Render job #12 completed');
    expect(jobNoticeText({ ...old, status: 'Completed', ts: 0 }, NOW)).toBe('Render job #12 completed');
    expect(jobNoticeText({ ...old, status: 'RenderError', replayed: false }, NOW)).toBe('Render job #12 failed');
    expect(jobNoticeText({ ...old, status: 'Rendering', replayed: false }, NOW)).toBeUndefined();
    expect(jobNoticeText({ kind: 'job', status: 'JobFailed' }, NOW)).toBeUndefined();
    expect(jobNoticeText({ kind: 'syncSpace', backendJobId: 1, status: 'JobFailed' }, NOW)).toBeUndefined();
  });
});
