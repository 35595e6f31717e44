import { describe, expect, it } from 'vitest';

import { assembleCatalogue, cleanCatalogue, formatMessage, mergeCatalogue, messageFor } from './catalogue';
import { englishCatalogue } from './load';
import { makeI18n } from './provider';

const english = {
  app_v2: {
    login: { title: 'Sign in to Velmora', lock: 'Try again at {time}', link: 'Read <b>this</b>' },
    shell: { nav: { transfers: 'Transfers', jobs: 'Render jobs' } },
  },
};

describe('catalogue assembly', () => {
  it('layers account, namespaces and application catalogue, later top-level keys winning, and drops non-texts', () => {
    const built = assembleCatalogue({
      account: { language: { en_US: 'English' }, credits: 'from account', _comment: 'x' },
      namespaces: { 'account-files': { page: { title: 'VLX Spaces', _note: 'dropped', count: 3 } } },
      app: { app_v2: { login: { title: 'Sign in', tags: ['a'] } }, credits: 'from app' },
    });
    expect(built).toEqual({
      language: { en_US: 'English' },
      credits: 'from app',
      'account-files': { page: { title: 'VLX Spaces' } },
      app_v2: { login: { title: 'Sign in' } },
    });
  });

  it('merges a language over English key by key, so a missing text keeps its English one', () => {
    const korean = cleanCatalogue({ app_v2: { shell: { nav: { transfers: '전송' } } } });
    const merged = mergeCatalogue(english, korean);
    expect(messageFor(merged, english, 'app_v2.shell.nav.transfers')).toBe('전송');
    expect(messageFor(merged, english, 'app_v2.shell.nav.jobs')).toBe('Render jobs');
    expect(messageFor(merged, english, 'app_v2.login.title')).toBe('Sign in to Velmora');
  });
});

describe('missing texts', () => {
  it.each([
    ['a plain English text is used', 'app_v2.login.title', 'Sign in to Velmora'],
    ['an English text with a placeholder shows the key', 'app_v2.login.lock', 'app_v2.login.lock'],
    ['an English text with markup shows the key', 'app_v2.login.link', 'app_v2.login.link'],
    ['a key missing everywhere shows itself', 'app_v2.nowhere', 'app_v2.nowhere'],
    ['a section is not a text', 'app_v2.login', 'app_v2.login'],
  ])('%s', (_label, key, shown) => {
    expect(messageFor({}, english, key)).toBe(shown);
  });
});

describe('messages', () => {
  it('formats plurals by the language and leaves a broken message as it stands', () => {
    expect(formatMessage('{n, plural, one {# notice} other {# notices}}', 'en-US', { n: 1 })).toBe('1 notice');
    expect(formatMessage('{n, plural, one {# notice} other {# notices}}', 'en-US', { n: 3 })).toBe('3 notices');
    expect(formatMessage('{n, plural, one {#', 'en-US', { n: 3 })).toBe('{n, plural, one {#');
  });

  it('carries the English texts the screens use, and no comments', () => {
    expect(messageFor(englishCatalogue, englishCatalogue, 'account-files.page.title')).toBe('VLX Spaces');
    expect(messageFor(englishCatalogue, englishCatalogue, 'app_v2.login.pending.on_this_computer')).toBe('On this computer');
    expect(JSON.stringify(englishCatalogue)).not.toContain('"_comment"');
  });
});

describe('clock times', () => {
  it('read HH:MM on a 24-hour clock, also in English', () => {
    const i18n = makeI18n('en-US', englishCatalogue);
    expect(i18n.formatTime(new Date(2026, 11, 27, 9, 12))).toBe('09:12');
    expect(i18n.formatTime(new Date(2026, 11, 27, 21, 5))).toBe('21:05');
    expect(i18n.formatTime(new Date(2026, 11, 27, 0, 30))).toBe('00:30');
  });
});
