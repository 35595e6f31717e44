// The legacy download screen's run: what its bar and texts say, and a cancel that also reaches a run whose
// `download_start` had not answered yet (the engine learns of it as soon as the job id arrives).
import { formatBytes } from '../shell/format';
import type { ProgressMessage } from '../shell/downloads';

export interface RunView {
  pct: number;
  tone: 'warning' | 'success' | 'brand';
  left: string;
  right: string;
  ended: boolean;
}

const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function runView(p: ProgressMessage | null): RunView {
  const done = n(p?.bytesCompleted);
  const total = n(p?.totalBytes);
  const files = n(p?.filesCompleted);
  const totalFiles = n(p?.totalFiles);
  const pct = total > 0 ? Math.min(100, Math.round((done * 100) / total)) : 0;
  const complete = totalFiles > 0 && files >= totalFiles;
  const ended = complete || p?.finished === true;
  const missing = Math.max(totalFiles - files, 0);
  let left: string;
  if (ended && !complete) left = `Finished — ${missing} ${missing === 1 ? 'file' : 'files'} could not be downloaded`;
  else if (complete) left = '✓ Complete';
  else {
    left = `${formatBytes(done)} / ${formatBytes(total)}`;
    if (n(p?.bytesPerSec) > 0) left += ` · ${formatBytes(p!.bytesPerSec)}/s`;
  }
  return { pct, tone: ended && !complete ? 'warning' : ended ? 'success' : 'brand', left, right: `${files}/${totalFiles} files`, ended };
}

const START_ERRORS: Record<string, string> = {
  'downloads.disk-full': 'Not enough free space on the chosen drive. Pick another folder or free up space.',
  'downloads.dest-invalid': "That destination folder can't be used. Choose another.",
  'downloads.empty-selection': "There's nothing to download in this folder.",
  'downloads.manifest-failed': "Couldn't list the files to download. Check your connection and try again.",
  'downloads.already-running': 'Another download is already saving into this folder. Try again after it finishes or is cancelled, or choose another folder.',
};

export function startErrorText(e: unknown): string {
  const err = e as { code?: unknown; message?: unknown } | null;
  if (!err || typeof err !== 'object' || typeof err.code !== 'string') return 'Download failed to start.';
  if (Object.hasOwn(START_ERRORS, err.code)) return START_ERRORS[err.code];
  return typeof err.message === 'string' && err.message ? err.message : 'Download failed to start.';
}

/** Remembers a cancel pressed before the engine named the run, and sends it once the name arrives. */
export class CancelLatch {
  private jobId: string | null = null;
  private cancelled = false;

  constructor(private readonly sendCancel: (jobId: string) => void) {}

  started(jobId: string): void {
    this.jobId = jobId;
    if (this.cancelled) this.sendCancel(jobId);
  }

  cancel(): void {
    if (this.cancelled) return;
    this.cancelled = true;
    if (this.jobId !== null) this.sendCancel(this.jobId);
  }
}
