// The notices of keeping a partial upload, in the language of the screen that asked. The catalogue is loaded on
// first use and kept per language; a load that fails is not kept (the next keep tries again) and the notices fall
// back to their English forms.
import { DEFAULT_LOCALE, formatMessage, lookup, mergeCatalogue, type Catalogue, type Locale } from '../i18n/catalogue';
import { englishCatalogue, loadCatalogue } from '../i18n/load';

export interface KeepNoticeTranslator {
  busy(n: number): string;
  done(n: number): string;
  held(n: number): string;
  failed(message: string): string;
  failedPlain(): string;
}

const filesEn = (n: number) => (n === 1 ? '1 file' : `${n} files`);

export const englishKeepNotice: KeepNoticeTranslator = {
  busy: (n) => `Finalizing what uploaded — ${filesEn(n)} missing…`,
  done: (n) => `Kept what uploaded — ${filesEn(n)} missing`,
  held: (n) => `Kept what uploaded — ${filesEn(n)} missing; held for review (critical files missing)`,
  failed: (msg) => `Couldn't finalize the upload — ${msg}`,
  failedPlain: () => "Couldn't finalize the upload.",
};

const PREFIX = 'app_v2.spaces.partial.';

/** The translator over one catalogue: a key the catalogue lacks keeps its English form. */
export function keepNoticeTranslator(locale: Locale, catalogue: Catalogue): KeepNoticeTranslator {
  const text = (key: string, values: Record<string, unknown>, english: string) => {
    const message = lookup(catalogue, PREFIX + key);
    return message === undefined ? english : formatMessage(message, locale, values);
  };
  return {
    busy: (n) => text('keep_busy', { n }, englishKeepNotice.busy(n)),
    done: (n) => text('keep_done', { n }, englishKeepNotice.done(n)),
    held: (n) => text('keep_held', { n }, englishKeepNotice.held(n)),
    failed: (msg) => text('keep_failed', { msg }, englishKeepNotice.failed(msg)),
    failedPlain: () => text('keep_failed_plain', {}, englishKeepNotice.failedPlain()),
  };
}

export type CatalogueLoader = (locale: Locale) => Promise<Catalogue>;

const defaultLoader: CatalogueLoader = async (locale) => {
  if (locale === DEFAULT_LOCALE) return englishCatalogue;
  return mergeCatalogue(englishCatalogue, await loadCatalogue(locale));
};

const cache = new Map<string, Promise<KeepNoticeTranslator>>();

/** The keep notices of `locale`; the English forms when its catalogue cannot be loaded. */
export function loadKeepNotice(locale: Locale, load: CatalogueLoader = defaultLoader): Promise<KeepNoticeTranslator> {
  const held = cache.get(locale);
  if (held) return held;
  const loading = load(locale).then(
    (catalogue) => keepNoticeTranslator(locale, catalogue),
    () => {
      cache.delete(locale);
      return englishKeepNotice;
    },
  );
  cache.set(locale, loading);
  return loading;
}

/** Forgets every loaded language (tests). */
export function clearKeepNoticeCache(): void {
  cache.clear();
}
