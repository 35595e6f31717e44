// The translation files as they lie in the source tree, every language at once, for the catalogue tests: which
// languages have files, and each file's texts under the keys the screens use.
import { DEFAULT_LOCALE } from './catalogue';

const appFiles = import.meta.glob('./locales/*/app/*.json', { eager: true, import: 'default' });
const namespaceFiles = import.meta.glob('./portal/messages/*/*.json', { eager: true, import: 'default' });
const accountFiles = import.meta.glob('./portal/data/locales/*.json', { eager: true, import: 'default' });

/**
 * One file of a language beside English's: `path` from src/i18n ("locales/de-DE/app/jobs.json"), `prefix` the key
 * its texts sit under in the assembled catalogue ("app_v2.jobs"; "" for the account catalogue), `english` and
 * `own` the two files' contents (undefined where the file is absent).
 */
export interface FilePair {
  path: string;
  prefix: string;
  english: unknown;
  own: unknown;
}

interface Layout {
  files: Record<string, unknown>;
  /** The language tag and the file's key prefix, from its path. */
  parse(path: string): { tag: string; prefix: string } | undefined;
  /** The path of the file of `tag` that matches English's `prefix`. */
  pathOf(tag: string, prefix: string): string;
}

const layouts: Layout[] = [
  {
    files: appFiles,
    parse: (path) => {
      const m = /^\.\/locales\/([^/]+)\/app\/([^/]+)\.json$/.exec(path);
      return m ? { tag: m[1], prefix: `app_v2.${m[2]}` } : undefined;
    },
    pathOf: (tag, prefix) => `./locales/${tag}/app/${prefix.slice('app_v2.'.length)}.json`,
  },
  {
    files: namespaceFiles,
    parse: (path) => {
      const m = /^\.\/portal\/messages\/([^/]+)\/([^/]+)\.json$/.exec(path);
      return m ? { tag: m[1], prefix: m[2] } : undefined;
    },
    pathOf: (tag, prefix) => `./portal/messages/${tag}/${prefix}.json`,
  },
  {
    files: accountFiles,
    parse: (path) => {
      const m = /^\.\/portal\/data\/locales\/([^/]+)\.json$/.exec(path);
      return m ? { tag: m[1], prefix: '' } : undefined;
    },
    pathOf: (tag) => `./portal/data/locales/${tag}.json`,
  },
];

const shown = (path: string) => path.slice('./'.length);

/** Every tag that has at least one translation file, English first. */
export function presentTags(): string[] {
  const tags = new Set<string>();
  for (const layout of layouts) {
    for (const path of Object.keys(layout.files)) {
      const parsed = layout.parse(path);
      if (parsed) tags.add(parsed.tag);
    }
  }
  tags.delete(DEFAULT_LOCALE);
  return [DEFAULT_LOCALE, ...[...tags].sort()];
}

/** The files of `tag`, each beside its English file: one entry per English file, then the files English lacks. */
export function filesOf(tag: string): FilePair[] {
  const out: FilePair[] = [];
  for (const layout of layouts) {
    const prefixes = new Set<string>();
    for (const [path, content] of Object.entries(layout.files)) {
      const parsed = layout.parse(path);
      if (parsed?.tag !== DEFAULT_LOCALE) continue;
      prefixes.add(parsed.prefix);
      const own = layout.files[layout.pathOf(tag, parsed.prefix)];
      out.push({ path: shown(layout.pathOf(tag, parsed.prefix)), prefix: parsed.prefix, english: content, own });
    }
    for (const [path, content] of Object.entries(layout.files)) {
      const parsed = layout.parse(path);
      if (parsed?.tag === tag && !prefixes.has(parsed.prefix)) {
        out.push({ path: shown(path), prefix: parsed.prefix, english: undefined, own: content });
      }
    }
  }
  return out;
}
