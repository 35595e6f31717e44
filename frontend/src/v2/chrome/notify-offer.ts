// The offer to turn on system notifications: shown once the user has not been asked yet and a plug-in submission
// arrived on this page, until one of its buttons answers it.

export interface NotifyPrefs {
  enabled: boolean;
  asked: boolean;
  kinds: string[];
}

export function readNotifyPrefs(value: unknown): NotifyPrefs | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.enabled !== 'boolean' || typeof v.asked !== 'boolean' || !Array.isArray(v.kinds)) return null;
  return { enabled: v.enabled, asked: v.asked, kinds: v.kinds.filter((k): k is string => typeof k === 'string') };
}

export function shouldOffer(prefs: NotifyPrefs | null, submissionReceived: boolean): boolean {
  return prefs !== null && !prefs.asked && submissionReceived;
}

/** What turning notifications on stores: on unless the OS said "denied", and asked either way. */
export function enabledAfter(permission: unknown): boolean {
  return permission !== 'denied';
}

export const NOTIFY_SETTINGS_PATH = '/settings?tab=notify';
