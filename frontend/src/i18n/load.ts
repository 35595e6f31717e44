// Where each language's catalogue files live. English is part of the script; every other language is a module
// of its own, loaded when chosen. A language adds texts by adding files under these folders.
import { assembleCatalogue, DEFAULT_LOCALE, NAMESPACES, type Catalogue, type Locale, type Namespace } from './catalogue';

type Loader = () => Promise<unknown>;

const englishApp = import.meta.glob('./locales/en-US/app/*.json', { eager: true, import: 'default' });
const englishNamespaces = import.meta.glob('./portal/messages/en-US/*.json', { eager: true, import: 'default' });
const englishAccount = import.meta.glob('./portal/data/locales/en-US.json', { eager: true, import: 'default' });

const appFiles = import.meta.glob(['./locales/*/app/*.json', '!./locales/en-US/**'], { import: 'default' });
const namespaceFiles = import.meta.glob(['./portal/messages/*/*.json', '!./portal/messages/en-US/**'], {
  import: 'default',
});
const accountFiles = import.meta.glob(['./portal/data/locales/*.json', '!./portal/data/locales/en-US.json'], {
  import: 'default',
});

const baseName = (path: string) => path.slice(path.lastIndexOf('/') + 1, -'.json'.length);

// The application catalogue's files are its sections: locales/<tag>/app/<section>.json becomes app_v2.<section>.
function appCatalogue(files: Record<string, unknown>): unknown {
  const sections: Record<string, unknown> = {};
  for (const [path, value] of Object.entries(files)) sections[baseName(path)] = value;
  return { app_v2: sections };
}

function namespaceMap(files: Record<string, unknown>): Partial<Record<Namespace, unknown>> {
  const out: Partial<Record<Namespace, unknown>> = {};
  for (const [path, value] of Object.entries(files)) {
    const ns = baseName(path) as Namespace;
    if ((NAMESPACES as readonly string[]).includes(ns)) out[ns] = value;
  }
  return out;
}

export const englishCatalogue: Catalogue = assembleCatalogue({
  account: Object.values(englishAccount)[0],
  namespaces: namespaceMap(englishNamespaces),
  app: appCatalogue(englishApp),
});

async function loadAll(loaders: Record<string, Loader>, prefix: string): Promise<Record<string, unknown>> {
  const picked = Object.entries(loaders).filter(([path]) => path.startsWith(prefix));
  const values = await Promise.all(picked.map(([, load]) => load()));
  return Object.fromEntries(picked.map(([path], i) => [path, values[i]]));
}

/** The catalogue of `locale` before the merge over English; a file that fails to load fails the whole. */
export async function loadCatalogue(locale: Locale): Promise<Catalogue> {
  if (locale === DEFAULT_LOCALE) return englishCatalogue;
  const [app, namespaces, account] = await Promise.all([
    loadAll(appFiles, `./locales/${locale}/app/`),
    loadAll(namespaceFiles, `./portal/messages/${locale}/`),
    loadAll(accountFiles, `./portal/data/locales/${locale}.json`),
  ]);
  return assembleCatalogue({
    account: Object.values(account)[0],
    namespaces: namespaceMap(namespaces),
    app: appCatalogue(app),
  });
}
