// How a render job reads wherever it is shown: the farm's status words become a few stages with a label and a
// tone, the credit, price and frame-range cells, the 3D application, the one next step offered, the attempts of
// one scene and the render-check summary. Pure functions over plain records: nothing here calls the back end.
// Labels are catalogue keys (app_v2.jobs.*) except the legacy list's, which is English only.

export type JobStage =
  | 'queued'
  | 'analyzing'
  | 'rendering'
  | 'resuming'
  | 'restarting'
  | 'pausing'
  | 'paused'
  | 'deleting'
  | 'completed'
  | 'no_output'
  | 'failed'
  | 'unknown';

export type Tone = 'done' | 'run' | 'warn' | 'bad' | 'mute';

const STAGE_WORDS: Record<Exclude<JobStage, 'unknown'>, readonly string[]> = {
  queued: ['UserAcceptTest', 'SystemAcceptPreview', 'ReadyForRender', 'WaitingForRestart', 'WaitingForStart', 'GettingStarted', 'In Queue'],
  analyzing: ['UserPreviewStarted', 'UserTestStarted', 'UserAcceptStarted', 'In Analyzing'],
  rendering: ['JobStarted', 'In Rendering'],
  resuming: ['RequestToStart'],
  restarting: ['JobRestarting', 'Job Restarting'],
  pausing: ['WaitingForPause', 'RequestToPause'],
  paused: ['JobPaused', 'Paused'],
  deleting: ['WaitingForDelete', 'UserDeleted', 'RequestToDelete', 'Deleting'],
  completed: ['JobCompleted', 'RequestToRedownloadOutput', 'Completed'],
  no_output: ['JobCompletedNoOutput'],
  failed: ['JobFailed', 'Error'],
};

const STAGE_OF_WORD = new Map<string, JobStage>();
for (const [stage, words] of Object.entries(STAGE_WORDS)) for (const w of words) STAGE_OF_WORD.set(w, stage as JobStage);

const TONES: Record<JobStage, Tone> = {
  queued: 'mute',
  analyzing: 'run',
  rendering: 'run',
  resuming: 'run',
  restarting: 'run',
  pausing: 'warn',
  paused: 'warn',
  deleting: 'mute',
  completed: 'done',
  no_output: 'warn',
  failed: 'bad',
  unknown: 'mute',
};

export const TERMINAL_WORDS: ReadonlySet<string> = new Set([
  'JobCompleted',
  'Completed',
  'JobRenderFinished',
  'JobFailed',
  'UserDeleted',
  'JobCompletedNoOutput',
]);

/** True for the farm's final words, read as sent (before normalisation). */
export function isTerminal(status: unknown): boolean {
  return typeof status === 'string' && TERMINAL_WORDS.has(status);
}

/** The farm uses several words for one state; these are folded into the word the stage table knows. */
export function normaliseStatus(status: unknown): string | null {
  if (typeof status !== 'string') return null;
  const word = status.trim();
  if (!word) return null;
  switch (word) {
    case 'InRendering':
      return 'JobStarted';
    case 'InAnalyzed':
      return 'UserAcceptStarted';
    case 'JobRenderFinished':
      return 'JobCompleted';
    default:
      return word;
  }
}

export function stageOf(status: string | null | undefined): JobStage {
  const word = normaliseStatus(status);
  return (word && STAGE_OF_WORD.get(word)) || 'unknown';
}

/** The catalogue key of a stage's label. */
export function stageLabel(stage: JobStage): string {
  return `app_v2.jobs.stage.${stage}`;
}

export function stageTone(stage: JobStage): Tone {
  return TONES[stage];
}

const BAR_STAGES: ReadonlySet<JobStage> = new Set(['rendering', 'resuming', 'pausing', 'paused']);

export function hasBar(status: string | null | undefined): boolean {
  return BAR_STAGES.has(stageOf(status));
}

export type Progress = { kind: 'bar'; pct: number | null } | { kind: 'stopped'; pct: number } | { kind: 'none' };

/** The percentage to draw: null when nothing was reported (a bar then shows "—"). */
export function percentOf(status: string | null | undefined, reported: unknown): number | null {
  if (stageOf(status) === 'completed') return 100;
  const n = typeof reported === 'number' && Number.isFinite(reported) ? reported : 0;
  if ((reported === null || reported === undefined) && n === 0) return null;
  return Math.min(100, Math.max(0, Math.round(n)));
}

export function progressOf(status: string | null | undefined, reported: unknown): Progress {
  const stage = stageOf(status);
  const pct = percentOf(status, reported);
  if (BAR_STAGES.has(stage)) return { kind: 'bar', pct };
  if (stage === 'failed' && pct !== null && pct > 0) return { kind: 'stopped', pct };
  return { kind: 'none' };
}

// ---- JobSummary ------------------------------------------------------------------------------------------------

/** One job of the service's page, as `render_job_meta` answers it. */
export interface JobMeta {
  job_id: number | string;
  job_status?: string | null;
  scene_name?: string | null;
  scene_source?: string | null;
  render_software_display?: string | null;
  engine_version_display?: string | null;
  render_progress?: number | null;
  start_frame?: number | string | null;
  end_frame?: number | string | null;
  gcpu_type?: string | null;
  job_priority?: number | null;
  credits_used?: number | null;
  created_at?: string | null;
  started_at?: string | null;
  completed_at?: string | null;
  tasks_total?: number | null;
  tasks_done?: number | null;
  tasks_failed?: number | null;
  do_spaces_preview_url?: string | null;
  camera_v2?: unknown;
  qc?: RenderCheckRecord | null;
  [key: string]: unknown;
}

/** One "job" message of the realtime channel. */
export interface LiveEvent {
  kind?: 'job';
  backendJobId: number;
  userId?: number;
  status?: string | null;
  percent?: number | null;
  frame?: number | null;
  totalFrames?: number | null;
  message?: string | null;
  seq: number;
  ts?: number;
  replayed?: boolean;
}

export type Dcc = '3dsmax' | 'maya' | 'c4d' | 'houdini' | 'blend';

export interface JobSummary {
  id: number;
  scene: string | null;
  folder: string | null;
  software: string | null;
  engine: string | null;
  status: string | null;
  stage: JobStage;
  progress: number | null;
  frames: { done: number; total: number } | null;
  startFrame: number | string | null;
  endFrame: number | string | null;
  gcpuType: string | null;
  jobPriority: number | null;
  creditsUsed: number | null;
  createdAt: string | null;
  dcc: Dcc | null;
  qc: RenderCheckRecord | null;
  completedAt: string | null;
  startedAt: string | null;
  tasks: { total: number; done: number; failed: number | null } | null;
  preview: string | null;
  cameras: string[];
  failure: { code: string } | null;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const textOrNull = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export function camerasOf(value: unknown): string[] {
  if (typeof value === 'string') return value.trim() ? [value.trim()] : [];
  if (Array.isArray(value)) return value.filter((v): v is string => typeof v === 'string' && v.trim() !== '').map((v) => v.trim());
  return [];
}

export function summarise(
  id: number,
  meta?: JobMeta | null,
  live?: LiveEvent | null,
  failure?: { code: string } | null,
): JobSummary {
  const status = normaliseStatus(live ? live.status : meta?.job_status);
  const progress = live ? live.percent : meta?.render_progress;
  const credits = meta?.credits_used;
  const total = live?.totalFrames;
  return {
    id,
    scene: textOrNull(meta?.scene_name),
    folder: textOrNull(meta?.scene_source),
    software: textOrNull(meta?.render_software_display),
    engine: textOrNull(meta?.engine_version_display),
    status,
    stage: stageOf(status),
    progress: finite(progress) ? progress : null,
    frames: live && finite(total) && total > 0 ? { done: finite(live.frame) ? live.frame : 0, total } : null,
    startFrame: meta?.start_frame ?? null,
    endFrame: meta?.end_frame ?? null,
    gcpuType: meta?.gcpu_type ?? null,
    jobPriority: meta?.job_priority ?? null,
    creditsUsed: finite(credits) ? credits + 0 : null,
    createdAt: meta?.created_at ?? null,
    dcc: dccOf(meta?.render_software_display),
    qc: meta?.qc ?? null,
    completedAt: meta?.completed_at ?? null,
    startedAt: meta?.started_at ?? null,
    tasks:
      meta && finite(meta.tasks_total) && finite(meta.tasks_done)
        ? { total: meta.tasks_total, done: meta.tasks_done, failed: finite(meta.tasks_failed) ? meta.tasks_failed : null }
        : null,
    preview: meta?.do_spaces_preview_url ?? null,
    cameras: camerasOf(meta?.camera_v2),
    failure: failure ?? null,
  };
}

// ---- credits, price, frames, application ------------------------------------------------------------------------

export type CreditKind = 'number' | 'free' | 'pending' | 'none';
export type CreditSub = 'not_charged' | 'no_figure' | 'not_charged_yet' | 'so_far';
export interface Credit {
  kind: CreditKind;
  value?: number;
  sub?: CreditSub;
}

export function creditOf(job: { id?: number | null; stage: JobStage; creditsUsed: number | null }): Credit | null {
  if (job.id === null || job.id === undefined) return null;
  const used = finite(job.creditsUsed) ? job.creditsUsed + 0 : null;
  const { stage } = job;
  if (stage === 'no_output' || (stage === 'failed' && used === 0)) return { kind: 'free', sub: 'not_charged' };
  if (stage === 'failed' && used === null) return { kind: 'pending', sub: 'no_figure' };
  if (used === null) return { kind: 'none', sub: 'not_charged_yet' };
  if (stage === 'completed' || stage === 'failed') return { kind: 'number', value: used };
  return { kind: 'number', value: used, sub: 'so_far' };
}

/** A figure with four decimals in the user's locale; kinds without a figure give null. */
export function formatCreditFigure(credit: Credit | null, locale: string): string | null {
  if (!credit || credit.kind !== 'number' || credit.value === undefined) return null;
  const tag = locale === 'vn' ? 'vi' : locale;
  return new Intl.NumberFormat(tag, { minimumFractionDigits: 4, maximumFractionDigits: 4 }).format(credit.value);
}

/** The figure, a blank and "credits" (the v2 list words it through its catalogue); kinds without a figure give null. */
export function formatCredits(credit: Credit | null, locale: string): string | null {
  const figure = formatCreditFigure(credit, locale);
  return figure === null ? null : `${figure} credits`;
}

export type Price = { kind: 'gpu' } | { kind: 'cpu'; priority: number; name: 'bronze' | 'silver' | 'gold' | null };

const PRIORITY_NAMES: Record<number, 'bronze' | 'silver' | 'gold'> = { 10: 'bronze', 20: 'silver', 30: 'gold' };

export function priceOf(job: { gcpuType: unknown; jobPriority: unknown; engine: unknown }): Price | null {
  const type = typeof job.gcpuType === 'string' ? job.gcpuType.trim().toLowerCase() : '';
  const engineSaysGpu = typeof job.engine === 'string' && /\bGPU\b/.test(job.engine);
  if (type === 'gpu' || (type === '' && engineSaysGpu)) return { kind: 'gpu' };
  if (finite(job.jobPriority)) return { kind: 'cpu', priority: job.jobPriority, name: PRIORITY_NAMES[job.jobPriority] ?? null };
  return null;
}

export interface FrameRange {
  start: number;
  end: number;
  count: number;
  cameras: number | null;
}

function frameNumber(v: unknown): number {
  if (typeof v === 'number') return v;
  if (typeof v === 'string' && v.trim() !== '') return Number(v);
  return Number.NaN;
}

export function frameRangeOf(start: unknown, end: unknown, cameras = 0): FrameRange | null {
  const s = frameNumber(start);
  const e = frameNumber(end);
  if (!Number.isFinite(s) || !Number.isFinite(e) || e < s || (s === 0 && e === 0)) return null;
  return { start: s, end: e, count: e - s + 1, cameras: cameras > 1 ? cameras : null };
}

const DCC_TESTS: ReadonlyArray<[Dcc, readonly string[]]> = [
  ['3dsmax', ['3ds max', '3dsmax']],
  ['maya', ['maya']],
  ['c4d', ['cinema 4d', 'c4d']],
  ['houdini', ['houdini']],
  ['blend', ['blender']],
];

export const DCC_NAMES: Record<Dcc, string> = {
  '3dsmax': '3ds Max',
  maya: 'Maya',
  c4d: 'Cinema 4D',
  houdini: 'Houdini',
  blend: 'Blender',
};

export function dccOf(software: unknown): Dcc | null {
  if (typeof software !== 'string') return null;
  const text = software.toLowerCase();
  for (const [dcc, needles] of DCC_TESTS) if (needles.some((n) => text.includes(n))) return dcc;
  return null;
}

// ---- failures, attempts and the next step -------------------------------------------------------------------------

export type FailureClass = 'none' | 'farm' | 'transient' | 'unknown' | 'scene';

export const FAILURE_CODES = [
  'scene_transfer_failed',
  'scene_validation_failed',
  'asset_preparation_failed',
  'software_not_supported',
  'submit_source_unsupported',
  'job_preparation_failed',
  'farm_submission_failed',
  'missing_texture',
  'missing_plugin',
  'out_of_memory',
  'license_check_failed',
  'corrupt_scene_file',
  'gpu_driver_error',
  'network_storage_timeout',
  'frame_render_timeout',
  'disk_full',
  'render_progress_stalled',
  'magic_rule_misconfig',
  'force_flag_collision',
  'completed_no_output',
  'unknown',
] as const;

const FARM = new Set(['license_check_failed', 'disk_full', 'gpu_driver_error', 'magic_rule_misconfig', 'force_flag_collision', 'farm_submission_failed', 'network_storage_timeout']);
const TRANSIENT = new Set(['render_progress_stalled', 'job_preparation_failed', 'scene_transfer_failed', 'frame_render_timeout']);
const KNOWN: ReadonlySet<string> = new Set(FAILURE_CODES);

export function failureClassOf(failure: { code?: unknown } | null | undefined): FailureClass {
  const code = failure?.code;
  if (typeof code !== 'string' || code === '' || code === 'not_failed') return 'none';
  if (!KNOWN.has(code) || code === 'unknown') return 'unknown';
  if (FARM.has(code)) return 'farm';
  if (TRANSIENT.has(code)) return 'transient';
  return 'scene';
}

export interface PrevAttempt {
  id?: number;
  stage: JobStage;
  failure?: { code: string } | null;
  createdAt?: string | null;
}

export interface Attempts {
  newer: boolean;
  prev: PrevAttempt | null;
  failedN?: number;
}

/** Whether a failed job's failure happened before on an earlier attempt of its scene. */
export function failureRepeats(job: { stage: JobStage; failure?: { code: string } | null }, attempts: Attempts | null): boolean {
  if (job.stage !== 'failed' || !attempts) return false;
  const prev = attempts.prev;
  const failedBefore = prev?.stage === 'failed' || (attempts.failedN ?? 0) >= 2;
  if (!failedBefore) return false;
  const mine = failureClassOf(job.failure);
  const theirs = failureClassOf(prev?.failure);
  return theirs === 'none' || theirs === (mine === 'none' ? 'unknown' : mine);
}

export type Verb = 'download' | 'web_resume' | 'howto' | 'fix' | 'newer' | 'support';

export function appVerbOf(
  job: { stage: JobStage; id?: number; failure?: { code: string } | null },
  attempts: Attempts | null,
): Verb | null {
  switch (job.stage) {
    case 'completed':
      return 'download';
    case 'paused':
      return 'web_resume';
    case 'no_output':
      return 'howto';
    case 'failed':
      break;
    default:
      return null;
  }
  const cls = failureClassOf(job.failure);
  const repeats = failureRepeats(job, attempts);
  if (cls === 'farm' || cls === 'none') return repeats ? 'support' : null;
  if (cls === 'unknown' && attempts?.newer) return 'newer';
  if (cls === 'scene') return 'fix';
  return repeats ? 'support' : 'howto';
}

export const TINT_VERBS: ReadonlySet<Verb> = new Set(['fix', 'howto', 'support']);
export const WEB_VERBS: ReadonlySet<Verb> = new Set(['web_resume', 'support']);

/** Jobs of one scene are attempts of one another; a job without a scene name has no key. */
export function sceneKey(job: { folder: string | null; scene: string | null }): string | null {
  return job.scene ? `${job.folder ?? ''}|${job.scene}` : null;
}

/** The list's form: for each job, whether a newer attempt is listed and which one came just before it. */
export function listAttempts(jobs: readonly JobSummary[]): Map<number, Attempts> {
  const groups = new Map<string, JobSummary[]>();
  for (const job of jobs) {
    const key = sceneKey(job);
    if (key === null) continue;
    const group = groups.get(key) ?? [];
    group.push(job);
    groups.set(key, group);
  }
  const out = new Map<number, Attempts>();
  for (const group of groups.values()) {
    group.sort((a, b) => b.id - a.id);
    group.forEach((job, i) => {
      const older = group[i + 1];
      out.set(job.id, {
        newer: i > 0,
        prev: older ? { id: older.id, stage: older.stage, createdAt: older.createdAt } : null,
      });
    });
  }
  return out;
}

export interface PageAttempts {
  jobs: number[];
  n: number;
  failedN: number;
  latestId: number;
  position: number;
  prev: PrevAttempt | null;
  newerId: number | null;
}

/** The job page's form: the scene's members on the page ordered in time, or null below two members. */
export function pageAttempts(job: JobSummary, page: readonly JobSummary[]): PageAttempts | null {
  const key = sceneKey(job);
  if (key === null) return null;
  const members = page.filter((j) => j.id !== job.id && sceneKey(j) === key);
  members.push(job);
  if (members.length < 2) return null;
  const time = (j: JobSummary) => {
    const t = j.createdAt ? Date.parse(j.createdAt) : Number.NaN;
    return Number.isNaN(t) ? null : t;
  };
  members.sort((a, b) => {
    const ta = time(a);
    const tb = time(b);
    if (ta !== null && tb !== null && ta !== tb) return ta - tb;
    return a.id - b.id;
  });
  const at = members.findIndex((j) => j.id === job.id);
  const before = at > 0 ? members[at - 1] : null;
  const latestId = members[members.length - 1].id;
  return {
    jobs: members.map((j) => j.id),
    n: members.length,
    failedN: members.filter((j) => j.stage === 'failed').length,
    latestId,
    position: at + 1,
    prev: before ? { id: before.id, stage: before.stage, createdAt: before.createdAt } : null,
    newerId: latestId !== job.id ? latestId : null,
  };
}

// ---- render check -------------------------------------------------------------------------------------------------

export interface Finding {
  detector_id?: string;
  class?: string;
  available?: boolean;
  display_level_reached?: unknown;
  display_level_allowed?: unknown;
  frames?: unknown;
}

export interface RenderCheckRecord {
  report?: {
    verdict?: string;
    display?: { level?: unknown; fact_level?: unknown };
    findings?: Finding[];
    top_hypothesis?: string | null;
    verdict_scope?: { frames?: unknown };
    sampling?: { N?: unknown; n_checked?: unknown };
  } | null;
  can_resume?: boolean;
}

export type Template =
  | 'VLX-ASSET-MISSING'
  | 'VLX-PLUGIN-MISSING'
  | 'VLX-RENDERER-MISMATCH'
  | 'VLX-BLACK-FRAMES'
  | 'VLX-FRAMES-MISSING'
  | 'VLX-OUTPUT-CORRUPT'
  | 'VLX-WATERMARK'
  | 'VLX-FLICKER'
  | 'VLX-QC-REVIEW';

export const TEMPLATES: readonly Template[] = [
  'VLX-ASSET-MISSING',
  'VLX-PLUGIN-MISSING',
  'VLX-RENDERER-MISMATCH',
  'VLX-BLACK-FRAMES',
  'VLX-FRAMES-MISSING',
  'VLX-OUTPUT-CORRUPT',
  'VLX-WATERMARK',
  'VLX-FLICKER',
  'VLX-QC-REVIEW',
];

const HYPOTHESES: Record<string, Template> = {
  missing_texture: 'VLX-ASSET-MISSING',
  missing_shader: 'VLX-ASSET-MISSING',
  missing_plugin: 'VLX-PLUGIN-MISSING',
  wrong_renderer: 'VLX-RENDERER-MISMATCH',
  black_frame_node: 'VLX-BLACK-FRAMES',
  black_frame_scene: 'VLX-BLACK-FRAMES',
  no_output: 'VLX-FRAMES-MISSING',
  missing_frames: 'VLX-FRAMES-MISSING',
  save_disabled: 'VLX-FRAMES-MISSING',
  wrong_output_path: 'VLX-FRAMES-MISSING',
  truncated: 'VLX-OUTPUT-CORRUPT',
  zero_byte: 'VLX-OUTPUT-CORRUPT',
  nan_inf: 'VLX-OUTPUT-CORRUPT',
  storage_write_fail: 'VLX-OUTPUT-CORRUPT',
  watermark: 'VLX-WATERMARK',
  wrong_build_demo: 'VLX-WATERMARK',
  license_failure: 'VLX-WATERMARK',
  gi_flicker: 'VLX-FLICKER',
  denoiser_inconsistent: 'VLX-FLICKER',
  sampling_noise: 'VLX-FLICKER',
};

export function templateOf(hypothesis: unknown): Template {
  return (typeof hypothesis === 'string' && Object.hasOwn(HYPOTHESES, hypothesis) ? HYPOTHESES[hypothesis] : 'VLX-QC-REVIEW');
}

/** Detectors whose threshold is the report's fact level rather than its display level. */
const FACT_DETECTORS = new Set(['A01', 'A02', 'A03', 'D06']);
/** Detector → hypothesis, in the order the first shown FAIL finding decides the template. */
const DETECTOR_HYPOTHESES: ReadonlyArray<[string, string]> = [
  ['A02', 'zero_byte'],
  ['A03', 'truncated'],
  ['A01', 'missing_frames'],
  ['D06', 'missing_frames'],
];

const isInt = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v);

/** A finding's own level: the smaller of reached and allowed, when it is eligible at all. */
function findingLevel(f: Finding): number | null {
  if (f.available !== true || (f.class !== 'FAIL' && f.class !== 'WARN')) return null;
  if (!isInt(f.display_level_reached) || !isInt(f.display_level_allowed)) return null;
  return Math.min(f.display_level_reached, f.display_level_allowed);
}

function framesOf(findings: readonly Finding[]): number[] {
  const set = new Set<number>();
  for (const f of findings) if (Array.isArray(f.frames)) for (const n of f.frames) if (isInt(n)) set.add(n);
  return [...set].sort((a, b) => a - b);
}

export interface RenderCheck {
  verdict: 'FAIL' | 'PARTIAL' | 'CANNOT_MEASURE';
  body: 'cause' | 'cannot_measure';
  template: Template | null;
  findings: Finding[];
  frames: number[];
}

export function renderCheckOf(qc: RenderCheckRecord | null | undefined): RenderCheck | null {
  const report = qc?.report;
  if (!report) return null;
  const verdict = report.verdict;
  if (verdict !== 'FAIL' && verdict !== 'PARTIAL' && verdict !== 'CANNOT_MEASURE') return null;
  const display = report.display ?? {};
  const shown = (report.findings ?? []).filter((f) => {
    const own = findingLevel(f);
    if (own === null || own < 4) return false;
    const level = FACT_DETECTORS.has(f.detector_id ?? '') ? display.fact_level : display.level;
    return isInt(level) && level >= 4;
  });
  if (shown.length === 0) return null;
  const pair = DETECTOR_HYPOTHESES.find(([det]) => shown.some((f) => f.detector_id === det && f.class === 'FAIL'));
  const template = pair && verdict !== 'CANNOT_MEASURE' ? templateOf(pair[1]) : null;
  // Frames come from the FAIL findings of the detectors behind the chosen hypothesis (A01 and D06 share one).
  const pairDetectors = pair ? DETECTOR_HYPOTHESES.filter(([, h]) => h === pair[1]).map(([d]) => d) : [];
  const fromPair = shown.filter((f) => f.class === 'FAIL' && pairDetectors.includes(f.detector_id ?? ''));
  const frameSource = fromPair.length > 0 ? fromPair : shown;
  return {
    verdict,
    body: verdict === 'CANNOT_MEASURE' ? 'cannot_measure' : 'cause',
    template,
    findings: shown,
    frames: framesOf(frameSource),
  };
}

// ---- the legacy list's fixed English labels ------------------------------------------------------------------------

export type LegacyColour = 'muted' | 'light' | 'warning' | 'primary' | 'danger' | 'success';
export type LegacyBar = 'moving' | 'full' | 'none';

const LEGACY: Record<string, [string, LegacyColour, LegacyBar]> = {
  UserAcceptTest: ['User Accept Test', 'muted', 'moving'],
  SystemAcceptPreview: ['In Queue...', 'light', 'moving'],
  ReadyForRender: ['Ready For Render', 'light', 'moving'],
  GettingStarted: ['Getting Started', 'light', 'moving'],
  WaitingForRestart: ['Waiting For Restart', 'warning', 'none'],
  WaitingForStart: ['Waiting For Start', 'warning', 'moving'],
  UserPreviewStarted: ['User Preview Started', 'warning', 'none'],
  UserTestStarted: ['User Test Started', 'muted', 'moving'],
  UserAcceptStarted: ['In Analyzing', 'primary', 'moving'],
  InAnalyzed: ['In Analyzing', 'primary', 'moving'],
  JobStarted: ['In Rendering...', 'primary', 'moving'],
  InRendering: ['In Rendering...', 'primary', 'moving'],
  WaitingForPause: ['Waiting For Pause', 'warning', 'none'],
  JobPaused: ['Paused', 'warning', 'none'],
  WaitingForDelete: ['Deleting', 'danger', 'none'],
  JobCompleted: ['Job Completed', 'success', 'full'],
  Completed: ['Job Completed', 'success', 'full'],
  JobRenderFinished: ['Completed', 'success', 'full'],
  UserDeleted: ['Deleted', 'muted', 'none'],
  JobFailed: ['Error', 'danger', 'none'],
  JobCompletedNoOutput: ['Completed \u2014 no output', 'warning', 'none'],
  JobRestarting: ['Job Restarting', 'primary', 'moving'],
  'Downloading output...': ['Downloading output...', 'primary', 'moving'],
};

export interface LegacyStatus {
  label: string;
  colour: LegacyColour;
  /** A percentage to draw, 'moving' for an indeterminate bar, or null for no bar. */
  bar: number | 'moving' | null;
}

export function legacyStatusOf(status: string | null | undefined, reported?: unknown): LegacyStatus {
  const word = typeof status === 'string' ? status : '';
  const known = Object.hasOwn(LEGACY, word) ? LEGACY[word] : null;
  const label = known ? known[0] : word || '\u2014';
  const colour = known ? known[1] : 'light';
  let bar: number | 'moving' | null;
  if (word === 'JobFailed' || word === 'UserDeleted' || word === 'JobCompletedNoOutput') bar = null;
  else if (TERMINAL_WORDS.has(word)) bar = 100;
  else if (finite(reported)) bar = Math.min(100, Math.max(0, reported));
  else bar = (known ? known[2] : 'moving') === 'moving' ? 'moving' : null;
  return { label, colour, bar };
}

export const LEGACY_PRIORITY: Record<number, string> = { 30: 'Gold', 20: 'Silver', 10: 'Bronze' };

/** The legacy credit cell: fixed English. */
export function legacyCreditText(credit: Credit | null, locale = 'en-US'): string {
  if (!credit) return '\u2014';
  const subs: Record<CreditSub, string> = {
    not_charged: 'Not charged',
    no_figure: 'No figure yet',
    not_charged_yet: 'Not charged yet',
    so_far: 'so far',
  };
  switch (credit.kind) {
    case 'number': {
      const figure = formatCredits(credit, locale) ?? '';
      return credit.sub ? `${figure} ${subs[credit.sub]}` : figure;
    }
    case 'free':
      return credit.sub ? subs[credit.sub] : '\u2014';
    case 'pending':
      return '\u2014 \u00b7 No figure yet';
    default:
      return '\u2014';
  }
}

/**
 * The legacy list's render-check block: shown for FAIL or PARTIAL when the report's display level is at least 4,
 * or when its fact level is, the verdict is FAIL and a fact detector has a shown FAIL finding.
 */
export interface LegacyRenderCheck {
  verdictLabel: string;
  template: Template;
  frames: string;
  sampling: string | null;
}

export function legacyRenderCheckOf(qc: RenderCheckRecord | null | undefined): LegacyRenderCheck | null {
  const report = qc?.report;
  if (!report || (report.verdict !== 'FAIL' && report.verdict !== 'PARTIAL')) return null;
  const display = isInt(report.display?.level) ? report.display.level : null;
  const fact = isInt(report.display?.fact_level) ? report.display.fact_level : null;
  const shown = (report.findings ?? []).filter((f) => {
    const own = findingLevel(f);
    if (own === null || own < 4) return false;
    const against = FACT_DETECTORS.has(f.detector_id ?? '') ? fact : display;
    return against !== null && against >= 4;
  });
  const factFail = shown.some((f) => f.class === 'FAIL' && FACT_DETECTORS.has(f.detector_id ?? ''));
  const byDisplay = display !== null && display >= 4;
  if (!byDisplay && !(fact !== null && fact >= 4 && report.verdict === 'FAIL' && factFail)) return null;
  let template: Template;
  if (byDisplay) template = templateOf(report.top_hypothesis);
  else {
    const pair = DETECTOR_HYPOTHESES.find(([det]) => shown.some((f) => f.detector_id === det && f.class === 'FAIL'));
    template = templateOf(pair?.[1]);
  }
  const frames = framesOf(shown);
  const listed = frames.slice(0, 8).join(', ');
  const more = frames.length > 8 ? ` +${frames.length - 8} more` : '';
  const N = report.sampling?.N;
  const checked = report.sampling?.n_checked;
  return {
    verdictLabel: report.verdict === 'FAIL' ? 'Problem found' : 'Problem found in part of this job',
    template,
    frames: frames.length ? `Affected frames: ${listed}${more}` : '',
    sampling: byDisplay && typeof N === 'number' && N > 0 ? `We opened ${checked ?? 0} of the ${N} frames in this job.` : null,
  };
}
