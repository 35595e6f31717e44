// What an upload row on the Transfers screen can do beyond pause and cancel. The upload task list owns the entries
// a retry, re-send or keep needs, so it registers the handlers by engine id (the upload's job id) while it holds
// them; the screen only reads this registry and re-renders when it changes.

export interface UploadActions {
  retry?: () => void;
  resend?: () => void;
  keep?: () => void;
}

const handlers = new Map<string, UploadActions>();
const listeners = new Set<() => void>();

function changed(): void {
  for (const listener of [...listeners]) {
    try {
      listener();
    } catch (error) {
      console.warn('upload action listener failed', error);
    }
  }
}

/** Registers the handlers of one upload; the returned function removes them (only if they are still the current ones). */
export function registerUploadActions(jobId: string, actions: UploadActions): () => void {
  const entry = { ...actions };
  handlers.set(jobId, entry);
  changed();
  return () => {
    if (handlers.get(jobId) !== entry) return;
    handlers.delete(jobId);
    changed();
  };
}

/** The handlers registered for an upload's engine id, or null. */
export function uploadActionsFor(jobId: string | null | undefined): UploadActions | null {
  if (!jobId) return null;
  return handlers.get(jobId) ?? null;
}

/** Hears every registration and removal. */
export function subscribeUploadActions(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}
