// Files dropped on the window. The desktop shell turns a drop of local files from the file manager into four
// events with the files' paths ("drag-enter", "drag-over", "drag-drop", "drag-leave"); the page itself never
// opens a dropped file, so the browser's own handling of a drop is cancelled for the whole page.
import { invoke, listen } from '../ipc';

export const DRAG_EVENTS = { enter: 'drag-enter', over: 'drag-over', drop: 'drag-drop', leave: 'drag-leave' } as const;

export type FileDropKind = keyof typeof DRAG_EVENTS;

export interface FileDrop {
  kind: FileDropKind;
  /** The local paths being dragged (enter and drop); empty for over and leave. */
  paths: string[];
  /** Where the pointer is, in page pixels, when the shell says. */
  position?: { x: number; y: number };
}

export type FileDropHandler = (drop: FileDrop) => void;

/** A shell event's payload as a drop; null when it is not one. */
export function readDrop(kind: FileDropKind, payload: unknown): FileDrop | null {
  const body = typeof payload === 'object' && payload !== null ? (payload as Record<string, unknown>) : {};
  const paths = Array.isArray(body.paths) ? body.paths.filter((p): p is string => typeof p === 'string' && p !== '') : [];
  if (kind === 'drop' && paths.length === 0) return null;
  const drop: FileDrop = { kind, paths };
  const pos = body.position as { x?: unknown; y?: unknown } | undefined;
  if (pos && typeof pos.x === 'number' && typeof pos.y === 'number') drop.position = { x: pos.x, y: pos.y };
  return drop;
}

const handlers = new Set<FileDropHandler>();
let following: Promise<void> | null = null;

function follow(): void {
  if (following) return;
  following = Promise.all(
    (Object.keys(DRAG_EVENTS) as FileDropKind[]).map((kind) =>
      listen<unknown>(DRAG_EVENTS[kind], (e) => {
        const drop = readDrop(kind, e.payload);
        if (!drop) return;
        for (const handler of [...handlers]) {
          try {
            handler(drop);
          } catch (error) {
            console.warn('drop handler failed', error);
          }
        }
      }),
    ),
  ).then(
    () => undefined,
    () => {
      following = null;
    },
  );
}

/** Hears every drag of local files over the window; the returned function stops. */
export function onFileDrop(handler: FileDropHandler): () => void {
  handlers.add(handler);
  follow();
  return () => void handlers.delete(handler);
}

/**
 * Cancels the browser's own drop on the whole page: a file let go anywhere would otherwise replace the page with
 * the file. Drops into text fields keep working (their text is not a file).
 */
export function guardPageDrops(target: Pick<Window, 'addEventListener'>): void {
  const cancel = (e: DragEvent) => {
    const types = e.dataTransfer?.types;
    const files = !types || [...types].includes('Files') || [...types].includes('text/uri-list');
    if (!files) return;
    e.preventDefault();
    if (e.dataTransfer && e.type === 'dragover') e.dataTransfer.dropEffect = 'none';
  };
  target.addEventListener('dragover', cancel as EventListener);
  target.addEventListener('drop', cancel as EventListener);
}

export type Ask = <T>(name: string, args: Record<string, unknown>) => Promise<T>;

/**
 * Dropped paths split into files and folders by `local_paths_kind` (a missing path counts as a file, and the
 * upload's own checks report it). Null when the back end refuses them (more than 10,000 paths): nothing is
 * uploaded then, and nothing is said.
 */
export async function splitDrop(paths: readonly string[], ask: Ask = (name, args) => invoke(name, args)): Promise<{ files: string[]; dirs: string[] } | null> {
  let kinds: unknown;
  try {
    kinds = await ask('local_paths_kind', { paths: [...paths] });
  } catch {
    return null;
  }
  if (!Array.isArray(kinds)) return null;
  const files: string[] = [];
  const dirs: string[] = [];
  for (const k of kinds) {
    if (!k || typeof k.path !== 'string' || k.path === '') continue;
    (k.isDir === true ? dirs : files).push(k.path);
  }
  return { files, dirs };
}
