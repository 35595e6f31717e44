// Notices the user dismissed in the legacy interface stay dismissed for one run of the application: a new run
// (a new session storage) starts with none.
export const DISMISSED_KEY = 'vlx.notice.dismissed.v1';
export const SESSION_KEY = 'vlx.notice.session.v1';

type Store = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

export function startDismissals(local: Store, session: Store): void {
  try {
    if (session.getItem(SESSION_KEY) === null) {
      session.setItem(SESSION_KEY, '1');
      local.removeItem(DISMISSED_KEY);
    }
  } catch {
    // Storage refused: every notice shows.
  }
}

function read(local: Store): Record<string, string> {
  try {
    const value: unknown = JSON.parse(local.getItem(DISMISSED_KEY) ?? '{}');
    return typeof value === 'object' && value !== null ? (value as Record<string, string>) : {};
  } catch {
    return {};
  }
}

export function isDismissed(local: Store, id: string, payloadKey: string): boolean {
  return read(local)[id] === payloadKey;
}

export function dismiss(local: Store, id: string, payloadKey: string): void {
  try {
    local.setItem(DISMISSED_KEY, JSON.stringify({ ...read(local), [id]: payloadKey }));
  } catch {
    // Storage refused: the notice comes back next time.
  }
}

/** Forgets the dismissal of `id`: the notice shows again whatever its content. */
export function undismiss(local: Store, id: string): void {
  const all = read(local);
  if (!(id in all)) return;
  delete all[id];
  try {
    local.setItem(DISMISSED_KEY, JSON.stringify(all));
  } catch {
    // Storage refused: the dismissal stays.
  }
}
