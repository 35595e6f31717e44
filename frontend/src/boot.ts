// The page's start: which interface tree to show, and for the v2 tree its language and the screen to reopen.
import type { IpcClient } from './ipc';

/** How long the start waits for each answer; a later answer counts as none. */
export const BOOT_WAIT_MS = 400;

export type Tree = 'legacy' | 'v2';

export const LOCALES = ['en-US', 'vn', 'ja', 'de-DE', 'es-ES', 'fr-FR', 'pt-PT', 'it-IT', 'ko', 'tr-TR'] as const;
export type Locale = (typeof LOCALES)[number];

export const DEFAULT_SCREEN = '/jobs';
const REMEMBERABLE = new Set(['/jobs', '/assistant', '/spaces', '/transfers', '/dcc-setup', '/settings']);

export function isRememberable(path: unknown): path is string {
  return typeof path === 'string' && (REMEMBERABLE.has(path) || /^\/jobs\/[1-9][0-9]{0,11}$/.test(path));
}

export function localeOf(tag: unknown): Locale {
  return (LOCALES as readonly unknown[]).includes(tag) ? (tag as Locale) : 'en-US';
}

/** The page's `lang` for a locale: "vn" is written "vi". */
export function documentLang(locale: Locale): string {
  return locale === 'vn' ? 'vi' : locale;
}

/** The answer of `name`, or undefined when it fails (an unknown command included) or comes after `ms`. */
export async function askWithin<T>(client: IpcClient, name: string, ms = BOOT_WAIT_MS): Promise<T | undefined> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<undefined>((resolve) => (timer = setTimeout(() => resolve(undefined), ms)));
  const answer = client.invoke<T>(name).then(
    (value) => value,
    () => undefined,
  );
  try {
    return await Promise.race([answer, late]);
  } finally {
    clearTimeout(timer);
  }
}

export async function chooseTree(client: IpcClient): Promise<Tree> {
  const flag = await askWithin<{ ui_v2?: unknown; known?: unknown }>(client, 'ui_flag_get');
  return flag?.known === true && flag.ui_v2 === true ? 'v2' : 'legacy';
}

export interface BootState {
  tree: Tree;
  locale: Locale;
  /** The v2 screen to open (the remembered one, else the default); undefined for the legacy tree. */
  screen?: string;
}

export async function boot(client: IpcClient): Promise<BootState> {
  const tree = await chooseTree(client);
  if (tree === 'legacy') return { tree, locale: 'en-US' };
  const [locale, screen] = await Promise.all([
    askWithin<{ effective?: unknown }>(client, 'ui_locale_get'),
    askWithin<unknown>(client, 'last_screen_get'),
  ]);
  return {
    tree,
    locale: localeOf(locale?.effective),
    screen: isRememberable(screen) ? screen : DEFAULT_SCREEN,
  };
}
