// What the buttons of a transfer row do, and when a row offers them. A download retry starts the same download
// again (by its stable id, or from the keys its row asked for); an upload retry, re-send or keep goes to the
// handlers the upload task list registered for that upload.
import { channel as openChannel, invoke as send, isCmdError, type Channel } from '../../ipc';
import { captureAccount, isCurrentAccount, type AccountStamp } from '../../shell/account';
import type { Invoker } from '../../shell/downloads';
import { downloadRetrySpec, isStableDownloadId, type TransferItem } from '../../transfers/model';
import { cancelTransfer, changeDownloadFolder } from '../../transfers/ops';
import { uploadActionsFor } from '../../transfers/upload-actions';

export type RowActionId = 'retry' | 'resend' | 'keep' | 'changeFolder' | 'openOutput' | 'openFolder' | 'log' | 'cancel';

export const KEYS_UNAVAILABLE = 'transfers.keys-unavailable';

const live: Invoker = {
  invoke: (name, args) => send(name, args),
  channel: (onmessage) => openChannel(onmessage),
  captureAccount,
  isCurrentAccount,
};

/** Channels of retried downloads, kept referenced until their run ends. */
const held = new Set<Channel<unknown>>();

function progressChannel(io: Invoker): Channel<unknown> {
  const c: Channel<unknown> = io.channel<unknown>((m) => {
    if (m && typeof m === 'object' && (m as { finished?: unknown }).finished === true) held.delete(c);
  });
  held.add(c);
  return c;
}

class KeysUnavailable extends Error {
  readonly code = KEYS_UNAVAILABLE;
}

/** The translation key of a failed retry's message. */
export function retryErrorKey(error: unknown): string {
  const code = isCmdError(error) ? error.code : (error as { code?: unknown } | null)?.code;
  return code === 'net.unreachable' ? 'app_v2.transfers.retry_errors.net_unreachable' : 'app_v2.transfers.retry_errors.generic';
}

/** Whether a download row can start again; never for a row whose retry found its key list gone in this visit. */
export function canRetryDownload(item: TransferItem, refused: ReadonlySet<number>): boolean {
  if (item.kind === 'upload' || refused.has(item.rowId)) return false;
  if (item.picked) return item.rowId > 0 && item.job !== null;
  if (item.kind === 'folder' && !isStableDownloadId(item.engineId)) return item.rowId > 0 && !!item.dest;
  return downloadRetrySpec(item) !== null;
}

type Keys = { kind?: unknown; keys?: unknown };

/**
 * Starts a download row again. Steps after an await stop quietly once the account changed; a row whose keys
 * cannot be read fails with "transfers.keys-unavailable".
 */
export async function retryDownload(item: TransferItem, io: Invoker = live, stamp: AccountStamp = io.captureAccount()): Promise<void> {
  const current = () => io.isCurrentAccount(stamp);
  if (item.picked) {
    if (!(item.rowId > 0) || item.job === null) throw new KeysUnavailable('no row / job');
    const keys = await io.invoke<Keys>('transfer_keys', { id: item.rowId });
    if (!current()) return;
    if (keys?.kind !== 'keys' || !Array.isArray(keys.keys)) throw new KeysUnavailable('a keys row without its keys');
    await io.invoke('download_keys', { backendJobId: item.job, sceneName: null, keys: keys.keys, onProgress: progressChannel(io) });
    return;
  }
  if (item.kind === 'folder' && !isStableDownloadId(item.engineId)) {
    if (!(item.rowId > 0)) throw new KeysUnavailable('no row / folder');
    if (!item.dest) throw new KeysUnavailable('no folder on the row');
    const keys = await io.invoke<Keys>('transfer_keys', { id: item.rowId });
    if (!current()) return;
    if (keys?.kind === 'whole') {
      await io.invoke('download_start', { prefix: item.prefix, destFolder: item.dest, onProgress: progressChannel(io) });
    } else if (keys?.kind === 'keys' && Array.isArray(keys.keys)) {
      await io.invoke('spaces_download_keys', { base: item.prefix, keys: keys.keys, destFolder: item.dest, onProgress: progressChannel(io) });
    } else {
      throw new KeysUnavailable('a keys row without its keys');
    }
    return;
  }
  const spec = downloadRetrySpec(item);
  if (!spec) throw new KeysUnavailable('no row / folder');
  await io.invoke('download_start', { prefix: spec.prefix, destFolder: spec.dest, onProgress: progressChannel(io), transferId: spec.id });
}

export interface RowContext {
  /** Row ids whose retry found their key list gone, for this visit. */
  refused: ReadonlySet<number>;
  refuse(rowId: number): void;
  setRetryError(key: string | null): void;
  changeFolderTitle: string;
  io?: Invoker;
}

/** Whether the row offers `action` (the screen adds which phases show each button). */
export function rowHas(item: TransferItem, action: RowActionId, refused: ReadonlySet<number>): boolean {
  switch (action) {
    case 'retry':
      return item.kind === 'upload' ? !!uploadActionsFor(item.engineId)?.retry : canRetryDownload(item, refused);
    case 'resend':
      return item.kind === 'upload' && !!uploadActionsFor(item.engineId)?.resend;
    case 'keep':
      return item.kind === 'upload' && !!uploadActionsFor(item.engineId)?.keep;
    case 'changeFolder':
    case 'log':
      return true;
    case 'openOutput':
    case 'openFolder':
      return !!item.dest;
    case 'cancel':
      return !!item.engineId;
  }
}

/** Performs `action` on the row; only a download retry reports its failure (as the screen's retry error). */
export async function rowAction(item: TransferItem, action: RowActionId, ctx: RowContext): Promise<void> {
  const io = ctx.io ?? live;
  try {
    switch (action) {
      case 'retry': {
        if (item.kind === 'upload') {
          uploadActionsFor(item.engineId)?.retry?.();
          return;
        }
        ctx.setRetryError(null);
        const stamp = io.captureAccount();
        try {
          await retryDownload(item, io, stamp);
        } catch (e) {
          if (!io.isCurrentAccount(stamp)) return;
          ctx.setRetryError(retryErrorKey(e));
          const code = e instanceof KeysUnavailable ? e.code : isCmdError(e) ? e.code : null;
          if (code === KEYS_UNAVAILABLE) ctx.refuse(item.rowId);
        }
        return;
      }
      case 'resend':
        uploadActionsFor(item.engineId)?.resend?.();
        return;
      case 'keep':
        uploadActionsFor(item.engineId)?.keep?.();
        return;
      case 'changeFolder':
        await changeDownloadFolder(ctx.changeFolderTitle);
        return;
      case 'openOutput':
      case 'openFolder':
        if (item.dest) await io.invoke('reveal_in_folder', { path: item.dest });
        return;
      case 'log':
        await io.invoke('open_log_dir');
        return;
      case 'cancel':
        await cancelTransfer(item);
        return;
    }
  } catch {
    // Only a download retry says why it failed; the rows show the truth on the next change.
  }
}
