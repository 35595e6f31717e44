// How a screen's texts come out in each language that has files: the catalogue the provider assembles, plurals by
// the language's rules, and dates and numbers in the language's own form.
import { parse, TYPE } from '@formatjs/icu-messageformat-parser';
import { describe, expect, it } from 'vitest';

import { formatCreditFigure } from '../jobs/model';
import { dayMonth } from '../v2/jobs/rows';
import { formatBytes, setSizeLanguage } from '../shell/format';
import { lookup, type Locale } from './catalogue';
import { filesOf, presentTags } from './catalogue-files';
import { applySizeLanguage, catalogueFor, makeI18n, type I18n } from './provider';

/** A size as the v2 layout writes it in `i18n`'s language; English again afterwards. */
function sizeIn(i18n: I18n, bytes: number): string {
  applySizeLanguage(i18n);
  try {
    return formatBytes(bytes);
  } finally {
    setSizeLanguage();
  }
}

const COUNTS = [0, 1, 2, 5, 21, 101, 1234567];

/**
 * Each language's forms: the plural category of each of COUNTS, 27 December 2026 as digits, with its month's name
 * and as the job screens' day and month, 1,234,567 and 1,234,567.5 as numbers, and 1,234.5 credits as the jobs list
 * shows them, and 1.5 MiB as a size. "vn" is formatted as vi-VN.
 */
const FORMS: Record<
  Locale,
  { plural: string[]; date: string; month: string; count: string; number: string; dayMonth: string; credits: string; size: string }
> = {
  'en-US': {
    plural: ['other', 'one', 'other', 'other', 'other', 'other', 'other'],
    date: '12/27/2026',
    month: 'December 27',
    count: '1,234,567',
    number: '1,234,567.5',
    dayMonth: '27/12',
    credits: '1,234.5000 credits',
    size: '1.5\u00a0MB',
  },
  vn: {
    plural: ['other', 'other', 'other', 'other', 'other', 'other', 'other'],
    date: '27/12/2026',
    month: '27 tháng 12',
    count: '1.234.567',
    number: '1.234.567,5',
    dayMonth: '27/12',
    credits: '1.234,5000\u00a0credit',
    size: '1,5\u00a0MB',
  },
  ja: {
    plural: ['other', 'other', 'other', 'other', 'other', 'other', 'other'],
    date: '2026/12/27',
    month: '12月27日',
    count: '1,234,567',
    number: '1,234,567.5',
    dayMonth: '12/27',
    credits: '1,234.5000\u00a0クレジット',
    size: '1.5\u00a0MB',
  },
  'de-DE': {
    plural: ['other', 'one', 'other', 'other', 'other', 'other', 'other'],
    date: '27.12.2026',
    month: '27. Dezember',
    count: '1.234.567',
    number: '1.234.567,5',
    dayMonth: '27.12.',
    credits: '1.234,5000\u00a0Credits',
    size: '1,5\u00a0MB',
  },
  'es-ES': {
    plural: ['other', 'one', 'other', 'other', 'other', 'other', 'other'],
    date: '27/12/2026',
    month: '27 de diciembre',
    count: '1.234.567',
    number: '1.234.567,5',
    dayMonth: '27/12',
    credits: '1234,5000\u00a0créditos',
    size: '1,5\u00a0MB',
  },
  'fr-FR': {
    plural: ['one', 'one', 'other', 'other', 'other', 'other', 'other'],
    date: '27/12/2026',
    month: '27 décembre',
    count: '1\u202f234\u202f567',
    number: '1\u202f234\u202f567,5',
    dayMonth: '27/12',
    credits: '1\u202f234,5000\u00a0crédits',
    size: '1,5\u00a0Mo',
  },
  'pt-PT': {
    plural: ['other', 'one', 'other', 'other', 'other', 'other', 'other'],
    date: '27/12/2026',
    month: '27 de dezembro',
    count: '1\u00a0234\u00a0567',
    number: '1\u00a0234\u00a0567,5',
    dayMonth: '27/12',
    credits: '1234,5000\u00a0créditos',
    size: '1,5\u00a0MB',
  },
  'it-IT': {
    plural: ['other', 'one', 'other', 'other', 'other', 'other', 'other'],
    date: '27/12/2026',
    month: '27 dicembre',
    count: '1.234.567',
    number: '1.234.567,5',
    dayMonth: '27/12',
    credits: '1234,5000\u00a0crediti',
    size: '1,5\u00a0MB',
  },
  ko: {
    plural: ['other', 'other', 'other', 'other', 'other', 'other', 'other'],
    date: '2026. 12. 27.',
    month: '12월 27일',
    count: '1,234,567',
    number: '1,234,567.5',
    dayMonth: '12. 27.',
    credits: '1,234.5000\u00a0크레딧',
    size: '1.5\u00a0MB',
  },
  'tr-TR': {
    plural: ['other', 'one', 'other', 'other', 'other', 'other', 'other'],
    date: '27.12.2026',
    month: '27 Aralık',
    count: '1.234.567',
    number: '1.234.567,5',
    dayMonth: '27.12',
    credits: '1.234,5000\u00a0kredi',
    size: '1,5\u00a0MB',
  },
};

// Plural messages whose branches hold only words and "#".
const PLURALS: [key: string, argument: string][] = [
  ['app_v2.jobs.frames.count', 'count'],
  ['app_v2.login.lock.minutes', 'n'],
];

/** The words of the `category` branch of a plural message, "#" written as `number`. */
function branchText(message: string, category: string, number: string): string {
  const [plural] = parse(message);
  if (plural?.type !== TYPE.plural) throw new Error(`not a plural message: ${message}`);
  const branch = plural.options[category] ?? plural.options.other;
  return branch.value
    .map((el) => {
      if (el.type === TYPE.literal) return el.value;
      if (el.type === TYPE.pound) return number;
      throw new Error(`a plural branch with more than words and "#": ${message}`);
    })
    .join('');
}

describe.each(presentTags())('%s through the provider', (tag) => {
  const locale = tag as Locale;
  const forms = FORMS[locale];
  const loaded = catalogueFor(locale);

  it('assembles its own catalogue, not English in its place', async () => {
    const { locale: shown, catalogue } = await loaded;
    expect(shown).toBe(locale);
    const i18n = makeI18n(shown, catalogue);
    const jobs = filesOf(tag).find((file) => file.prefix === 'app_v2.jobs');
    const own = lookup((jobs?.own ?? {}) as never, 'title');
    expect(own, `${tag} has no app_v2.jobs.title`).toBeDefined();
    expect(i18n.t('app_v2.jobs.title')).toBe(own);
  });

  it.each(PLURALS)('chooses the plural form of %s by its rules', async (key, argument) => {
    expect(forms, `${tag} is not among the App's languages`).toBeDefined();
    const { catalogue } = await loaded;
    const i18n = makeI18n(locale, catalogue);
    const message = lookup(catalogue, key) ?? '';
    const shown = COUNTS.map((n) => i18n.t(key, { [argument]: n }));
    const expected = COUNTS.map((n, i) =>
      branchText(message, forms.plural[i], i === COUNTS.length - 1 ? forms.count : String(n)),
    );
    expect(shown).toEqual(expected);
  });

  it('writes dates, times and numbers in its own form', async () => {
    const { catalogue } = await loaded;
    const i18n = makeI18n(locale, catalogue);
    const day = new Date(2026, 11, 27, 9, 5);
    expect({
      date: i18n.formatDate(day, { year: 'numeric', month: '2-digit', day: '2-digit' }),
      month: i18n.formatDate(day, { day: 'numeric', month: 'long' }),
      time: i18n.formatTime(day),
      count: i18n.formatNumber(1234567),
      number: i18n.formatNumber(1234567.5),
      dayMonth: dayMonth(i18n.t, day),
      credits: i18n.t('app_v2.jobs.credit.figure', { figure: formatCreditFigure({ kind: 'number', value: 1234.5 }, locale) }),
      size: sizeIn(i18n, 1.5 * 1024 * 1024),
    }).toEqual({ ...forms, plural: undefined, time: '09:05' });
  });
});
