// The operations on transfers that several views share. Failures of pause, resume and cancel are ignored: the
// rows show the truth on the next "transfers-changed" or "lifecycle-paused" event.
import { invoke } from '../ipc';
import { autoDownloadConfig } from '../shell/downloads';
import { pickFolder } from '../shell/picker';
import { uploadTasks } from '../shell/uploads';
import type { TransferItem } from './model';
import { transfersStore } from './store';

const ignore = () => {};

export async function pauseAll(paused: boolean): Promise<void> {
  try {
    await invoke(paused ? 'upload_pause_all' : 'upload_resume_paused');
  } catch {
    return;
  }
  transfersStore.setPaused(paused);
  uploadTasks.setPaused(paused);
}

export function pauseOne(item: Pick<TransferItem, 'kind' | 'engineId' | 'rowId'>, paused: boolean): Promise<void> {
  const id = String(item.engineId ?? item.rowId);
  const name = item.kind === 'upload' ? (paused ? 'upload_pause' : 'upload_resume') : paused ? 'download_pause' : 'download_resume';
  return invoke(name, { id }).then(ignore, ignore);
}

export function cancelTransfer(item: Pick<TransferItem, 'kind' | 'engineId'>): Promise<void> {
  if (!item.engineId || item.kind === 'output-auto') return Promise.resolve();
  return invoke(item.kind === 'upload' ? 'upload_cancel' : 'download_cancel', { jobId: item.engineId }).then(ignore, ignore);
}

/** Asks for a new download folder after a download found its destination unusable. */
export async function changeDownloadFolder(title: string): Promise<void> {
  const folder = await pickFolder(title);
  if (!folder) return;
  try {
    const config = await invoke<{ enabled?: unknown }>('auto_download_config_get');
    await invoke('auto_download_config_set', { enabled: config?.enabled === true, destFolder: folder });
    transfersStore.setDestUnavailable(null);
  } catch {
    // The folder stays as it was; the rows keep saying so.
  }
  await autoDownloadConfig.refresh();
}
