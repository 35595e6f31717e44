// The v2 interface's translations: picks the language at start, assembles its catalogue over English, and gives
// screens `t` (a formatted text), `rich` (a text whose marked spans become elements) and `has`.
import { createContext, type ComponentChildren } from 'preact';
import { useContext, useEffect, useMemo, useState } from 'preact/hooks';

import { askWithin } from '../boot';
import type { IpcClient } from '../ipc';
import {
  DEFAULT_LOCALE,
  documentLang,
  formatLocale,
  formatMessage,
  formatRich,
  localeOf,
  lookup,
  mergeCatalogue,
  messageFor,
  type Catalogue,
  type Locale,
  type Values,
} from './catalogue';
import { englishCatalogue, loadCatalogue } from './load';
import { setSizeLanguage } from '../shell/format';
import { uploadTasks } from '../shell/uploads';

export interface I18n {
  locale: Locale;
  t(key: string, values?: Values): string;
  rich(key: string, values?: Values): ComponentChildren;
  has(key: string): boolean;
  formatTime(date: Date | number): string;
  formatDate(date: Date | number, options?: Intl.DateTimeFormatOptions): string;
  formatNumber(value: number, options?: Intl.NumberFormatOptions): string;
}

export function makeI18n(locale: Locale, catalogue: Catalogue, english: Catalogue = englishCatalogue): I18n {
  const tag = formatLocale(locale);
  // Building an Intl formatter costs far more than using one, and long lists format a date or a number per row on
  // every render: one formatter per set of options is kept for the life of this locale's I18n.
  const dates = new Map<string, Intl.DateTimeFormat>();
  const numbers = new Map<string, Intl.NumberFormat>();
  const dateFormat = (options?: Intl.DateTimeFormatOptions) => {
    const key = JSON.stringify(options ?? null);
    let format = dates.get(key);
    if (!format) dates.set(key, (format = new Intl.DateTimeFormat(tag, options)));
    return format;
  };
  const numberFormat = (options?: Intl.NumberFormatOptions) => {
    const key = JSON.stringify(options ?? null);
    let format = numbers.get(key);
    if (!format) numbers.set(key, (format = new Intl.NumberFormat(tag, options)));
    return format;
  };
  return {
    locale,
    t: (key, values) => formatMessage(messageFor(catalogue, english, key), locale, values),
    rich: (key, values) => formatRich(messageFor(catalogue, english, key), locale, values) as ComponentChildren,
    has: (key) => lookup(catalogue, key) !== undefined,
    // Clock times read HH:MM on a 24-hour clock in every language.
    formatTime: (date) => dateFormat({ hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(date),
    formatDate: (date, options) => dateFormat(options).format(date),
    formatNumber: (value, options) => numberFormat(options).format(value),
  };
}

const I18nContext = createContext<I18n>(makeI18n(DEFAULT_LOCALE, englishCatalogue));

export function useI18n(): I18n {
  return useContext(I18nContext);
}

type Announce = (tag: string) => void;
const announced = new Set<Announce>();

/** The settings screen, after `ui_locale_set`, tells the provider which language to show. */
export function announceLocale(tag: string): void {
  for (const listener of [...announced]) listener(tag);
}

/** Sizes (shell/format.ts) from now on in `i18n`'s decimal mark and unit symbols. */
export function applySizeLanguage(i18n: I18n): void {
  setSizeLanguage(formatLocale(i18n.locale), SIZE_UNITS.map((unit) => i18n.t(`app_v2.common.size.${unit}`)));
}

const SIZE_UNITS = ['b', 'kb', 'mb', 'gb', 'tb'] as const;

type Chosen = { locale: Locale; catalogue: Catalogue };

/** The catalogue of `locale` merged over English; English when its files cannot be loaded. */
export async function catalogueFor(locale: Locale): Promise<Chosen> {
  if (locale === DEFAULT_LOCALE) return { locale, catalogue: englishCatalogue };
  try {
    return { locale, catalogue: mergeCatalogue(englishCatalogue, await loadCatalogue(locale)) };
  } catch {
    return { locale: DEFAULT_LOCALE, catalogue: englishCatalogue };
  }
}

/** The language the back end has chosen, as `ui_locale_get` answers it (`effective`; undefined when it does not). */
export function askLocale(client: IpcClient): Promise<unknown> {
  return askWithin<{ effective?: unknown }>(client, 'ui_locale_get').then((answer) => answer?.effective);
}

let prepared: Promise<Chosen> | undefined;

/**
 * Starts fetching the chosen language's catalogue before the provider is drawn, beside the v2 tree's own script,
 * so that a language other than English costs no round trip of its own at start. The next provider to mount
 * takes it.
 */
export function prepareLocale(tag: Promise<unknown>): void {
  prepared = tag.then((value) => catalogueFor(localeOf(value)));
}

export function TranslationProvider({ client, children }: { client: IpcClient; children: ComponentChildren }) {
  const [state, setState] = useState<Chosen | undefined>(undefined);

  useEffect(() => {
    let latest = 0;
    const show = (next: Promise<Chosen>) => {
      const request = ++latest;
      void next.then((chosen) => {
        if (request === latest) setState(chosen);
      });
    };
    const apply = (tag: unknown) => show(catalogueFor(localeOf(tag)));
    const first = prepared;
    prepared = undefined;
    if (first) show(first);
    else void askLocale(client).then(apply);
    const listener: Announce = (tag) => apply(tag);
    announced.add(listener);
    return () => {
      latest = -1;
      announced.delete(listener);
    };
  }, [client]);

  const i18n = useMemo(() => (state ? makeI18n(state.locale, state.catalogue) : undefined), [state]);

  useEffect(() => {
    if (!i18n) return;
    const html = document.documentElement;
    const before = html.getAttribute('lang');
    html.setAttribute('lang', documentLang(i18n.locale));
    // The upload task list's keep notices and the sizes follow the layout's language; the legacy layout keeps the
    // default.
    uploadTasks.setNoticeLocale(i18n.locale);
    applySizeLanguage(i18n);
    return () => {
      uploadTasks.setNoticeLocale(DEFAULT_LOCALE);
      setSizeLanguage();
      if (before === null) html.removeAttribute('lang');
      else html.setAttribute('lang', before);
    };
  }, [i18n]);

  if (!i18n) return null;
  return <I18nContext.Provider value={i18n}>{children}</I18nContext.Provider>;
}
