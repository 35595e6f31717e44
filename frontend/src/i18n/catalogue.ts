// Translation catalogues: how the files of one language become one nested object of texts, how a language falls
// back to English, and how a key becomes a formatted text.
import { IntlMessageFormat } from 'intl-messageformat';

export const LOCALES = ['en-US', 'vn', 'ja', 'de-DE', 'es-ES', 'fr-FR', 'pt-PT', 'it-IT', 'ko', 'tr-TR'] as const;
export type Locale = (typeof LOCALES)[number];
export const DEFAULT_LOCALE: Locale = 'en-US';

export const NAMESPACES = [
  'account-chat',
  'account-files',
  'account-portal-ui',
  'account-render-job',
  'account-render-qc',
  'account-submit',
] as const;
export type Namespace = (typeof NAMESPACES)[number];

export interface Catalogue {
  [key: string]: string | Catalogue;
}

export function localeOf(tag: unknown): Locale {
  return (LOCALES as readonly unknown[]).includes(tag) ? (tag as Locale) : DEFAULT_LOCALE;
}

/** The page's `lang` for a locale: "vn" is written "vi". */
export function documentLang(locale: Locale): string {
  return locale === 'vn' ? 'vi' : locale;
}

/** The locale dates and numbers are formatted in. */
export function formatLocale(locale: Locale): string {
  switch (locale) {
    case 'vn':
      return 'vi-VN';
    case 'ja':
      return 'ja-JP';
    case 'ko':
      return 'ko-KR';
    default:
      return locale;
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** Keeps texts and nested objects; drops keys starting with "_" and every other kind of value. */
export function cleanCatalogue(value: unknown): Catalogue {
  const out: Catalogue = {};
  if (!isObject(value)) return out;
  for (const [key, entry] of Object.entries(value)) {
    if (key.startsWith('_')) continue;
    if (typeof entry === 'string') out[key] = entry;
    else if (isObject(entry)) out[key] = cleanCatalogue(entry);
  }
  return out;
}

/** `over` laid on `base` key by key; nested objects merge, so what `over` lacks keeps the text of `base`. */
export function mergeCatalogue(base: Catalogue, over: Catalogue): Catalogue {
  const out: Catalogue = { ...base };
  for (const [key, entry] of Object.entries(over)) {
    const below = out[key];
    out[key] = typeof entry !== 'string' && below !== undefined && typeof below !== 'string' ? mergeCatalogue(below, entry) : entry;
  }
  return out;
}

export interface CatalogueFiles {
  account: unknown;
  namespaces: Partial<Record<Namespace, unknown>>;
  app: unknown;
}

/**
 * One language's catalogue: the account catalogue's sections, each namespace under its own key, then the
 * application catalogue's sections (a later step overwrites a top-level key of an earlier one); cleaned.
 */
export function assembleCatalogue(files: CatalogueFiles): Catalogue {
  const raw: Record<string, unknown> = {};
  if (isObject(files.account)) Object.assign(raw, files.account);
  for (const ns of NAMESPACES) {
    if (files.namespaces[ns] !== undefined) raw[ns] = files.namespaces[ns];
  }
  if (isObject(files.app)) Object.assign(raw, files.app);
  return cleanCatalogue(raw);
}

export function lookup(catalogue: Catalogue, key: string): string | undefined {
  let node: string | Catalogue | undefined = catalogue;
  for (const part of key.split('.')) {
    if (node === undefined || typeof node === 'string') return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

/**
 * The message for `key`: the language's text; else the English text when it holds neither "{" nor "<" (an English
 * message with placeholders or markup would read wrong unfilled in another language's screen); else the key.
 */
export function messageFor(catalogue: Catalogue, english: Catalogue, key: string): string {
  const own = lookup(catalogue, key);
  if (own !== undefined) return own;
  const fallback = lookup(english, key);
  if (fallback !== undefined && !fallback.includes('{') && !fallback.includes('<')) return fallback;
  return key;
}

export type Values = Record<string, unknown>;

const compiled = new Map<string, IntlMessageFormat>();

/** Formats an ICU message; a message that does not parse or format is shown as it stands. */
export function formatMessage(message: string, locale: Locale, values?: Values): string {
  const result = formatRich(message, locale, values);
  return Array.isArray(result) ? result.map(String).join('') : String(result);
}

/** The same, where tag handlers in `values` may turn marked spans into elements: the parts in order. */
export function formatRich(message: string, locale: Locale, values?: Values): unknown {
  const cacheKey = `${locale}\u0000${message}`;
  let format = compiled.get(cacheKey);
  try {
    if (!format) {
      format = new IntlMessageFormat(message, formatLocale(locale), undefined, { ignoreTag: false });
      compiled.set(cacheKey, format);
    }
    return format.format(values as never);
  } catch {
    return message;
  }
}
