// What the settings screen shows, worked out from the back end's answers: the tab in the address, the system's
// name in texts, the plug-ins that need the user, the notification kinds after a tick, the language list and the
// lines a support ticket gets.
import { LOCALES, type Locale } from '../../i18n/catalogue';
import { DCC_NAMES } from '../plugins/model';

export const TABS = ['prefs', 'notify', 'downloads', 'appearance', 'update', 'support', 'about'] as const;
export type Tab = (typeof TABS)[number];

/** The tab the address names; an absent or unknown `tab` is the Preferences tab. */
export function tabOf(search: string): Tab {
  const id = new URLSearchParams(search).get('tab');
  return (TABS as readonly (string | null)[]).includes(id) ? (id as Tab) : 'prefs';
}

/** The address of a tab: Preferences carries no parameter. */
export function tabPath(tab: Tab): string {
  return tab === 'prefs' ? '/settings' : `/settings?tab=${tab}`;
}

/** The three system families the texts know. "linux" is one of the others. */
export type Os = 'macos' | 'windows' | 'other';

/** `os_platform`'s answer as a family; an unanswered question ("") counts as Windows. */
export function osOf(platform: string): Os {
  if (platform === 'macos' || platform === 'windows') return platform;
  return platform === '' ? 'windows' : 'other';
}

/** What the screen knows of where it runs: the system family, the application version and the account's name. */
export interface Env {
  os: Os;
  version: string;
  account: string;
}

/** The key of the texts for one system family: macOS and Windows have their own, the others share one. */
export const byOs = (os: Os, macos: string, windows: string, other: string): string => (os === 'macos' ? macos : os === 'windows' ? windows : other);

// ---- answers ----

export interface AppSettings {
  autoManagePlugins: boolean;
  sharePluginStatus: boolean;
  closeHides: boolean;
  uiTheme: string;
}

export type SettingKey = 'autoManagePlugins' | 'sharePluginStatus' | 'closeHides';

/** The part of `app_settings_get`'s record this screen reads; null when the answer is not a record. */
export function readSettings(value: unknown): AppSettings | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  const flag = (x: unknown) => (typeof x === 'boolean' ? x : true);
  return {
    autoManagePlugins: flag(v.autoManagePlugins),
    sharePluginStatus: flag(v.sharePluginStatus),
    closeHides: flag(v.closeHides),
    uiTheme: typeof v.uiTheme === 'string' ? v.uiTheme : 'dark',
  };
}

/** One row of `dcc_detect_cached` as far as this screen needs it. */
export interface DetectedRow {
  dcc: string;
  version: string;
  state: string;
  pluginDir: string | null;
}

export function readRows(value: unknown): DetectedRow[] {
  if (!Array.isArray(value)) return [];
  const out: DetectedRow[] = [];
  for (const r of value) {
    if (typeof r !== 'object' || r === null) continue;
    const row = r as Record<string, unknown>;
    const plugin = (typeof row.plugin === 'object' && row.plugin !== null ? row.plugin : {}) as Record<string, unknown>;
    out.push({
      dcc: typeof row.dcc === 'string' ? row.dcc : '',
      version: typeof row.version === 'string' ? row.version : '',
      state: typeof plugin.state === 'string' ? plugin.state : '',
      pluginDir: typeof plugin.plugin_dir === 'string' && plugin.plugin_dir !== '' ? plugin.plugin_dir : null,
    });
  }
  return out;
}

const NEEDS_USER = new Set(['needs_repair', 'waiting_restart', 'update_available']);

/** Plug-in installations that need the user; rows sharing one plug-in folder are one installation. */
export function attentionCount(rows: DetectedRow[]): number {
  const folders = new Set<string>();
  let n = 0;
  for (const r of rows) {
    if (!NEEDS_USER.has(r.state)) continue;
    if (r.pluginDir === null) n += 1;
    else if (!folders.has(r.pluginDir)) {
      folders.add(r.pluginDir);
      n += 1;
    }
  }
  return n;
}

/** "Blender 4.2 · Maya 2024" for the rows that need the user, in the order answered; empty when none does. */
export function pluginsToCheck(rows: DetectedRow[]): string {
  return rows
    .filter((r) => NEEDS_USER.has(r.state))
    .map((r) => `${(DCC_NAMES as Record<string, string>)[r.dcc] ?? r.dcc} ${r.version}`)
    .join(' · ');
}

// ---- notifications ----

export type NotifyKind = 'failed' | 'completed' | 'quoba';
export const NOTIFY_DEFAULT = { enabled: false, asked: false, kinds: ['failed', 'completed', 'quoba'] };

/** The kinds to store after (un)ticking one: a ticked kind goes to the end, the others keep their order. */
export function kindsAfter(kinds: string[], kind: NotifyKind, on: boolean): string[] {
  const rest = kinds.filter((k) => k !== kind);
  return on ? [...rest, kind] : rest;
}

// ---- language ----

export interface LocaleAnswer {
  detected: string;
  effective: string;
  chosen: string | null;
}

export function readLocale(value: unknown): LocaleAnswer | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  return {
    detected: typeof v.detected === 'string' ? v.detected : '',
    effective: typeof v.effective === 'string' ? v.effective : '',
    chosen: typeof v.chosen === 'string' ? v.chosen : null,
  };
}

const isLocale = (tag: unknown): tag is Locale => (LOCALES as readonly unknown[]).includes(tag);

/** The computer's language as one of the ten: its language part ("vi" is written "vn"), else English. */
export function computerLocale(detected: string): Locale {
  const lang = detected.trim().toLowerCase().split(/[-_.@]/)[0];
  if (lang === 'vi') return 'vn';
  return LOCALES.find((tag) => tag.toLowerCase().split('-')[0] === lang) ?? 'en-US';
}

/** The list's selection: the chosen language when it is one of the ten, else "" (the computer's language). */
export function selectedLocale(answer: LocaleAnswer | null): Locale | '' {
  return answer && isLocale(answer.chosen) ? answer.chosen : '';
}

/** The language the first entry names: the computer's while another is chosen, else the one in force. */
export function systemEntryLocale(answer: LocaleAnswer): Locale {
  if (answer.chosen !== null) return computerLocale(answer.detected);
  return isLocale(answer.effective) ? answer.effective : 'en-US';
}

// ---- dates and addresses ----

/** Today's log file suffix: the local date as year-month-day. */
export function logDay(now: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}

/** An address as a tooltip shows it: without its scheme. */
export const withoutScheme = (url: string): string => url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');

// ---- support ticket ----

export interface TicketFacts {
  version: string;
  system: string;
  account: string;
  plugins: string;
  logDir: string;
}

/** The four lines of the ticket details, given the labels of the last three and how a label leads its value. */
export function ticketLines(
  f: TicketFacts,
  labels: { app: string; account: string; plugins: string; logFolder: string },
  labelled: (label: string, value: string) => string,
): string[] {
  const or = (v: string) => v || '—';
  return [labels.app, labelled(labels.account, or(f.account)), labelled(labels.plugins, or(f.plugins)), labelled(labels.logFolder, or(f.logDir))];
}
