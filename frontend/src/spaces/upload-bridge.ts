// What the storage space screens use of the page's upload task list and of the shell's file drops: one place, so
// the screens do not depend on how the task list and the drops are built.
import { onFileDrop } from '../shell/drops';
import { uploadTasks } from '../shell/uploads';

export type { AskMissing, BeginUpload, ScanWarning, UploadEntry, UploadPhase, UploadTask } from '../shell/uploads';

/** The page's upload task list. */
export const uploadStore = uploadTasks;

export interface ShellDrop {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths: string[];
}

/** Hears the shell's drags of local files over the window; the returned function stops. */
export function subscribeDrops(handler: (drop: ShellDrop) => void): () => void {
  return onFileDrop((drop) => handler({ type: drop.kind, paths: [...drop.paths] }));
}
