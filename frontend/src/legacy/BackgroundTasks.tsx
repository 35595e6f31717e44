// The legacy layout's view of the upload task list: the "BACKGROUND TASKS" panel at the window's foot, the
// missing-files question of a partial run and the scene-asset warning. Names and keys are shown as text only.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { ChevronDown, ChevronUp, X } from 'lucide-preact';

import { invoke } from '../ipc';
import { useStore } from '../shell/store';
import { uploadTasks, type UploadTask } from '../shell/uploads';
import { ACTIVE_PHASES, legacyRate, legacySize, legacyStatus } from '../uploads/rules';
import './uploads.css';

const FOCUSABLE = 'button:not(:disabled), a[href], input:not(:disabled), [tabindex]:not([tabindex="-1"])';
const MAX_LISTED = 20;
const MAX_SCENES = 8;

const baseName = (p: string) => p.split(/[\\/]/).filter((s) => s !== '').pop() ?? p;
const withoutFirstSegment = (key: string) => {
  const at = key.indexOf('/');
  return at >= 0 ? key.slice(at + 1) : key;
};
const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

// A modal dialog: the page behind is inert, focus starts inside and Tab cycles there, Escape and a click on the
// backdrop close, and focus returns to what had it before.
function Modal({ label, onClose, children }: { label: string; onClose: () => void; children: ComponentChildren }) {
  const ref = useRef<HTMLDialogElement>(null);
  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const opener = document.activeElement as HTMLElement | null;
    dialog.showModal();
    dialog.querySelector<HTMLElement>('.legacy-button--primary, ' + FOCUSABLE)?.focus();
    return () => {
      if (dialog.open) dialog.close();
      if (opener?.isConnected) opener.focus();
    };
  }, []);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== 'Tab' || !ref.current) return;
    const list = [...ref.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (list.length === 0) return;
    const at = list.indexOf(document.activeElement as HTMLElement);
    if (e.shiftKey ? at <= 0 : at === list.length - 1) {
      e.preventDefault();
      list[e.shiftKey ? list.length - 1 : 0].focus();
    }
  };
  return (
    <dialog
      ref={ref}
      class="legacy-upload-dialog"
      aria-label={label}
      onKeyDown={onKeyDown}
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
      onClick={(e) => {
        if (e.target === ref.current) onClose();
      }}
    >
      <div class="legacy-upload-dialog__body">
        <button type="button" class="legacy-icon-button legacy-upload-dialog__close" aria-label="Close" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
        {children}
      </div>
    </dialog>
  );
}

export function MissingFilesDialog({ task }: { task: UploadTask }) {
  const ask = task.askMissing;
  if (!ask) return null;
  const n = ask.renderRelevant.length;
  const critical = new Set(ask.critical);
  const ordered = [...ask.critical, ...ask.renderRelevant.filter((k) => !critical.has(k))];
  const shown = ordered.slice(0, MAX_LISTED);
  const more = ordered.length - shown.length;
  const stop = () => uploadTasks.clearAskMissing(task.id);
  const busy = task.submitBusy || task.phase === 'preparing';
  const title = `${n} ${plural(n, 'file', 'files')} didn't upload`;
  return (
    <Modal label={title} onClose={stop}>
      <h2>{title}</h2>
      <p>These files were not uploaded successfully. The farm needs them to render your project.</p>
      {ask.critical.length > 0 && <p>For the farm to verify all assets, submit from the Max/Maya/C4D plugin.</p>}
      <ul class="legacy-upload-dialog__list">
        {shown.map((key) => (
          <li key={key}>
            <span class="legacy-upload-dialog__path">{withoutFirstSegment(key)}</span>
            {critical.has(key) && <span class="legacy-upload-dialog__tag">critical</span>}
          </li>
        ))}
        {more > 0 && <li class="legacy-upload-dialog__more">{`+${more} ${plural(more, 'more file', 'more files')}`}</li>}
      </ul>
      <div class="legacy-upload-dialog__actions">
        <button type="button" class="legacy-button" onClick={stop}>
          STOP
        </button>
        <button type="button" class="legacy-button" disabled={task.submitBusy} onClick={() => void uploadTasks.acceptPartial(task.id)}>
          SUBMIT ANYWAY
        </button>
        <button
          type="button"
          class="legacy-button legacy-button--primary"
          disabled={busy || !task.entries}
          onClick={() => {
            uploadTasks.clearAskMissing(task.id);
            void uploadTasks.retryFailed(task.id);
          }}
        >
          {busy ? 'Retrying…' : 'RETRY FAILED'}
        </button>
      </div>
    </Modal>
  );
}

export function SceneAssetDialog({ task }: { task: UploadTask }) {
  const warning = task.scanWarning;
  if (!warning) return null;
  const refs = warning.outRefs;
  const scenes = warning.binaryScenes;
  const cancel = () => uploadTasks.cancelScanWarning(task.id);
  const title = refs.length > 0 ? 'Some assets are outside your upload folder' : 'Scene needs the plugin to verify assets';
  const moreRefs = refs.length - Math.min(refs.length, MAX_LISTED);
  const moreScenes = scenes.length - Math.min(scenes.length, MAX_SCENES);
  return (
    <Modal label={title} onClose={cancel}>
      <h2>{title}</h2>
      {refs.length > 0 && (
        <>
          <p>
            {`${refs.length}${refs.length === 1 ? ' referenced asset' : ' referenced assets'} point outside the folder you picked, so ${refs.length === 1 ? 'it' : 'they'} won't be uploaded — your render may show missing textures (magenta). Move them into the folder, or upload anyway if that's expected.`}
          </p>
          <ul class="legacy-upload-dialog__list">
            {refs.slice(0, MAX_LISTED).map((r, i) => (
              <li key={i}>
                <span class="legacy-upload-dialog__path">{r.ref}</span>
                <span class="legacy-upload-dialog__tag">{baseName(r.scene)}</span>
              </li>
            ))}
            {moreRefs > 0 && <li class="legacy-upload-dialog__more">{`+${moreRefs}${moreRefs === 1 ? ' more reference' : ' more references'}`}</li>}
          </ul>
        </>
      )}
      {scenes.length > 0 && (
        <>
          <p>Binary scenes (.max/.c4d/.mb/.ma/.blend/.hip) can't be checked here — submit from the Max/Maya/C4D plugin for full asset verification.</p>
          <ul class="legacy-upload-dialog__list">
            {scenes.slice(0, MAX_SCENES).map((s, i) => (
              <li key={i}>
                <span class="legacy-upload-dialog__path">{baseName(s)}</span>
              </li>
            ))}
            {moreScenes > 0 && <li class="legacy-upload-dialog__more">{`+${moreScenes}${moreScenes === 1 ? ' more scene' : ' more scenes'}`}</li>}
          </ul>
        </>
      )}
      <div class="legacy-upload-dialog__actions">
        <button type="button" class="legacy-button" onClick={cancel}>
          CANCEL
        </button>
        <button type="button" class="legacy-button legacy-button--primary" onClick={() => void uploadTasks.proceedUpload(task.id)}>
          UPLOAD ANYWAY
        </button>
      </div>
    </Modal>
  );
}

function TaskRow({ task }: { task: UploadTask }) {
  const active = ACTIVE_PHASES.has(task.phase);
  const ended = !active && task.phase !== 'stalled';
  const bar =
    task.phase === 'scanning' || task.phase === 'preparing'
      ? 'indeterminate'
      : task.phase === 'uploading'
        ? 'striped'
        : task.phase === 'complete' || task.phase === 'syncDeferred'
          ? 'full'
          : task.phase === 'stalled'
            ? 'stalled'
            : null;
  const width = task.phase === 'complete' || task.phase === 'syncDeferred' ? 100 : task.pct;
  return (
    <li class={`legacy-task legacy-task--${task.phase}`}>
      <div class="legacy-task__head">
        <span class="legacy-task__label">{task.label}</span>
        {task.phase === 'uploading' && (
          <span class="legacy-task__figures">{`${task.pct}% · ${legacySize(task.bytesDone)} / ${legacySize(task.bytesTotal)} · ${legacyRate(task.bytesPerSec)}`}</span>
        )}
      </div>
      {bar && (
        <div
          class={`legacy-task__bar legacy-task__bar--${bar}`}
          role="progressbar"
          aria-label={task.label}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={bar === 'indeterminate' ? undefined : width}
        >
          <span style={bar === 'indeterminate' ? undefined : { width: `${width}%` }} />
        </div>
      )}
      <p class="legacy-task__status" role={task.phase === 'error' ? 'alert' : undefined}>
        {legacyStatus(task)}
      </p>
      <div class="legacy-task__actions">
        {(active || task.phase === 'stalled') && (
          <button type="button" class="legacy-link" onClick={() => uploadTasks.cancel(task.id)}>
            CANCEL
          </button>
        )}
        {(task.phase === 'stalled' || task.phase === 'error') && task.entries && (
          <button type="button" class="legacy-link" onClick={() => void uploadTasks.retryFailed(task.id)}>
            RETRY
          </button>
        )}
        {(task.phase === 'partial' || task.phase === 'error') && (
          <button type="button" class="legacy-link" title="Open the log folder (why each file failed)" onClick={() => void invoke('open_log_dir').catch(() => {})}>
            LOGS
          </button>
        )}
        {task.phase === 'partial' && task.entries && (
          <button type="button" class="legacy-link" onClick={() => void uploadTasks.retryFailed(task.id)}>
            RETRY FAILED
          </button>
        )}
        {ended && (
          <button type="button" class="legacy-icon-button" aria-label={`Dismiss ${task.label}`} onClick={() => uploadTasks.dismiss(task.id)}>
            <X size={14} aria-hidden="true" />
          </button>
        )}
      </div>
    </li>
  );
}

/** The panel, the two dialogs, and the re-attaching of runs already going when the legacy chrome mounts. */
export function BackgroundTasks() {
  const tasks = useStore(uploadTasks, (s) => s.tasks);
  const open = useStore(uploadTasks, (s) => s.open);
  const paused = useStore(uploadTasks, (s) => s.paused);

  useEffect(() => {
    void uploadTasks.reconcile();
  }, []);

  const asking = tasks.find((t) => t.askMissing);
  const warning = tasks.find((t) => t.scanWarning);
  const dialogs = (
    <>
      {warning && <SceneAssetDialog key={`w${warning.id}`} task={warning} />}
      {!warning && asking && <MissingFilesDialog key={`a${asking.id}`} task={asking} />}
    </>
  );
  if (tasks.length === 0) return dialogs;
  const active = tasks.filter((t) => ACTIVE_PHASES.has(t.phase)).length;
  return (
    <>
      <section class="legacy-tasks" aria-labelledby="legacy-tasks-title">
        <header class="legacy-tasks__head">
          <h2 id="legacy-tasks-title">
            BACKGROUND TASKS
            {active > 0 && <span>{` · ${active} active`}</span>}
            {paused && <span>{' · PAUSED'}</span>}
          </h2>
          {(active > 0 || paused) && (
            <button type="button" class="legacy-button legacy-tasks__pause" onClick={() => void uploadTasks.togglePause()}>
              {paused ? 'RESUME' : 'PAUSE'}
            </button>
          )}
          <button
            type="button"
            class="legacy-icon-button"
            aria-label={open ? 'Collapse background tasks' : 'Expand background tasks'}
            aria-expanded={open}
            onClick={() => uploadTasks.setOpen(!open)}
          >
            {open ? <ChevronDown size={16} aria-hidden="true" /> : <ChevronUp size={16} aria-hidden="true" />}
          </button>
        </header>
        {open && (
          <ul class="legacy-tasks__list">
            {tasks.map((t) => (
              <TaskRow key={t.id} task={t} />
            ))}
          </ul>
        )}
      </section>
      {dialogs}
    </>
  );
}
