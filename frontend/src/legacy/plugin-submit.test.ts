import { describe, expect, it } from 'vitest';

import {
  canSubmit,
  confirmPayload,
  cpuLabel,
  dccOf,
  distributedOffered,
  groupFindings,
  initialForm,
  readFindings,
  readScene,
  tiers,
  validate,
  type Form,
} from './plugin-submit';

describe('findings', () => {
  const findings = readFindings([
    { severity: 'INFO', title: 'i' },
    { severity: 'WARN', title: 'w' },
    { severity: 'FATAL', title: 'e', detail: 'd', fix_action: 'fix_it' },
    { title: 'no severity' },
    'not an object',
  ]);
  it('groups Error, Warning, Info and reads anything else as Warning', () => {
    expect(groupFindings(findings).map((g) => [g.severity, g.items.map((f) => f.title)])).toEqual([
      ['Error', ['e']],
      ['Warning', ['w', 'no severity']],
      ['Info', ['i']],
    ]);
    expect(findings[2]).toEqual({ severity: 'Error', title: 'e', detail: 'd', fixAction: 'fix_it' });
  });
  it.each([
    [[{ severity: 'FATAL', title: 'x' }, { severity: 'INFO', title: 'y' }], false],
    [[{ severity: 'WARNING', title: 'x' }, { severity: 'INFO', title: 'y' }], true],
    [null, true],
  ])('%j may submit: %s', (raw, want) => expect(canSubmit(readFindings(raw))).toBe(want));
  it('leaves empty groups out', () => expect(groupFindings(readFindings([{ severity: 'INFO', title: 'i' }])).map((g) => g.severity)).toEqual(['Info']));
});

describe('scene and application', () => {
  it.each([
    ['shot.max', 'max'],
    ['SHOT.MAX', 'max'],
    ['shot.mb', 'maya'],
    ['max', 'maya'],
  ])('%s is %s', (name, dcc) => expect(dccOf(name)).toBe(dcc));
  it('reads no scene from a non-object', () => expect(readScene(null)).toBeUndefined());
});

describe('priority tiers', () => {
  it.each([
    ['Bronze - 0.004 Render Credit / GHz-hr ~ 60 Render Nodes', 'Low', 'Bronze - 0.004 Render Credit / GHz-hr'],
    ['Gold - 0.016 Render Credit / GHz-hr ～ 200+ Render Nodes', 'High', 'Gold - 0.016 Render Credit / GHz-hr'],
    ['  ~ nothing before', 'Normal', 'Normal'],
    [undefined, 'Low', 'Low'],
  ])('%j', (shared, fallback, want) => expect(cpuLabel(shared, fallback)).toBe(want));

  it('takes integer values from the capabilities and keeps the defaults otherwise', () => {
    const caps = { render_priority_enum: { low: 5, normal: 'x', high: 31.5 } };
    expect(tiers(caps, false).map((t) => [t.key, t.value, t.label])).toEqual([
      ['low', 5, 'Bronze - 0.004 Render Credit / GHz-hr'],
      ['normal', 20, 'Silver - 0.008 Render Credit / GHz-hr'],
      ['high', 30, 'Gold - 0.016 Render Credit / GHz-hr'],
    ]);
    expect(tiers(null, false).map((t) => t.value)).toEqual([10, 20, 30]);
  });

  it('labels GPU tiers from their display entry, with the queue only when not blank', () => {
    const caps = {
      render_priority_display_gpu: { low: { rate: 0.003, unit: 'OB-hr', queue: ' ' }, normal: { rate: 0.005, unit: 'OB-hr', queue: 'fast' } },
    };
    expect(tiers(caps, true).map((t) => t.label)).toEqual(['Bronze — $0.003/OB-hr', 'Silver — $0.005/OB-hr · fast', 'Gold']);
  });

  it.each([
    [' gpu ', true],
    ['CPU', false],
    [undefined, false],
  ])('job_gcpu %j is GPU: %s', (raw, gpu) => expect(readScene({ scene_name: 's.mb', job_gcpu: raw })?.gpu).toBe(gpu));
});

describe('confirmation form', () => {
  const maya = readScene({ scene_name: 'a.mb', startFrame: 1, endFrame: 24, incrementStep: 0 })!;
  const max = readScene({ scene_name: 'a.max', startFrame: 10, endFrame: 10, render_cameras: ['cam1', 'cam2'] })!;

  it('starts from the scene: masterLayer for Maya without layers, every camera for 3ds Max, step 1 for 0', () => {
    expect(initialForm(maya)).toEqual({ start: '1', end: '24', step: '1', list: ['masterLayer'], selected: ['masterLayer'], distributed: false, tier: 'low' });
    expect(initialForm(readScene({ scene_name: 'a.mb', render_layers: ['L1', 'L2'] })!).selected).toEqual(['L1']);
    expect(initialForm(max).selected).toEqual(['cam1', 'cam2']);
    const bare = initialForm(readScene({ scene_name: 'a.max' })!);
    expect([bare.list, bare.start, bare.end, bare.step]).toEqual([[], '', '', '1']);
    expect(validate('max', bare)).toBe('Frames must be numbers.');
  });

  const base = initialForm(maya);
  it.each<[Partial<Form>, 'maya' | 'max', string | undefined]>([
    [{}, 'maya', undefined],
    [{ start: 'a' }, 'maya', 'Frames must be numbers.'],
    [{ end: '' }, 'maya', 'Frames must be numbers.'],
    [{ start: 'x', end: '0' }, 'maya', 'Frames must be numbers.'],
    [{ start: '30', step: '0' }, 'maya', 'Start Frame must be ≤ End Frame.'],
    [{ step: '0' }, 'maya', 'Frame Step must be ≥ 1.'],
    [{ selected: [] }, 'maya', 'Select at least one render layer.'],
    [{ selected: [] }, 'max', 'Select at least one camera.'],
  ])('%j (%s) → %s', (change, dcc, want) => expect(validate(dcc, { ...base, ...change })).toBe(want));

  it('offers distributed rendering for a single 3ds Max frame only', () => {
    const f = initialForm(max);
    expect(distributedOffered('max', f, ['Redshift'])).toBe(true);
    expect(distributedOffered('max', { ...f, end: '11' }, [])).toBe(false);
    expect(distributedOffered('maya', { ...f }, [])).toBe(false);
    // A blocked renderer, compared without case, withdraws the offer.
    expect(distributedOffered('max', f, ['Redshift'], 'redshift')).toBe(false);
  });

  it('carries distributed_confirmed only while offered, and the chosen tier value', () => {
    const list = tiers({ render_priority_enum: { low: 10, normal: 20, high: 33 } }, false);
    const ticked = { ...initialForm(max), distributed: true, tier: 'high' as const };
    expect(confirmPayload('max', ticked, list, [])).toEqual({
      start_frame: 10,
      end_frame: 10,
      frame_step: 1,
      selected_cameras: ['cam1', 'cam2'],
      distributed_confirmed: true,
      render_priority: 33,
    });
    expect(confirmPayload('max', { ...ticked, end: '11' }, list, []).distributed_confirmed).toBe(false);
    expect(confirmPayload('maya', base, list, [])).toEqual({
      start_frame: 1,
      end_frame: 24,
      frame_step: 1,
      render_layers: ['masterLayer'],
      distributed_confirmed: false,
      render_priority: 10,
    });
  });
});
