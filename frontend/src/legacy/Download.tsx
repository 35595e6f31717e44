// The legacy download screen (/download): one storage folder into a folder the user picks, with its progress.
import { useEffect, useRef, useState } from 'preact/hooks';

import { channel, invoke, isCmdError } from '../ipc';
import type { ProgressMessage } from '../shell/downloads';
import { pickFolder } from '../shell/picker';
import { spaceRoot } from '../spaces/rules';
import { useRouter, useSearchParam } from '../shell/router';
import { CancelLatch, runView, startErrorText } from './download-run';

export function LegacyDownload() {
  const router = useRouter();
  const asked = useSearchParam('prefix') ?? (history.state as { prefix?: string } | null)?.prefix ?? '';
  // Opened from its tab with no folder named, the screen downloads the whole storage space.
  const [root, setRoot] = useState<string | null>(null);
  const prefix = asked || root || '';
  const label = useSearchParam('label') ?? (history.state as { label?: string } | null)?.label ?? 'your VLXSpaces';
  const [folder, setFolder] = useState<string | null>(null);
  const [progress, setProgress] = useState<ProgressMessage | null>(null);
  const [running, setRunning] = useState(false);
  const [started, setStarted] = useState(false);
  const [error, setError] = useState('');
  const latch = useRef<CancelLatch | null>(null);
  const run = useRef(0);

  useEffect(() => {
    invoke<{ user?: unknown; space_prefix?: unknown } | null>('auth_current_user').then(
      (a) => {
        if (!a?.user) return router.navigate('/login', { replace: true });
        if (typeof a.space_prefix === 'string' && a.space_prefix !== '') setRoot(spaceRoot(a.space_prefix));
      },
      () => router.navigate('/login', { replace: true }),
    );
  }, []);

  const view = runView(progress);
  const ended = started && (view.ended || (!running && progress !== null));

  const choose = async () => {
    const picked = await pickFolder('Choose a download destination folder');
    if (!picked) return;
    setFolder(picked);
    setProgress(null);
    setError('');
  };

  const start = async () => {
    if (!folder || running || !prefix) return;
    const mine = ++run.current;
    setRunning(true);
    setStarted(true);
    setError('');
    setProgress(null);
    const thisLatch = new CancelLatch((jobId) => void invoke('download_cancel', { jobId }).catch(() => {}));
    latch.current = thisLatch;
    const ch = channel<ProgressMessage>((m) => {
      if (run.current !== mine || !m) return;
      setProgress(m);
      if (m.finished) setRunning(false);
    });
    let transferId: string | null = null;
    try {
      transferId = await invoke<string>('download_transfer_id', { prefix, destFolder: folder });
    } catch {
      transferId = null;
    }
    try {
      const answer = await invoke<{ job_id?: string }>('download_start', {
        prefix,
        destFolder: folder,
        onProgress: ch,
        ...(typeof transferId === 'string' && transferId ? { transferId } : {}),
      });
      if (typeof answer?.job_id === 'string') thisLatch.started(answer.job_id);
    } catch (e) {
      if (isCmdError(e) && e.code === 'auth.expired') return router.navigate('/login', { replace: true });
      if (run.current !== mine) return;
      setError(startErrorText(e));
      setRunning(false);
      setStarted(false);
    }
  };

  const cancel = () => {
    latch.current?.cancel();
    setRunning(false);
  };

  const again = () => {
    run.current += 1;
    latch.current = null;
    setProgress(null);
    setStarted(false);
    setRunning(false);
  };

  return (
    <section class="legacy-download" aria-labelledby="legacy-download-title">
      <header class="legacy-download__head">
        <h1 id="legacy-download-title">Download {label}</h1>
        <button type="button" class="legacy-button" aria-label="Back to VLXSpaces" onClick={() => router.navigate('/spaces')}>
          Back
        </button>
      </header>
      <button type="button" class="legacy-button" onClick={() => void choose()} disabled={running}>
        Choose destination…
      </button>
      {folder && !started ? <p>Saving to: {folder}</p> : null}
      {!ended ? (
        <div class="legacy-download__actions">
          <button type="button" class="legacy-button legacy-button--primary" disabled={!folder || running || !prefix} onClick={() => void start()}>
            {running ? 'Downloading…' : 'Start download'}
          </button>
          {running ? (
            <button type="button" class="legacy-button" onClick={cancel}>
              Cancel
            </button>
          ) : null}
        </div>
      ) : null}
      {error ? (
        <p class="legacy-error" role="alert">
          {error}
        </p>
      ) : null}
      {started && progress ? (
        <div class="legacy-download__progress">
          <div class={`legacy-bar legacy-bar--${view.tone}`} role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={view.pct} aria-label={`Download ${label}`}>
            <span style={{ width: `${view.pct}%` }} />
          </div>
          <div class="legacy-download__texts">
            <span>{view.left}</span>
            <span>{view.right}</span>
          </div>
          {!view.ended && progress.currentFile ? <p class="legacy-download__file">{progress.currentFile}</p> : null}
        </div>
      ) : null}
      {ended ? (
        <div class="legacy-download__actions">
          <button type="button" class="legacy-button" onClick={again}>
            {view.ended && view.tone === 'warning' ? 'Resume / download again' : 'Download again'}
          </button>
          <button type="button" class="legacy-button" onClick={() => router.navigate('/spaces')}>
            Back to VLXSpaces
          </button>
        </div>
      ) : null}
    </section>
  );
}
