// The shell's file and folder picker ("dialog.open"). A cancelled pick is null; so is a shell that has no picker
// (the browser shell answers "not available"), which the screens treat exactly like a cancel.
import { invoke } from '../ipc';

export interface PickOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
}

export async function pick(options: PickOptions): Promise<string[] | null> {
  try {
    const answer = await invoke<unknown>('dialog.open', { ...options });
    if (typeof answer === 'string') return [answer];
    if (Array.isArray(answer)) {
      const paths = answer.filter((p): p is string => typeof p === 'string' && p !== '');
      return paths.length > 0 ? paths : null;
    }
    return null;
  } catch {
    return null;
  }
}

/** One folder, or null when none was picked. */
export async function pickFolder(title: string): Promise<string | null> {
  const paths = await pick({ directory: true, multiple: false, title });
  return paths?.[0] ?? null;
}
