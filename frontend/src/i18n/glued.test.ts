// Punctuation belongs to the catalogue: a colon, semicolon or percent sign that code writes beside a text reads wrong in
// languages that space it ("Priorité : argent") or write it full-width ("優先度：シルバー"). Screens say it through
// app_v2.common.label, list_separator and percent.
import { describe, expect, it } from 'vitest';

// The legacy interface carries its English texts in its code.
const SOURCES = import.meta.glob(['../**/*.{ts,tsx}', '!../**/*.test.{ts,tsx}', '!../legacy/**'], {
  eager: true,
  query: '?raw',
  import: 'default',
}) as Record<string, string>;

/** A translated text, or a variable standing for one, followed in code by ":" or ";" and a space or the line end. */
const GLUED = [
  /\bt\((?:[^()]|\([^()]*\))*\)\}[:;](?= |$)/, // {t('…')}: in markup, or `${t('…')}: ` in a template
  /\$\{labels?\.\w+\}[:;] /, // `${labels.account}: ` in a template
  /\.join\(['"][:;] ?['"]\)/, // a list joined with "; "
  /\} %(?=[`<])/, // `${pct} %`, or {pct} % in markup: where the sign goes, and the space before it, differ by language
];

function gluedIn(text: string): number[] {
  return text.split('\n').flatMap((line, at) => (GLUED.some((pattern) => pattern.test(line)) ? [at + 1] : []));
}

describe('screen code', () => {
  it('finds glued punctuation in a sample', () => {
    const sample = [
      "{t('app_v2.spaces.upload.to')}: <strong>{trail}</strong>",
      "aria-label={`${t(`${T}.chrome.summary_label`)}: ${text}`}",
      "`${labels.account}: ${or(f.account)}`",
      ".join('; ');",
      "<span class=\"v2-job__sub\"> {progress.pct} %</span>",
      "{t('app_v2.common.label', { label: t('app_v2.spaces.create.in'), value: trail })}",
      "function Name({ node }: { node: SpaceNode }) {",
      "const at = `${h}:${m}`;",
    ].join('\n');
    expect(gluedIn(sample)).toEqual([1, 2, 3, 4, 5]);
  });

  it('leaves the punctuation after a translated text to the catalogue', () => {
    const found = Object.entries(SOURCES).flatMap(([path, text]) => gluedIn(text).map((line) => `${path.slice(3)}:${line}`));
    expect(Object.keys(SOURCES)).toContain('../v2/plugins/PluginsScreen.tsx');
    expect(found).toEqual([]);
  });
});
