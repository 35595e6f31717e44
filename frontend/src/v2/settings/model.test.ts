import { describe, expect, it } from 'vitest';

import { englishCatalogue } from '../../i18n/load';
import { makeI18n } from '../../i18n/provider';
import { folderParts } from '../location';
import {
  attentionCount,
  computerLocale,
  kindsAfter,
  logDay,
  osOf,
  pluginsToCheck,
  readRows,
  readSettings,
  selectedLocale,
  systemEntryLocale,
  tabOf,
  tabPath,
  TABS,
  ticketLines,
  withoutScheme,
  type LocaleAnswer,
} from './model';

const { t } = makeI18n('en-US', englishCatalogue);

describe('the tab in the address', () => {
  it.each([
    ['', 'prefs'],
    ['?tab=notify', 'notify'],
    ['?tab=about&x=1', 'about'],
    ['?tab=nowhere', 'prefs'],
    ['?tab=', 'prefs'],
    ['?tab=Update', 'prefs'],
  ])('%s selects %s', (search, tab) => {
    expect(tabOf(search)).toBe(tab);
  });

  it('writes no parameter for Preferences and reads every other tab back', () => {
    expect(tabPath('prefs')).toBe('/settings');
    for (const tab of TABS) expect(tabOf(tabPath(tab).slice('/settings'.length))).toBe(tab);
  });

  it('has the seven tabs in order, each with its label', () => {
    expect(TABS.map((tab) => t(`app_v2.settings.tabs.${tab}`))).toEqual(['Preferences', 'Notifications', 'Downloads', 'Language & appearance', 'Updates', 'Support', 'About']);
  });
});

describe('the system', () => {
  it.each([
    ['macos', 'macos', 'macOS'],
    ['windows', 'windows', 'Windows'],
    ['linux', 'other', 'Linux'],
    ['freebsd', 'other', 'Linux'],
    // A failed `os_platform` counts as Windows.
    ['', 'windows', 'Windows'],
  ])('%s is %s, named %s', (platform, os, name) => {
    expect(osOf(platform)).toBe(os);
    expect(t(`app_v2.settings.os.${osOf(platform)}`)).toBe(name);
  });

  it('never names Windows, its task bar or its Focus in the texts for Linux', () => {
    const settings = (englishCatalogue.app_v2 as Record<string, Record<string, unknown>>).settings;
    const other = Object.entries(settings).flatMap(([group, texts]) =>
      typeof texts === 'object' ? Object.entries(texts as Record<string, unknown>).filter(([key]) => key.endsWith('_other')).map(([key, text]) => `${group}.${key}: ${text}`) : [],
    );
    expect(other.length).toBe(7);
    for (const line of other) expect(line).not.toMatch(/Windows|taskbar|\^|Focus|3ds Max/);
  });
});

describe('the answers', () => {
  it('reads the settings, with the switches on when a flag is missing', () => {
    expect(readSettings({ autoManagePlugins: false, sharePluginStatus: true, closeHides: false, uiTheme: 'light', lastScreen: '/jobs' })).toEqual({
      autoManagePlugins: false,
      sharePluginStatus: true,
      closeHides: false,
      uiTheme: 'light',
    });
    expect(readSettings({})).toEqual({ autoManagePlugins: true, sharePluginStatus: true, closeHides: true, uiTheme: 'dark' });
    expect(readSettings(null)).toBeNull();
    expect(readSettings('x')).toBeNull();
  });
});

const row = (dcc: string, version: string, state: string, plugin_dir: string | null = null) => ({ dcc, version, plugin: { state, plugin_dir } });

describe('plug-ins that need the user', () => {
  it.each([
    ['two updates sharing one folder and one up to date', [row('blender', '4.2', 'update_available', '/p/b'), row('blender', '4.3', 'update_available', '/p/b'), row('maya', '2024', 'up_to_date', '/p/m')], 1],
    ['rows without a folder count each', [row('maya', '2024', 'needs_repair'), row('maya', '2025', 'waiting_restart')], 2],
    ['the three states that need the user, and none other', [row('maya', '1', 'needs_repair', '/a'), row('maya', '2', 'waiting_restart', '/b'), row('maya', '3', 'update_available', '/c'), row('maya', '4', 'not_installed'), row('maya', '5', 'unsupported'), row('maya', '6', 'unmanaged')], 3],
    ['no rows', [], 0],
  ])('%s', (_label, rows, n) => {
    expect(attentionCount(readRows(rows))).toBe(n);
  });

  it('lists them in the order answered, by display name, an unknown application by its id', () => {
    const rows = readRows([row('maya', '2024', 'update_available', '/m'), row('blender', '4.2', 'up_to_date'), row('cinema4d', '2025', 'needs_repair'), row('modo', '17', 'waiting_restart'), row('3dsmax', '2026', 'update_available', '/m')]);
    expect(pluginsToCheck(rows)).toBe('Maya 2024 · Cinema 4D 2025 · modo 17 · 3ds Max 2026');
    expect(pluginsToCheck(readRows([row('houdini', '20.5', 'up_to_date')]))).toBe('');
    expect(readRows('nope')).toEqual([]);
  });
});

describe('notification kinds', () => {
  it.each([
    ['ticking puts the kind at the end', ['failed', 'quoba'], 'completed', true, ['failed', 'quoba', 'completed']],
    ['ticking a kind already there moves it to the end', ['completed', 'failed', 'quoba'], 'completed', true, ['failed', 'quoba', 'completed']],
    ['unticking keeps the others, quoba too', ['failed', 'completed', 'quoba'], 'failed', false, ['completed', 'quoba']],
  ] as const)('%s', (_label, kinds, kind, on, after) => {
    expect(kindsAfter([...kinds], kind, on)).toEqual(after);
  });
});

describe('the language list', () => {
  it.each([
    ['vi_VN.UTF-8', 'vn'],
    [' DE-at ', 'de-DE'],
    ['ja_JP', 'ja'],
    ['ko', 'ko'],
    ['pt_BR@latin', 'pt-PT'],
    ['fr.UTF-8', 'fr-FR'],
    ['tr', 'tr-TR'],
    ['zh-CN', 'en-US'],
    ['', 'en-US'],
  ])('the computer language %j is %s', (detected, tag) => {
    expect(computerLocale(detected)).toBe(tag);
  });

  const answer = (o: Partial<LocaleAnswer>): LocaleAnswer => ({ detected: 'de_DE', effective: 'de-DE', chosen: null, ...o });
  it.each([
    ['none chosen: the first entry, naming the language in force', answer({}), '', 'de-DE'],
    ['a language chosen: that entry, the first naming the computer language', answer({ chosen: 'ja', effective: 'ja' }), 'ja', 'de-DE'],
    ['a stored choice outside the ten: the first entry', answer({ chosen: 'xx', effective: 'en-US' }), '', 'de-DE'],
  ])('%s', (_label, a, selected, named) => {
    expect(selectedLocale(a)).toBe(selected);
    expect(systemEntryLocale(a)).toBe(named);
  });

  it('offers the ten languages by their own names', () => {
    expect(t('app_v2.settings.appearance.same_as', { os: 'Linux', language: t('app_v2.settings.appearance.names.vn') })).toBe('Same as this computer (Linux · Tiếng Việt)');
    expect(t('app_v2.settings.appearance.names.ja')).toBe('日本語');
  });
});

describe('folder paths', () => {
  it.each([
    ['/home/ana/Downloads/Velmora', '/home/ana', '/Downloads/Velmora'],
    ['C:\\Users\\ana\\Renders\\', 'C:\\Users', '\\ana\\Renders'],
    // The last two together are longer than 34 characters: only the last stays whole.
    ['/mnt/projects/kitchen_campaign_2026/final_renders_v2', '/mnt/projects/kitchen_campaign_2026', '/final_renders_v2'],
    ['/data', '', '/data'],
    ['renders', '', 'renders'],
  ])('%s', (path, head, tail) => {
    expect(folderParts(path)).toEqual({ head, tail });
  });
});

describe('texts', () => {
  it('gives the log day with two-digit month and day', () => {
    expect(logDay(new Date(2027, 0, 5, 23, 59))).toBe('2027-01-05');
  });

  it('shows addresses without their scheme', () => {
    expect(withoutScheme('https://velmorafarm.com/account/settings')).toBe('velmorafarm.com/account/settings');
  });

  it('shows the pattern of a job folder with its angle brackets', () => {
    expect(t('app_v2.settings.downloads.lands_pattern')).toBe('<job id>_<scene name>');
  });

  it('says how many plug-in submissions finish later', () => {
    expect(t('app_v2.settings.update.submissions', { count: 1 })).toBe('1 plugin submission finishes the next time the App starts (if still signed in).');
    expect(t('app_v2.settings.update.submissions', { count: 2 })).toBe('2 plugin submissions finish the next time the App starts (if still signed in).');
  });

  it('builds the four ticket lines, with a dash for what is unknown', () => {
    const labels = { app: t('app_v2.settings.support.line_app', { version: '2.4.0', os: 'Linux' }), account: 'Account', plugins: 'Plugins to check', logFolder: 'Log folder' };
    const labelled = (label: string, value: string) => t('app_v2.common.label', { label, value });
    expect(ticketLines({ version: '2.4.0', system: 'Linux', account: 'artist', plugins: 'Maya 2024', logDir: '/home/a/.local/state/logs' }, labels, labelled)).toEqual([
      'Velmora v2.4.0 · Linux',
      'Account: artist',
      'Plugins to check: Maya 2024',
      'Log folder: /home/a/.local/state/logs',
    ]);
    expect(ticketLines({ version: '', system: 'Linux', account: '', plugins: '', logDir: '' }, labels, labelled).slice(1)).toEqual(['Account: —', 'Plugins to check: —', 'Log folder: —']);
  });
});
