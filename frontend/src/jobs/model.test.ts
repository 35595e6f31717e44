import { describe, expect, it } from 'vitest';

import {
  appVerbOf,
  creditOf,
  dccOf,
  failureClassOf,
  formatCredits,
  frameRangeOf,
  legacyRenderCheckOf,
  legacyStatusOf,
  listAttempts,
  pageAttempts,
  priceOf,
  progressOf,
  renderCheckOf,
  stageOf,
  summarise,
  type Finding,
  type JobStage,
} from './model';

describe('status words', () => {
  it.each([
    [' InRendering ', 'rendering'],
    ['JobRenderFinished', 'completed'],
    ['InAnalyzed', 'analyzing'],
    ['In Queue', 'queued'],
    ['RequestToPause', 'pausing'],
    ['UserDeleted', 'deleting'],
    ['JobCompletedNoOutput', 'no_output'],
    ['Error', 'failed'],
    ['', 'unknown'],
    [null, 'unknown'],
    ['jobstarted', 'unknown'],
    ['constructor', 'unknown'],
  ])('%j is %s', (word, stage) => expect(stageOf(word)).toBe(stage));

  it.each([
    ['JobFailed', 37, { kind: 'stopped', pct: 37 }],
    ['JobFailed', 0, { kind: 'none' }],
    ['JobStarted', null, { kind: 'bar', pct: null }],
    ['JobStarted', 0, { kind: 'bar', pct: 0 }],
    ['JobStarted', 140.6, { kind: 'bar', pct: 100 }],
    ['JobPaused', 'x', { kind: 'bar', pct: 0 }],
    ['JobCompleted', 12, { kind: 'none' }],
    ['ReadyForRender', 50, { kind: 'none' }],
  ])('%s with %j gives %j', (status, pct, want) => expect(progressOf(status, pct)).toEqual(want));

  it('prefers the live event over the metadata and keeps only finite numbers', () => {
    const meta = { job_id: 5, job_status: 'JobCompleted', render_progress: 100, credits_used: -0, camera_v2: [' a ', '', 7, 'b'] };
    const live = { backendJobId: 5, status: 'InRendering', percent: Number.NaN, frame: 3, totalFrames: 10, seq: 1 };
    const s = summarise(5, meta, live);
    expect(s).toMatchObject({ status: 'JobStarted', stage: 'rendering', progress: null, frames: { done: 3, total: 10 } });
    expect(Object.is(s.creditsUsed, 0)).toBe(true);
    expect(s.cameras).toEqual(['a', 'b']);
    expect(summarise(5, meta, null)).toMatchObject({ stage: 'completed', progress: 100, frames: null });
  });
});

describe('cells', () => {
  const job = (stage: JobStage, creditsUsed: number | null) => ({ id: 1, stage, creditsUsed });
  it.each([
    ['failed', 0, { kind: 'free', sub: 'not_charged' }],
    ['no_output', 3, { kind: 'free', sub: 'not_charged' }],
    ['failed', null, { kind: 'pending', sub: 'no_figure' }],
    ['rendering', null, { kind: 'none', sub: 'not_charged_yet' }],
    ['completed', 0, { kind: 'number', value: 0 }],
    ['failed', 2.5, { kind: 'number', value: 2.5 }],
    ['rendering', 1.25, { kind: 'number', value: 1.25, sub: 'so_far' }],
  ] as const)('credit of %s with %j', (stage, used, want) => expect(creditOf(job(stage, used))).toEqual(want));

  it('has no credit without a job id, and writes figures with four decimals in the locale', () => {
    expect(creditOf({ id: null, stage: 'completed', creditsUsed: 1 })).toBeNull();
    expect(formatCredits({ kind: 'number', value: 0 }, 'en-US')).toBe('0.0000 credits');
    expect(formatCredits({ kind: 'number', value: 1234.5 }, 'de-DE')).toBe('1.234,5000 credits');
    expect(formatCredits({ kind: 'number', value: 1.5 }, 'vn')).toBe('1,5000 credits');
    expect(formatCredits({ kind: 'free', sub: 'not_charged' }, 'en-US')).toBeNull();
  });

  it.each([
    [{ gcpuType: ' GPU ', jobPriority: 20, engine: null }, { kind: 'gpu' }],
    [{ gcpuType: '', jobPriority: 20, engine: 'Redshift GPU 3.5' }, { kind: 'gpu' }],
    [{ gcpuType: 'cpu', jobPriority: 20, engine: 'Redshift GPU' }, { kind: 'cpu', priority: 20, name: 'silver' }],
    [{ gcpuType: null, jobPriority: 30, engine: 'GPUs' }, { kind: 'cpu', priority: 30, name: 'gold' }],
    [{ gcpuType: null, jobPriority: null, engine: 'V-Ray' }, null],
  ])('price of %j', (job, want) => expect(priceOf(job)).toEqual(want));

  it.each([
    [10, 10, 0, { start: 10, end: 10, count: 1, cameras: null }],
    ['1', '250', 3, { start: 1, end: 250, count: 250, cameras: 3 }],
    [0, 0, 0, null],
    [20, 10, 0, null],
    ['', 10, 0, null],
    [null, 10, 0, null],
  ])('frames %j to %j', (s, e, cams, want) => expect(frameRangeOf(s, e, cams)).toEqual(want));

  it.each([
    ['Autodesk 3ds Max 2024', '3dsmax'],
    ['3dsmax', '3dsmax'],
    ['Maxon Cinema 4D 2025', 'c4d'],
    ['Maya 2024 / Cinema 4D bridge', 'maya'],
    ['SideFX Houdini 20', 'houdini'],
    ['Blender 4.2', 'blend'],
    ['Unreal', null],
    [null, null],
  ])('application of %j', (software, want) => expect(dccOf(software)).toBe(want));
});

describe('next step', () => {
  it.each([
    [null, 'none'],
    [{ code: 'not_failed' }, 'none'],
    [{ code: 'disk_full' }, 'farm'],
    [{ code: 'frame_render_timeout' }, 'transient'],
    [{ code: 'missing_texture' }, 'scene'],
    [{ code: 'completed_no_output' }, 'scene'],
    [{ code: 'unknown' }, 'unknown'],
    [{ code: 'never_heard_of' }, 'unknown'],
  ])('failure %j is class %s', (failure, cls) => expect(failureClassOf(failure)).toBe(cls));

  const failed = (code?: string) => ({ stage: 'failed' as const, failure: code ? { code } : null });
  const prevFailed = (code?: string) => ({ newer: false, prev: { stage: 'failed' as const, failure: code ? { code } : null } });
  it.each([
    ['completed', { stage: 'completed' as const }, null, 'download'],
    ['paused', { stage: 'paused' as const }, null, 'web_resume'],
    ['no output', { stage: 'no_output' as const }, null, 'howto'],
    ['rendering', { stage: 'rendering' as const }, null, null],
    ['scene code', failed('missing_texture'), null, 'fix'],
    ['farm code, repeated', failed('disk_full'), prevFailed(), 'support'],
    ['farm code, first time', failed('disk_full'), null, null],
    ['farm code after a different class', failed('disk_full'), prevFailed('missing_texture'), null],
    ['no code, repeated', failed(), prevFailed(), 'support'],
    ['transient, first time', failed('render_progress_stalled'), { newer: false, prev: { stage: 'completed' as const } }, 'howto'],
    ['transient, repeated', failed('render_progress_stalled'), prevFailed('frame_render_timeout'), 'support'],
    ['unknown with a newer attempt', failed('odd'), { newer: true, prev: null }, 'newer'],
    ['unknown, repeated', failed('odd'), prevFailed('unknown'), 'support'],
    ['unknown, counted failures', failed('odd'), { newer: false, prev: null, failedN: 2 }, 'support'],
    ['unknown, alone', failed('odd'), null, 'howto'],
  ])('%s', (_name, job, attempts, verb) => expect(appVerbOf(job, attempts)).toBe(verb));
});

describe('attempts', () => {
  const job = (id: number, scene: string | null, stage: JobStage, createdAt: string | null = null) => ({
    ...summarise(id, { job_id: id, scene_name: scene, scene_source: 'proj', created_at: createdAt }),
    stage,
  });

  it('links each list job to the next older one of its scene', () => {
    const jobs = [job(30, 'a.max', 'failed'), job(20, 'b.max', 'completed'), job(10, 'a.max', 'failed'), job(5, null, 'failed')];
    const got = listAttempts(jobs);
    expect(got.get(30)).toEqual({ newer: false, prev: { id: 10, stage: 'failed', createdAt: null } });
    expect(got.get(10)).toEqual({ newer: true, prev: null });
    expect(got.get(20)).toEqual({ newer: false, prev: null });
    expect(got.has(5)).toBe(false);
  });

  it('orders the page form in time, ties and bad times by id', () => {
    const page = [
      job(13, 's', 'rendering', '2026-03-03T10:00:00Z'),
      job(12, 's', 'failed', '2026-03-02T10:00:00Z'),
      job(11, 's', 'failed', 'garbage'),
      job(40, 'other', 'failed'),
    ];
    const me = page[1];
    expect(pageAttempts(me, page)).toEqual({
      jobs: [11, 12, 13],
      n: 3,
      failedN: 2,
      latestId: 13,
      position: 2,
      prev: { id: 11, stage: 'failed', createdAt: 'garbage' },
      newerId: 13,
    });
    expect(pageAttempts(page[3], page)).toBeNull();
  });
});

describe('render check', () => {
  const finding = (detector_id: string, cls: string, reached: unknown, allowed: unknown, frames: number[] = []): Finding => ({
    detector_id,
    class: cls,
    available: true,
    display_level_reached: reached,
    display_level_allowed: allowed,
    frames,
  });
  const qc = (verdict: string, findings: Finding[], display = { level: 4, fact_level: 4 }, top_hypothesis?: string) => ({
    report: { verdict, display, findings, top_hypothesis },
  });

  it.each([
    ['allowed below 4', qc('FAIL', [finding('A01', 'FAIL', 4, 3, [1])])],
    ['not a problem verdict', qc('PASS', [finding('A01', 'FAIL', 5, 5, [1])])],
    ['INFO only', qc('FAIL', [finding('B02', 'INFO', 5, 5)])],
    ['level not an integer', qc('FAIL', [finding('B02', 'WARN', 4.5, 5)])],
    ['fact level too low for A01', qc('FAIL', [finding('A01', 'FAIL', 5, 5)], { level: 9, fact_level: 3 })],
    ['display level too low for others', qc('FAIL', [finding('B02', 'FAIL', 5, 5)], { level: 3, fact_level: 9 })],
    ['unavailable', qc('FAIL', [{ ...finding('B02', 'FAIL', 5, 5), available: false }])],
  ])('no summary: %s', (_n, record) => expect(renderCheckOf(record)).toBeNull());

  it('takes the template from the first detector pair with a FAIL and its frames', () => {
    const got = renderCheckOf(
      qc('FAIL', [finding('B02', 'WARN', 5, 5, [99]), finding('A01', 'FAIL', 4, 6, [7, 3]), finding('D06', 'FAIL', 4, 4, [3, 1]), finding('A03', 'WARN', 5, 5, [50])]),
    );
    expect(got).toMatchObject({ verdict: 'FAIL', body: 'cause', template: 'VLX-FRAMES-MISSING', frames: [1, 3, 7] });
    expect(got?.findings).toHaveLength(4);
  });

  it('uses all shown frames without a pair, and gives no template for CANNOT_MEASURE', () => {
    expect(renderCheckOf(qc('PARTIAL', [finding('B02', 'WARN', 5, 5, [9, 2, 9])]))).toMatchObject({ template: null, frames: [2, 9] });
    expect(renderCheckOf(qc('CANNOT_MEASURE', [finding('A02', 'FAIL', 5, 5, [4])]))).toMatchObject({
      body: 'cannot_measure',
      template: null,
      frames: [4],
    });
  });
});

describe('legacy labels', () => {
  it.each([
    ['JobStarted', undefined, { label: 'In Rendering...', colour: 'primary', bar: 'moving' }],
    ['JobStarted', 120, { label: 'In Rendering...', colour: 'primary', bar: 100 }],
    ['JobRenderFinished', undefined, { label: 'Completed', colour: 'success', bar: 100 }],
    ['JobFailed', 40, { label: 'Error', colour: 'danger', bar: null }],
    ['WaitingForPause', undefined, { label: 'Waiting For Pause', colour: 'warning', bar: null }],
    ['Mystery', undefined, { label: 'Mystery', colour: 'light', bar: 'moving' }],
    ['', undefined, { label: '\u2014', colour: 'light', bar: 'moving' }],
  ])('%j', (word, pct, want) => expect(legacyStatusOf(word, pct)).toEqual(want));
});

describe('legacy render check', () => {
  const f = (detector_id: string, cls: string, frames: number[], level = 5): Finding => ({
    detector_id,
    class: cls,
    available: true,
    display_level_reached: level,
    display_level_allowed: level,
    frames,
  });
  const qc = (verdict: string, level: number, fact: number, findings: Finding[], top?: string) => ({
    report: { verdict, display: { level, fact_level: fact }, findings, top_hypothesis: top, sampling: { N: 250, n_checked: 40 } },
  });

  it.each([
    ['display level reached: template from the top hypothesis', qc('PARTIAL', 4, 0, [f('B02', 'WARN', [2])], 'gi_flicker'), 'VLX-FLICKER', true],
    ['display level, no hypothesis', qc('FAIL', 5, 0, [], undefined), 'VLX-QC-REVIEW', true],
    ['fact level with a fact FAIL: template from the detector', qc('FAIL', 2, 4, [f('A03', 'FAIL', [9])], 'gi_flicker'), 'VLX-OUTPUT-CORRUPT', false],
  ])('%s', (_n, record, template, sampled) => {
    const got = legacyRenderCheckOf(record);
    expect(got?.template).toBe(template);
    expect(got?.sampling !== null).toBe(sampled);
  });

  it.each([
    ['fact level but PARTIAL', qc('PARTIAL', 2, 4, [f('A03', 'FAIL', [9])])],
    ['fact level without a fact FAIL', qc('FAIL', 2, 4, [f('B02', 'FAIL', [9])])],
    ['both levels low', qc('FAIL', 3, 3, [f('A01', 'FAIL', [1])])],
  ])('hidden: %s', (_n, record) => expect(legacyRenderCheckOf(record)).toBeNull());

  it('lists at most eight frames and counts the rest', () => {
    const got = legacyRenderCheckOf(qc('FAIL', 4, 4, [f('A01', 'FAIL', [10, 9, 8, 7, 6, 5, 4, 3, 2, 1])]));
    expect(got?.frames).toBe('Affected frames: 1, 2, 3, 4, 5, 6, 7, 8 +2 more');
    expect(got?.sampling).toBe('We opened 40 of the 250 frames in this job.');
  });
});
