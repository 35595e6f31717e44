// The legacy plug-in submission panel (/plugin-submit/:submissionId): the plug-in's findings about the scene, a new
// analysis on request, and the confirmation the plug-in collects. Fixed English; everything from the plug-in or the
// back end is drawn as text. The panel does not wait for an answer: progress reaches the jobs screen via the store.
import { useEffect, useRef, useState } from 'preact/hooks';

import { invoke } from '../ipc';
import {
  blockedRenderers,
  canSubmit,
  confirmPayload,
  dccOf,
  distributedOffered,
  groupFindings,
  initialForm,
  readFindings,
  readScene,
  tiers,
  validate,
  type Finding,
  type Form,
  type Scene,
} from './plugin-submit';

type Loaded = { findings: Finding[]; scene: Scene; capabilities: unknown };
type State = { kind: 'loading' } | { kind: 'error' } | ({ kind: 'ready' } & Loaded);

// A failed request is not shown: the panel stays as it is.
function send(submissionId: string, action: 'revalidate' | 'apply_confirm', payload: Record<string, unknown>) {
  void invoke('plugin_submit_action', { submissionId, action, payload }).catch(() => {});
}

function FindingItem({ finding }: { finding: Finding }) {
  const [open, setOpen] = useState(false);
  return (
    <li class={`legacy-finding legacy-finding--${finding.severity.toLowerCase()}`}>
      <span class="legacy-finding__title">{finding.title}</span>
      {finding.detail ? (
        <button type="button" class="legacy-link" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? '(less)' : '(more...)'}
        </button>
      ) : null}
      {finding.fixAction ? (
        <button type="button" class="legacy-button" disabled title="Auto-fix — coming soon">
          Fix
        </button>
      ) : null}
      {open && finding.detail ? <p class="legacy-finding__detail">{finding.detail}</p> : null}
    </li>
  );
}

function Confirm({ data, submissionId, onClose }: { data: Loaded; submissionId: string; onClose: () => void }) {
  const dcc = dccOf(data.scene.sceneName);
  const [form, setForm] = useState<Form>(() => initialForm(data.scene));
  const tierList = tiers(data.capabilities, data.scene.gpu);
  const blocked = blockedRenderers(data.capabilities);
  // No active renderer is known here, so the check runs against none.
  const offered = distributedOffered(dcc, form, blocked);
  const message = validate(dcc, form);
  const what = dcc === 'max' ? 'camera' : 'layer';
  const set = (change: Partial<Form>) => setForm({ ...form, ...change });
  // The button that opened the view is gone: focus goes to the view's title, so the next Tab reaches its fields.
  const title = useRef<HTMLHeadingElement>(null);
  useEffect(() => title.current?.focus(), []);
  const toggle = (name: string, on: boolean) =>
    set({ selected: on ? [...form.selected.filter((n) => n !== name), name] : form.selected.filter((n) => n !== name) });
  const note = data.scene.gpu
    ? (() => {
        const caps = data.capabilities as { gpu_billing_note?: unknown } | null;
        return typeof caps?.gpu_billing_note === 'string' ? caps.gpu_billing_note : '';
      })()
    : 'Higher tiers are picked up first';

  return (
    <section class="legacy-panel__confirm" aria-labelledby="legacy-confirm-title">
      <h2 id="legacy-confirm-title" ref={title} tabIndex={-1}>
        Please review your render job before submit to Velmora
      </h2>
      <p>Scene Name: {data.scene.sceneName}</p>
      {dcc === 'maya' ? <p>Render Device: {data.scene.renderDevice ?? 'GPU'}</p> : null}
      {data.scene.resolution ? <p>Resolution: {data.scene.resolution}</p> : null}
      <div class="legacy-panel__frames">
        <label class="legacy-field">
          <span>Start Frame*</span>
          <input inputMode="numeric" value={form.start} onInput={(e) => set({ start: e.currentTarget.value })} />
        </label>
        <label class="legacy-field">
          <span>End Frame*</span>
          <input inputMode="numeric" value={form.end} onInput={(e) => set({ end: e.currentTarget.value })} />
        </label>
        <label class="legacy-field">
          <span>Frame Step*</span>
          <input inputMode="numeric" value={form.step} onInput={(e) => set({ step: e.currentTarget.value })} />
        </label>
      </div>
      <fieldset class="legacy-panel__list">
        <legend>
          {dcc === 'max' ? 'Render Camera(s):' : 'Render Layer(s):'}
          {` — each selected ${what} will render in the separate render job`}
        </legend>
        {form.list.length === 0 ? <p>{dcc === 'max' ? 'No cameras found.' : 'No layers found.'}</p> : null}
        {form.list.map((name) => (
          <label class="legacy-check" key={name}>
            <input type="checkbox" checked={form.selected.includes(name)} onChange={(e) => toggle(name, e.currentTarget.checked)} />
            <span>{name}</span>
          </label>
        ))}
      </fieldset>
      {dcc === 'max' ? (
        <label class="legacy-check" title={offered ? undefined : 'Available only for a single still on a supported renderer'}>
          <input
            type="checkbox"
            checked={form.distributed && offered}
            disabled={!offered}
            onChange={(e) => set({ distributed: e.currentTarget.checked })}
          />
          <span>Distributed Render - multiple machines render one frame (recommended for single still)</span>
        </label>
      ) : null}
      <label class="legacy-field">
        <span>Render Priority*</span>
        <select value={form.tier} onChange={(e) => set({ tier: e.currentTarget.value as Form['tier'] })}>
          {tierList.map((t) => (
            <option key={t.key} value={t.key}>
              {t.label}
            </option>
          ))}
        </select>
      </label>
      {note ? <p class="legacy-panel__note">{note}</p> : null}
      {message ? (
        <p class="legacy-panel__message" role="alert">
          {message}
        </p>
      ) : null}
      <div class="legacy-panel__buttons">
        <button type="button" class="legacy-button" onClick={onClose}>
          Close
        </button>
        <button
          type="button"
          class="legacy-button legacy-button--primary"
          disabled={message !== undefined}
          onClick={() => send(submissionId, 'apply_confirm', confirmPayload(dcc, form, tierList, blocked))}
        >
          Submit Render Job
        </button>
      </div>
    </section>
  );
}

export function LegacyPluginSubmit({ params }: { params: Record<string, string> }) {
  // The router has decoded the id once already; it goes to the panel commands as it is.
  const submissionId = params.submissionId ?? '';
  const [state, setState] = useState<State>({ kind: 'loading' });
  const [confirming, setConfirming] = useState(false);
  const [attempt, setAttempt] = useState(0);
  // Closing the confirmation view puts focus back on the button that opened it.
  const submitButton = useRef<HTMLButtonElement>(null);
  const closed = useRef(false);
  useEffect(() => {
    if (confirming || !closed.current) return;
    closed.current = false;
    submitButton.current?.focus();
  }, [confirming]);

  useEffect(() => {
    let live = true;
    setState({ kind: 'loading' });
    setConfirming(false);
    invoke<{ findings?: unknown; scene_info?: unknown; capabilities?: unknown } | null>('plugin_submit_load', { submissionId }).then(
      (answer) => {
        if (!live) return;
        const scene = readScene(answer?.scene_info);
        const caps = answer?.capabilities;
        if (!scene) return setState({ kind: 'error' });
        setState({
          kind: 'ready',
          scene,
          findings: readFindings(answer?.findings),
          capabilities: caps && typeof caps === 'object' && !Array.isArray(caps) ? caps : null,
        });
      },
      () => live && setState({ kind: 'error' }),
    );
    return () => {
      live = false;
    };
  }, [submissionId, attempt]);

  if (state.kind === 'loading')
    return (
      <section class="legacy-panel" aria-busy="true">
        <p role="status">Loading submission…</p>
        <div class="legacy-panel__placeholder" />
        <div class="legacy-panel__placeholder" />
      </section>
    );
  if (state.kind === 'error')
    return (
      <section class="legacy-panel">
        <p role="alert">Couldn't load this submission.</p>
        <button type="button" class="legacy-button" onClick={() => setAttempt(attempt + 1)}>
          Retry
        </button>
      </section>
    );

  const dcc = dccOf(state.scene.sceneName);
  const allowed = canSubmit(state.findings);
  // The header has places for the user's name, credit balance and panel version; this route fills none of them.
  return (
    <section class="legacy-panel">
      <h1>{dcc === 'max' ? 'Welcome to Velmora 3ds Max Plugin' : 'Welcome to Velmora Maya Plugin'}</h1>
      <p class="legacy-panel__hello">
        {'Hello, '}
        {'Artist'}
      </p>
      <p class="legacy-panel__credits">
        {'Render Credits: '}
        {'—'}
      </p>
      {confirming ? (
        <Confirm
          data={state}
          submissionId={submissionId}
          onClose={() => {
            closed.current = true;
            setConfirming(false);
          }}
        />
      ) : (
        <>
          <section class="legacy-panel__box" aria-labelledby="legacy-messages-title">
            <h2 id="legacy-messages-title">Velmora Messages</h2>
            {groupFindings(state.findings).map((group) => (
              <div class="legacy-panel__group" key={group.severity}>
                <h3>{group.severity}</h3>
                <ul>
                  {group.items.map((f, i) => (
                    <FindingItem finding={f} key={i} />
                  ))}
                </ul>
              </div>
            ))}
            {allowed ? (
              <div class="legacy-panel__job">
                <p>------ Render Job to Submit ------</p>
                <p>SceneName: {state.scene.sceneName}</p>
                {state.scene.resolution ? <p>Resolution: {state.scene.resolution}</p> : null}
                <p>
                  Frames: {state.scene.startFrame ?? ''} - {state.scene.endFrame ?? ''}
                </p>
              </div>
            ) : null}
          </section>
          <div class="legacy-panel__buttons">
            <button type="button" class="legacy-button" onClick={() => send(submissionId, 'revalidate', {})}>
              Re-Validate
            </button>
            <button
              ref={submitButton}
              type="button"
              class="legacy-button legacy-button--primary"
              disabled={!allowed}
              title={allowed ? undefined : 'Resolve the errors first'}
              onClick={() => setConfirming(true)}
            >
              Submit to Velmora
            </button>
          </div>
        </>
      )}
    </section>
  );
}
