// Every language's files against English's: the same keys, messages that parse, the same placeholders, tags and
// branches, plural forms the language has, and no text left in English unless it is listed below with its reason.
import { parse, TYPE, type MessageFormatElement } from '@formatjs/icu-messageformat-parser';
import { describe, expect, it } from 'vitest';

import { DEFAULT_LOCALE, formatLocale, LOCALES, type Locale } from './catalogue';
import { filesOf, presentTags } from './catalogue-files';

/** Where languages are listed: each under its own name, the same in every catalogue. */
const OWN_NAMES = ['language.', 'app_v2.settings.appearance.names.'];

/**
 * Texts a language may show exactly as English does, and why; `in` limits an entry to the languages named. A key
 * ending in ".*" covers every key below it. Texts without a letter outside their placeholders ("—", "{speed}/s")
 * need no entry.
 */
const SAME_AS_ENGLISH: { keys: string[]; in?: Locale[]; why: string }[] = [
  { keys: OWN_NAMES.map((prefix) => `${prefix}*`), why: 'each language is listed under its own name, in every language' },
  {
    keys: [
      'account-files.page.title',
      'app_v2.spaces.title',
      'app_v2.transfers.empty.spaces',
      'app_v2.transfers.kind.spaces',
      'app_v2.shell.nav.group_farm',
    ],
    why: 'product names: VLX Spaces, Velmora Farm',
  },
  {
    keys: [
      'app_v2.settings.os.*',
      'app_v2.settings.about.title',
      'app_v2.settings.notify.card_app',
      'app_v2.settings.support.line_app',
    ],
    why: 'product and system names: Velmora, macOS, Windows, Linux',
  },
  {
    keys: ['app_v2.settings.notify.card_scene', 'app_v2.settings.downloads.lands_example'],
    why: 'sample file and folder names',
  },
  {
    keys: ['app_v2.spaces.footer.app_finder', 'app_v2.spaces.footer.app_explorer'],
    why: 'the file managers’ own names: Finder, Explorer',
  },
  {
    keys: [
      'app_v2.spaces.keys.menu',
      'app_v2.spaces.keys.enter',
      'app_v2.spaces.keys.space',
      'app_v2.transfers.how.quit_key_macos',
    ],
    why: 'key caps: Shift+F10, Enter, Space, ⌘Q',
  },
  { keys: ['app_v2.render_check.frame'], why: 'the frame chip’s code: F and the frame number' },
  {
    keys: ['app_v2.shell.status.latency', 'app_v2.jobs.detail.speed', 'app_v2.transfers.facts.rate'],
    why: 'unit symbols: ms, /s',
  },
  { keys: ['app_v2.common.size.*'], why: 'size symbols: B, KB, MB, GB and TB, which only French writes its own way' },
  {
    keys: ['app_v2.plugins.page.title', 'app_v2.transfers.empty.plugins'],
    in: ['de-DE', 'es-ES', 'fr-FR', 'pt-PT'],
    why: 'names the tray’s “Plugins” item, which is “Plugins” in these languages',
  },
  {
    keys: [
      'app_v2.jobs.frames.one',
      'app_v2.jobs.frames.range',
      'app_v2.jobs.detail.job_title',
      'app_v2.jobs.first_run.step_upload',
      'app_v2.transfers.kind.upload',
      'app_v2.transfers.submission.upload',
      'app_v2.transfers.done.upload',
      'app_v2.transfers.sections.uploads',
      'app_v2.transfers.sections.downloads',
      'app_v2.transfers.status.net',
      'app_v2.jobs.head.credits',
      'app_v2.shell.account.credits',
      'app_v2.settings.tabs.downloads',
      'app_v2.settings.tabs.update',
      'app_v2.settings.tabs.support',
    ],
    in: ['de-DE'],
    why: 'German keeps the glossary’s loanwords Frame, Job, Upload, Download, Update, Support, Offline and Credits',
  },
  {
    keys: [
      'app_v2.jobs.head.status',
      'app_v2.shell.status.label',
      'app_v2.spaces.output.col_status',
      'app_v2.jobs.row.details',
      'app_v2.spaces.list.name',
      'app_v2.spaces.kind.text',
      'app_v2.spaces.create.in',
      'app_v2.settings.prefs.illustration',
    ],
    in: ['de-DE'],
    why: '“Status”, “Details”, “Name”, “Text”, “In” and “Illustration” are the German words too',
  },
  {
    keys: [
      'app_v2.jobs.price.bronze',
      'app_v2.login.lock.minutes',
      'app_v2.plugins.card.versions',
      'app_v2.settings.prefs.illustration',
      'app_v2.settings.tabs.notify',
      'app_v2.shell.bell.label',
      'app_v2.shell.bell.panel_title',
      'app_v2.shell.notify_ask.settings',
      'app_v2.spaces.keys.actions',
      'app_v2.spaces.list.actions',
      'app_v2.spaces.kind.image',
    ],
    in: ['fr-FR'],
    why: 'the French words are the same: bronze, minute, version, illustration, notifications, actions, image, texture',
  },
  { keys: ['app_v2.jobs.price.bronze'], in: ['pt-PT'], why: '“bronze” is the Portuguese word too' },
  {
    keys: [
      'app_v2.login.fields.password',
      'app_v2.settings.about.account',
      'app_v2.settings.support.account',
      'app_v2.shell.account.fallback_name',
      'app_v2.spaces.kind.file',
      'app_v2.transfers.status.net',
      'app_v2.jobs.detail.job_title',
    ],
    in: ['it-IT'],
    why: 'Italian software says password, account, file, offline and job as English does',
  },
  {
    keys: [
      'app_v2.jobs.detail.camera',
      'app_v2.jobs.detail.job_title',
      'app_v2.jobs.frames.one',
    ],
    in: ['vn'],
    why: 'Vietnamese 3D software keeps camera, job and frame in English',
  },
];

interface Shape {
  /** "name:kind", each once, sorted. */
  args: string[];
  /** Tag names, as often as they occur, sorted. */
  tags: string[];
  /** The branch keys of each plural, selectordinal and select argument. */
  branches: Map<string, { kind: string; keys: Set<string> }>;
  /** Plural arguments whose "other" branch shows the number ("#"). */
  pounds: Set<string>;
  /** The message's own words: every literal, placeholders and markup left out. */
  words: string;
}

const KIND: Partial<Record<TYPE, string>> = {
  [TYPE.argument]: 'plain',
  [TYPE.number]: 'number',
  [TYPE.date]: 'date',
  [TYPE.time]: 'time',
  [TYPE.select]: 'select',
};

function shapeOf(elements: MessageFormatElement[]): Shape {
  const args = new Set<string>();
  const shape: Shape = { args: [], tags: [], branches: new Map(), pounds: new Set(), words: '' };
  const walk = (list: MessageFormatElement[], plural: string | undefined, inOther: boolean) => {
    for (const el of list) {
      switch (el.type) {
        case TYPE.literal:
          shape.words += el.value;
          break;
        case TYPE.pound:
          if (plural !== undefined && inOther) shape.pounds.add(plural);
          break;
        case TYPE.tag:
          shape.tags.push(el.value);
          walk(el.children, plural, inOther);
          break;
        case TYPE.plural:
        case TYPE.select: {
          const kind = el.type === TYPE.select ? 'select' : el.pluralType === 'ordinal' ? 'selectordinal' : 'plural';
          args.add(`${el.value}:${kind}`);
          const entry = shape.branches.get(el.value) ?? { kind, keys: new Set<string>() };
          shape.branches.set(el.value, entry);
          for (const [key, option] of Object.entries(el.options)) {
            entry.keys.add(key);
            if (el.type === TYPE.select) walk(option.value, plural, inOther);
            else walk(option.value, el.value, key === 'other');
          }
          break;
        }
        default:
          args.add(`${el.value}:${KIND[el.type]}`);
      }
    }
  };
  walk(elements, undefined, false);
  shape.args = [...args].sort();
  shape.tags.sort();
  return shape;
}

/** The message's shape, or the parser's complaint. */
function parsed(message: string): Shape | string {
  try {
    return shapeOf(parse(message, { ignoreTag: false, requiresOtherClause: true }));
  } catch (error) {
    return `does not parse (${(error as Error).message})`;
  }
}

const pluralCategories = (tag: string, kind: string) =>
  new Set<string>(
    new Intl.PluralRules(formatLocale(tag as Locale), { type: kind === 'selectordinal' ? 'ordinal' : 'cardinal' })
      .resolvedOptions().pluralCategories,
  );

/** What is wrong with one plural or selectordinal's branches for the language `tag`. */
function branchProblems(tag: string, name: string, kind: string, keys: Set<string>): string[] {
  const categories = pluralCategories(tag, kind);
  const out: string[] = [];
  const wrong = [...keys].filter((key) => !/^=\d+$/.test(key) && !categories.has(key));
  if (wrong.length > 0) {
    out.push(`{${name}} has the branch ${wrong.join(', ')}, which ${tag} lacks (it has ${[...categories].join(', ')})`);
  }
  for (const needed of ['one', 'other']) {
    if (categories.has(needed) && !keys.has(needed)) out.push(`{${name}} lacks the branch "${needed}"`);
  }
  return out;
}

const setDiff = (a: Iterable<string>, b: Iterable<string>) => {
  const other = new Set(b);
  return [...a].filter((x) => !other.has(x));
};

const listDiff = (a: string[], b: string[]) => {
  const rest = [...b];
  return a.filter((x) => {
    const at = rest.indexOf(x);
    if (at < 0) return true;
    rest.splice(at, 1);
    return false;
  });
};

/** What is wrong with the `tag` message `own` beside its English message: none when it fits. */
function messageProblems(tag: string, english: string, own: string): string[] {
  const en = parsed(english);
  if (typeof en === 'string') return [`the English text ${en}`];
  const ours = parsed(own);
  if (typeof ours === 'string') return [ours];
  const out: string[] = [];
  const missing = setDiff(en.args, ours.args);
  const extra = setDiff(ours.args, en.args);
  if (missing.length > 0) {
    const quoted = /'[{}#]/.test(own) ? ' (an ASCII apostrophe before “{” quotes what follows: write ’)' : '';
    out.push(`lacks the placeholders ${missing.join(', ')} that English has${quoted}`);
  }
  if (extra.length > 0) out.push(`has the placeholders ${extra.join(', ')} that English lacks`);
  const tagsMissing = listDiff(en.tags, ours.tags);
  const tagsExtra = listDiff(ours.tags, en.tags);
  if (tagsMissing.length + tagsExtra.length > 0) {
    out.push(`has the tags <${ours.tags.join('>, <')}> where English has <${en.tags.join('>, <')}>`);
  }
  for (const [name, { kind, keys }] of ours.branches) {
    const englishBranches = en.branches.get(name);
    if (kind === 'select') {
      const want = [...(englishBranches?.keys ?? [])].sort().join(', ');
      const have = [...keys].sort().join(', ');
      if (want !== have) out.push(`{${name}, select} has the branches ${have} where English has ${want}`);
    } else {
      out.push(...branchProblems(tag, name, kind, keys));
    }
  }
  for (const name of setDiff(en.pounds, ours.pounds)) out.push(`the "other" branch of {${name}} does not show "#"`);
  return out;
}

/** The no-break spaces French sets before ? ! : ; and inside « » (U+00A0, or the narrow U+202F). */
const NO_BREAK = /[\u00a0\u202f]/;

/** A character a punctuation mark may follow as the end of a word: what a plain space would separate it from. */
const WORD_END = /[\p{L}\p{N}\p{M})\]”’»…]/u;

/**
 * Where a French message sets ? ! : ; against the word or placeholder before it (with nothing or a plain space
 * between), or « » against the words inside, each as the mark with a few characters before it. Only the message's
 * own literals are read, so ICU syntax is never taken for text; a mark counts as punctuation only where a space, a
 * closing mark or the end of the text follows it, which leaves out "https://", clock times "{h}:{m}", "?q=" and the
 * like, and a key cap ("Ctrl+;") follows no word.
 */
function frenchSpacingProblems(elements: MessageFormatElement[]): string[] {
  const out: string[] = [];
  const walk = (list: MessageFormatElement[]) => {
    list.forEach((el, at) => {
      if (el.type === TYPE.tag) walk(el.children);
      if (el.type === TYPE.plural || el.type === TYPE.select) for (const option of Object.values(el.options)) walk(option.value);
      if (el.type !== TYPE.literal) return;
      const text = el.value;
      const moreAfter = at < list.length - 1;
      for (let i = 0; i < text.length; i++) {
        const mark = text[i];
        // A literal's start follows a placeholder, a tag or, at the message's start, the text the screen puts first.
        const before = i > 0 ? text[i - 1] : '}';
        const after = i + 1 < text.length ? text[i + 1] : moreAfter ? '{' : '';
        const shown = `“${text.slice(0, i + 1).split(/\s/).slice(-2).join(' ').trim()}”`;
        if ('?!:;'.includes(mark)) {
          const ends = after === '' || /[\s»”’)"',.…]/.test(after) || (after === '{' && mark !== ':');
          const follows = before === ' ' || before === '}' || WORD_END.test(before);
          if (ends && follows && !NO_BREAK.test(before)) out.push(`${shown}: a no-break space goes before “${mark}”`);
        } else if (mark === '«' && !NO_BREAK.test(after) && after !== '') {
          out.push(`${shown}: a no-break space goes after “«”`);
        } else if (mark === '»' && !NO_BREAK.test(before)) {
          out.push(`${shown}: a no-break space goes before “»”`);
        }
      }
    });
  };
  walk(elements);
  return out;
}

type Leaves = Map<string, unknown>;

/** The file's entries by dotted key under `prefix`, "_" keys left out; objects are walked into. */
function leaves(value: unknown, prefix: string, out: Leaves = new Map()): Leaves {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return out;
  for (const [key, entry] of Object.entries(value)) {
    if (key.startsWith('_')) continue;
    const path = prefix ? `${prefix}.${key}` : key;
    if (typeof entry === 'object' && entry !== null && !Array.isArray(entry)) leaves(entry, path, out);
    else out.set(path, entry);
  }
  return out;
}

function mayEqualEnglish(tag: string, key: string): boolean {
  return SAME_AS_ENGLISH.some(
    (entry) =>
      entry.keys.some((listed) => (listed.endsWith('.*') ? key.startsWith(listed.slice(0, -1)) : key === listed)) &&
      (entry.in === undefined || (entry.in as string[]).includes(tag)),
  );
}

interface FileCheck {
  keys: string[];
  messages: string[];
  english: string[];
}

/** Every problem of one file of `tag`, each line naming the language, the file and the key. */
function fileProblems(tag: string, path: string, prefix: string, english: unknown, own: unknown): FileCheck {
  const where = (key: string) => `${tag} ${path} ${key}`;
  const check: FileCheck = { keys: [], messages: [], english: [] };
  if (english === undefined) {
    check.keys.push(`${tag} ${path}: English has no such file, so the App never shows it`);
    return check;
  }
  const theirs = leaves(english, prefix);
  if (own === undefined) {
    check.keys.push(`${tag} ${path}: the file is missing (English has ${theirs.size} texts in it)`);
    return check;
  }
  const ours = leaves(own, prefix);
  for (const key of theirs.keys()) if (!ours.has(key)) check.keys.push(`${where(key)}: missing`);
  for (const key of ours.keys()) if (!theirs.has(key)) check.keys.push(`${where(key)}: English has no such key`);
  for (const [key, text] of ours) {
    const englishText = theirs.get(key);
    if (typeof englishText !== 'string') continue;
    if (typeof text !== 'string') {
      check.keys.push(`${where(key)}: not a text`);
      continue;
    }
    for (const problem of messageProblems(tag, englishText, text)) check.messages.push(`${where(key)}: ${problem}`);
    const shape = parsed(text);
    if (OWN_NAMES.some((names) => key.startsWith(names)) && text !== englishText) {
      check.english.push(`${where(key)}: a language is listed under its own name, “${englishText}”`);
    } else if (
      text === englishText &&
      typeof shape !== 'string' &&
      /\p{L}/u.test(shape.words) &&
      !mayEqualEnglish(tag, key)
    ) {
      check.english.push(`${where(key)}: still the English text “${text}” (translate it, or list it in SAME_AS_ENGLISH)`);
    }
  }
  return check;
}

/** Fails listing every problem, one a line: the report then shows each file's own lines, never a shared diff. */
function expectNone(problems: string[]): void {
  expect(problems, `\n${problems.join('\n')}\n`).toEqual([]);
}

describe('the English catalogue', () => {
  it('parses, and gives every plural the branches "one" and "other"', () => {
    const problems: string[] = [];
    for (const { path, prefix, english } of filesOf(DEFAULT_LOCALE)) {
      for (const [key, text] of leaves(english, prefix)) {
        if (typeof text !== 'string') {
          problems.push(`${path} ${key}: not a text`);
          continue;
        }
        const shape = parsed(text);
        if (typeof shape === 'string') problems.push(`${path} ${key}: ${shape}`);
        else {
          for (const [name, { kind, keys }] of shape.branches) {
            if (kind === 'select') continue;
            for (const problem of branchProblems(DEFAULT_LOCALE, name, kind, keys)) problems.push(`${path} ${key}: ${problem}`);
          }
        }
      }
    }
    expectNone(problems);
  });
});

describe('the checks', () => {
  const english = {
    open: 'Open {name}',
    files: '{n, plural, one {# file} other {# files}}',
    kind: '{k, select, scene {Scene} other {File}}',
    link: 'Read <b>this</b>',
  };
  const french = {
    open: 'Ouvrir l’{name}',
    files: '{n, plural, one {# fichier} many {# de fichiers} other {# fichiers}}',
    kind: '{k, select, scene {Scène} other {Fichier}}',
    link: 'Lire <b>ceci</b>',
  };
  const check = (own: Record<string, unknown>, tag = 'fr-FR') => {
    const { keys, messages, english: left } = fileProblems(tag, 'locales/fr-FR/app/x.json', 'app_v2.x', english, own);
    return [...keys, ...messages, ...left];
  };

  it('pass a fitting translation', () => {
    expect(check(french)).toEqual([]);
  });

  it.each([
    [
      'an ASCII apostrophe that swallows a placeholder',
      { open: "Ouvrir l'{name}" },
      "app_v2.x.open: lacks the placeholders name:plain that English has (an ASCII apostrophe before “{” quotes what follows: write ’)",
    ],
    ['a missing key', { open: undefined }, 'app_v2.x.open: missing'],
    ['a key English lacks', { extra: 'Plus' }, 'app_v2.x.extra: English has no such key'],
    ['a message that does not parse', { files: '{n, plural, one {# fichier}' }, 'app_v2.x.files: does not parse'],
    ['a placeholder of another kind', { open: 'Ouvrir {name, number}' }, 'lacks the placeholders name:plain'],
    ['a renamed placeholder', { open: 'Ouvrir {nom}' }, 'has the placeholders nom:plain that English lacks'],
    [
      'a plural form the language lacks',
      { files: '{n, plural, one {# fichier} few {# f} other {# fichiers}}' },
      'has the branch few',
    ],
    ['a missing "one"', { files: '{n, plural, other {# fichiers}}' }, '{n} lacks the branch "one"'],
    [
      'a dropped "#"',
      { files: '{n, plural, one {un fichier} other {des fichiers}}' },
      'the "other" branch of {n} does not show "#"',
    ],
    [
      'a select branch English lacks',
      { kind: '{k, select, scene {Scène} image {Image} other {Fichier}}' },
      'has the branches image, other, scene',
    ],
    ['a changed tag', { link: 'Lire <i>ceci</i>' }, 'has the tags <i> where English has <b>'],
    ['a text left in English', { open: 'Open {name}' }, 'app_v2.x.open: still the English text'],
  ])('catch %s', (_what, change, problem) => {
    const own: Record<string, unknown> = { ...french, ...change };
    for (const [key, value] of Object.entries(change)) if (value === undefined) delete own[key];
    const found = check(own);
    expect(found.join('\n')).toContain(problem);
    expect(found.every((line) => line.startsWith('fr-FR locales/fr-FR/app/x.json app_v2.x.'))).toBe(true);
  });

  it.each([
    ['a plain space before a colon', 'Priorité : {p}', ['“Priorité :”: a no-break space goes before “:”']],
    ['nothing before a question mark', 'Quitter Velmora?', ['“Quitter Velmora?”: a no-break space goes before “?”']],
    ['a placeholder right before a semicolon', '{a}; {b}', ['“;”: a no-break space goes before “;”']],
    ['a separator that leads with its mark', '; ', ['“;”: a no-break space goes before “;”']],
    ['a mark after a tag', '<b>Nom</b>: {n}', ['“:”: a no-break space goes before “:”']],
    ['a mark inside a plural branch', '{n, plural, one {# fichier !} other {# fichiers\u00a0!}}', ['“fichier !”: a no-break space goes before “!”']],
    ['plain spaces inside « »', 'Cliquez sur « Ouvrir »', ['“sur «”: a no-break space goes after “«”', '“Ouvrir »”: a no-break space goes before “»”']],
    ['no-break spaces', 'Priorité\u00a0: {p}\u202f; «\u00a0Ouvrir\u00a0» ou\u202f? Oui\u202f!', []],
    ['a web address, a clock time, a query, a key cap', 'Voir https://velmora.example/?q=1 à {h}:{m}, touche Ctrl+; ou ⌘:', []],
    ['ICU quoting', "Tapez '{'nom'}'\u00a0: {n}", []],
  ])('check French spacing: %s', (_what, message, problems) => {
    expect(frenchSpacingProblems(parse(message, { ignoreTag: false }))).toEqual(problems);
  });

  it('know plural forms by language: German has no "many", Japanese needs no "one"', () => {
    expect(messageProblems('de-DE', english.files, french.files)).toEqual([
      '{n} has the branch many, which de-DE lacks (it has one, other)',
    ]);
    expect(messageProblems('ja', english.files, '{n, plural, other {#件のファイル}}')).toEqual([]);
  });
});

describe('fr-FR typography', () => {
  const problems: string[] = [];
  for (const { path, prefix, own } of filesOf('fr-FR')) {
    for (const [key, text] of leaves(own, prefix)) {
      if (typeof text !== 'string') continue;
      try {
        for (const problem of frenchSpacingProblems(parse(text, { ignoreTag: false }))) problems.push(`${path} ${key}: ${problem}`);
      } catch {
        // A message that does not parse is reported with the language's other checks.
      }
    }
  }

  it('puts a no-break space before ? ! : ; after a word or a placeholder, and inside « »', () => {
    expectNone(problems);
  });
});

describe('language folders', () => {
  it('are named by the App’s language tags, or the App never loads them', () => {
    expect(presentTags().filter((tag) => !(LOCALES as readonly string[]).includes(tag))).toEqual([]);
  });
});

const others = presentTags().filter((tag) => tag !== DEFAULT_LOCALE);

describe.each(others)('%s', (tag) => {
  const files = filesOf(tag).map(
    (file) => [file.path, fileProblems(tag, file.path, file.prefix, file.english, file.own)] as const,
  );

  it.each(files)('%s has every key English has, and no other', (_path, check) => {
    expectNone(check.keys);
  });

  it.each(files)('%s: every message parses, with English’s placeholders, tags and branches', (_path, check) => {
    expectNone(check.messages);
  });

  it.each(files)('%s: no text is left in English', (_path, check) => {
    expectNone(check.english);
  });
});
