// The plug-in submission panel's pure rules: findings, priority tiers, the confirmation form and its payload.

export type Severity = 'Error' | 'Warning' | 'Info';

export interface Finding {
  severity: Severity;
  title: string;
  detail?: string;
  fixAction?: string;
}

export type Dcc = 'maya' | 'max';

function text(v: unknown): string {
  return typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '';
}

function record(v: unknown): Record<string, unknown> | undefined {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : undefined;
}

export function severityOf(raw: unknown): Severity {
  if (raw === 'FATAL') return 'Error';
  if (raw === 'INFO') return 'Info';
  return 'Warning';
}

export function readFindings(raw: unknown): Finding[] {
  if (!Array.isArray(raw)) return [];
  return raw.flatMap((item) => {
    const f = record(item);
    if (!f) return [];
    const detail = text(f.detail);
    const fixAction = text(f.fix_action);
    return [{ severity: severityOf(f.severity), title: text(f.title), ...(detail ? { detail } : {}), ...(fixAction ? { fixAction } : {}) }];
  });
}

// Error first, then Warning, then Info; empty groups are left out.
export function groupFindings(findings: Finding[]): { severity: Severity; items: Finding[] }[] {
  const order: Severity[] = ['Error', 'Warning', 'Info'];
  return order
    .map((severity) => ({ severity, items: findings.filter((f) => f.severity === severity) }))
    .filter((g) => g.items.length > 0);
}

export function canSubmit(findings: Finding[]): boolean {
  return !findings.some((f) => f.severity === 'Error');
}

export function dccOf(sceneName: string): Dcc {
  return sceneName.toLowerCase().endsWith('.max') ? 'max' : 'maya';
}

export interface Scene {
  sceneName: string;
  resolution?: string;
  startFrame?: number;
  endFrame?: number;
  incrementStep?: number;
  renderLayers: string[] | undefined;
  renderCameras: string[] | undefined;
  renderDevice?: string;
  gpu: boolean;
}

function num(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}

function names(v: unknown): string[] | undefined {
  return Array.isArray(v) ? v.filter((n): n is string => typeof n === 'string') : undefined;
}

export function readScene(raw: unknown): Scene | undefined {
  const s = record(raw);
  if (!s) return undefined;
  const resolution = text(s.resolution);
  const renderDevice = text(s.render_device);
  return {
    sceneName: text(s.scene_name),
    ...(resolution ? { resolution } : {}),
    startFrame: num(s.startFrame),
    endFrame: num(s.endFrame),
    incrementStep: num(s.incrementStep),
    renderLayers: names(s.render_layers),
    renderCameras: names(s.render_cameras),
    ...(renderDevice ? { renderDevice } : {}),
    gpu: text(s.job_gcpu).trim().toUpperCase() === 'GPU',
  };
}

export type TierKey = 'low' | 'normal' | 'high';

const TIERS: { key: TierKey; value: number; name: string; fallback: string; shared: string }[] = [
  { key: 'low', value: 10, name: 'Bronze', fallback: 'Low', shared: 'Bronze - 0.004 Render Credit / GHz-hr ~ 60 Render Nodes' },
  { key: 'normal', value: 20, name: 'Silver', fallback: 'Normal', shared: 'Silver - 0.008 Render Credit / GHz-hr ~ 100 Render Nodes' },
  { key: 'high', value: 30, name: 'Gold', fallback: 'High', shared: 'Gold - 0.016 Render Credit / GHz-hr ~ 200+ Render Nodes' },
];

export interface Tier {
  key: TierKey;
  value: number;
  label: string;
}

// The CPU label is the shared priority text up to its first "~" (either width).
export function cpuLabel(shared: string | undefined, fallback: string): string {
  const cut = (shared ?? '').split(/[~～]/)[0].trim();
  return cut || fallback;
}

export function gpuLabel(name: string, entry: unknown): string {
  const e = record(entry);
  if (!e) return name;
  const queue = text(e.queue).trim();
  return `${name} — $${text(e.rate)}/${text(e.unit)}${queue ? ` · ${queue}` : ''}`;
}

export function tiers(capabilities: unknown, gpu: boolean): Tier[] {
  const caps = record(capabilities);
  const values = record(caps?.render_priority_enum);
  const gpuDisplay = record(caps?.render_priority_display_gpu);
  return TIERS.map((t) => {
    const v = values?.[t.key];
    return {
      key: t.key,
      value: typeof v === 'number' && Number.isInteger(v) ? v : t.value,
      label: gpu ? gpuLabel(t.name, gpuDisplay?.[t.key]) : cpuLabel(t.shared, t.fallback),
    };
  });
}

export function blockedRenderers(capabilities: unknown): string[] {
  return names(record(capabilities)?.distributed_blocked_renderers) ?? [];
}

export interface Form {
  start: string;
  end: string;
  step: string;
  list: string[];
  selected: string[];
  distributed: boolean;
  tier: TierKey;
}

export function initialForm(scene: Scene): Form {
  const dcc = dccOf(scene.sceneName);
  const list =
    dcc === 'max'
      ? (scene.renderCameras ?? [])
      : scene.renderLayers && scene.renderLayers.length > 0
        ? scene.renderLayers
        : ['masterLayer'];
  return {
    // A missing frame stays empty, so the form asks for it.
    start: scene.startFrame === undefined ? '' : String(scene.startFrame),
    end: scene.endFrame === undefined ? '' : String(scene.endFrame),
    step: String(scene.incrementStep || 1),
    list,
    selected: dcc === 'max' ? [...list] : list.slice(0, 1),
    distributed: false,
    tier: 'low',
  };
}

function frame(v: string): number | undefined {
  const t = v.trim();
  if (!/^-?\d+(\.\d+)?$/.test(t)) return undefined;
  return Number(t);
}

// The renderer argument stays empty: the panel has no way to learn the scene's active renderer, so no renderer is
// ever blocked here.
export function distributedOffered(dcc: Dcc, form: Form, blocked: string[], renderer = ''): boolean {
  if (dcc !== 'max') return false;
  const start = frame(form.start);
  const end = frame(form.end);
  if (start === undefined || end === undefined || start !== end) return false;
  const r = renderer.trim().toLowerCase();
  return !r || !blocked.some((b) => b.toLowerCase() === r);
}

export function validate(dcc: Dcc, form: Form): string | undefined {
  const start = frame(form.start);
  const end = frame(form.end);
  const step = frame(form.step);
  if (start === undefined || end === undefined || step === undefined) return 'Frames must be numbers.';
  if (start > end) return 'Start Frame must be ≤ End Frame.';
  if (step < 1) return 'Frame Step must be ≥ 1.';
  if (form.selected.length === 0) return dcc === 'max' ? 'Select at least one camera.' : 'Select at least one render layer.';
  return undefined;
}

export function confirmPayload(dcc: Dcc, form: Form, tierList: Tier[], blocked: string[]): Record<string, unknown> {
  const selected = form.list.filter((n) => form.selected.includes(n));
  return {
    start_frame: Number(form.start.trim()),
    end_frame: Number(form.end.trim()),
    frame_step: Number(form.step.trim()),
    ...(dcc === 'max' ? { selected_cameras: selected } : { render_layers: selected }),
    distributed_confirmed: form.distributed && distributedOffered(dcc, form, blocked),
    render_priority: (tierList.find((t) => t.key === form.tier) ?? tierList[0]).value,
  };
}
