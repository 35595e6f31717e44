import { describe, expect, it } from 'vitest';

import { englishCatalogue } from '../../i18n/load';
import { makeI18n } from '../../i18n/provider';
import {
  addFolderArgs,
  attentionItems,
  bandOf,
  closeName,
  compareVersions,
  dccCards,
  emphasis,
  errorText,
  farmAcceptsLine,
  farmLimit,
  farmNote,
  isScanKey,
  joinAnd,
  limitTexts,
  parseFarmSupport,
  parseRow,
  parseRows,
  platformOf,
  primaryVerb,
  rendererLabels,
  rowMenu,
  scanHoldLeft,
  scanTimeOf,
  sharedFollower,
  shortenPath,
  summaryTexts,
  unsupportedButton,
  unsupportedMenu,
  unsupportedRows,
  updateAllCandidates,
  updateAllParts,
  updateAllShown,
  withAdded,
  type InstallRow,
  type PluginState,
  type Text,
} from './model';

const { t } = makeI18n('en-US', englishCatalogue);
const say = (parts: Text[]) => parts.map((p) => t(`app_v2.plugins.${p.key}`, p.values)).join('');

// The farm's support table as `dcc_farm_support` answers it.
const support = parseFarmSupport([
  { dcc: '3dsmax', accepts: '2023 – 2027', floor: '2023', ceiling: '2027', floor_owner: 'plugin' },
  { dcc: 'maya', accepts: '2022 – 2027', floor: '2022', ceiling: '2027', floor_owner: 'plugin' },
  { dcc: 'blender', accepts: '4.2 – 5.2', floor: '4.2', ceiling: '5.2', floor_owner: 'plugin' },
  { dcc: 'cinema4d', accepts: '2023 – 2027', floor: '2023', ceiling: '2027', floor_owner: 'farm' },
  { dcc: 'houdini', accepts: '19.5 – 21.9', floor: '19.5', ceiling: '21.9', floor_owner: 'plugin' },
]);

type Over = Partial<Omit<InstallRow, 'dcc' | 'state'>>;
function row(dcc: InstallRow['dcc'], version: string, state: PluginState, o: Over = {}): InstallRow {
  return {
    dcc,
    version,
    rawVersion: version,
    installPath: `/opt/${dcc}-${version}`,
    sourceTier: 'scan',
    renderers: [],
    isSupported: state !== 'unsupported',
    lastSeenAt: 100,
    dccRunning: false,
    state,
    installable: true,
    installedVersion: state === 'not_installed' || state === 'unsupported' ? null : '1.2.0',
    latestVersion: '1.3.0',
    managed: state !== 'unmanaged',
    pluginDir: null,
    sharedInstall: false,
    registryUnreachable: false,
    lastError: null,
    lastErrorCode: null,
    ...o,
  };
}

describe('reading the installation view', () => {
  it('reads the fields the screen needs, the renderers from detail first, else renderers_json', () => {
    const view = {
      dcc: 'maya',
      version: '2025',
      install_path: '/usr/autodesk/maya2025',
      raw_version: '2025',
      source_tier: 'registry',
      renderers_json: '[{"name":"arnold","version":"5.4"}]',
      is_supported: true,
      hidden: false,
      last_seen_at: 1700000000,
      detail: { raw_version: '2025.3', source_tier: 'scan', install_path: '/usr/autodesk/maya2025', renderers: [{ name: 'vray', version: '7' }] },
      plugin: {
        state: 'update_available',
        installable: true,
        installed_version: '1.2.0',
        latest_version: '1.3.0',
        last_error: null,
        managed: true,
        plugin_dir: '/home/ana/maya/scripts/velmora',
        shared_install: true,
        registry_unreachable: false,
        last_error_code: { code: 'dcc.prefs_missing', params: { year: '2025' } },
      },
      dcc_running: true,
    };
    expect(parseRow(view)).toEqual({
      dcc: 'maya',
      version: '2025',
      rawVersion: '2025.3',
      installPath: '/usr/autodesk/maya2025',
      sourceTier: 'scan',
      renderers: [{ name: 'vray', version: '7' }],
      isSupported: true,
      lastSeenAt: 1700000000,
      dccRunning: true,
      state: 'update_available',
      installable: true,
      installedVersion: '1.2.0',
      latestVersion: '1.3.0',
      managed: true,
      pluginDir: '/home/ana/maya/scripts/velmora',
      sharedInstall: true,
      registryUnreachable: false,
      lastError: null,
      lastErrorCode: { code: 'dcc.prefs_missing', params: { year: '2025' } },
    });
    const { detail: _, ...bare } = view;
    expect(parseRow(bare)?.renderers).toEqual([{ name: 'arnold', version: '5.4' }]);
  });

  it('drops rows of unknown applications and answers that are not lists', () => {
    expect(parseRows([{ dcc: 'modo', version: '17' }, { dcc: 'blender', version: '' }, { dcc: 'blender', version: '4.2' }]).map((r) => r.version)).toEqual(['4.2']);
    expect(parseRows({ rows: [] })).toEqual([]);
  });

  it('takes the newest last_seen_at as the scan time, in milliseconds', () => {
    expect(scanTimeOf([row('maya', '2024', 'up_to_date', { lastSeenAt: 5 }), row('maya', '2025', 'up_to_date', { lastSeenAt: 9 })])).toBe(9000);
    expect(scanTimeOf([row('maya', '2024', 'up_to_date', { lastSeenAt: null })])).toBeNull();
  });
});

describe('grouping and order', () => {
  const dir = '/home/ana/maya/scripts/velmora';
  const rows = [
    row('blender', '4.2', 'update_available'),
    row('maya', '2024', 'update_available', { pluginDir: dir, sharedInstall: true }),
    row('houdini', '20.5', 'waiting_restart'),
    row('maya', '2025', 'update_available', { pluginDir: dir, sharedInstall: true }),
    row('3dsmax', '2020', 'unsupported'),
    row('blender', '3.6', 'unsupported'),
    row('cinema4d', '2025', 'needs_repair'),
    row('maya', '2026', 'up_to_date'),
  ];

  it.each([
    ['no focus', null, ['cinema4d@2025', 'houdini@20.5', 'blender@4.2', 'maya@2024']],
    ['focus on a folded version', 'maya@2025', ['maya@2024', 'cinema4d@2025', 'houdini@20.5', 'blender@4.2']],
    ['focus on a row in no item', 'maya@2026', ['cinema4d@2025', 'houdini@20.5', 'blender@4.2', 'maya@2024']],
  ])('attention items: %s', (_, focus, keys) => {
    expect(attentionItems(rows, focus).map((i) => i.key)).toEqual(keys);
  });

  it('lists every version of a shared folder in one item, after the DCC name', () => {
    const maya = attentionItems(rows).find((i) => i.key === 'maya@2024')!;
    expect([maya.versions, closeName(maya), closeName(attentionItems(rows)[0])]).toEqual([['2024', '2025'], 'Maya', 'Cinema 4D 2025']);
    expect(updateAllParts(updateAllCandidates(rows)).map((p) => t(`app_v2.plugins.${p.key}`, p.values))).toEqual(['update Blender 4.2', 'update Maya 2024 · 2025']);
  });

  it('gives one card per DCC in DCC order without unsupported rows, and sorts unsupported rows by DCC', () => {
    expect(dccCards(rows).map((c) => [c.dcc, c.rows.map((r) => r.version)])).toEqual([
      ['blender', ['4.2']],
      ['maya', ['2024', '2025', '2026']],
      ['cinema4d', ['2025']],
      ['houdini', ['20.5']],
    ]);
    expect(unsupportedRows(rows).map((r) => `${r.dcc}@${r.version}`)).toEqual(['blender@3.6', '3dsmax@2020']);
  });

  it('shows "Shared install" on every row of a shared install but its first', () => {
    expect(rows.map((r) => sharedFollower(r, rows)?.version ?? null)).toEqual([null, null, null, '2024', null, null, null, null]);
  });
});

describe('update all', () => {
  it.each([
    ['managed, supported, installable, update', {}, 'update_available', true],
    ['not installed', {}, 'not_installed', true],
    ['not managed', { managed: false }, 'update_available', false],
    ['outside the window', { isSupported: false }, 'update_available', false],
    ['not installable', { installable: false }, 'not_installed', false],
    ['latest unknown', { latestVersion: null }, 'update_available', false],
    ['up to date', {}, 'up_to_date', false],
    ['needs repair', {}, 'needs_repair', false],
  ] as [string, Over, PluginState, boolean][])('%s', (_, o, state, want) => {
    expect(updateAllCandidates([row('blender', '4.2', state, o)]).length === 1).toBe(want);
  });

  it('is offered from two folded candidates on, and names the install or the update', () => {
    const one = [row('maya', '2024', 'update_available', { pluginDir: '/p' }), row('maya', '2025', 'update_available', { pluginDir: '/p' })];
    expect(updateAllShown(updateAllCandidates(one))).toBe(false);
    const two = [...one, row('blender', '4.5', 'not_installed')];
    expect(updateAllShown(updateAllCandidates(two))).toBe(true);
    expect(
      updateAllParts(updateAllCandidates(two))
        .map((p) => t(`app_v2.plugins.${p.key}`, p.values))
        .join('; '),
    ).toBe('update Maya 2024 · 2025; install the plugin for Blender 4.5');
  });
});

describe('verbs and menus', () => {
  it.each([
    ['needs_repair', {}, 'repair'],
    ['waiting_restart', {}, 'finish'],
    ['update_available', {}, 'update'],
    ['not_installed', {}, 'install'],
    ['not_installed', { latestVersion: null, registryUnreachable: true }, 'install'],
    ['not_installed', { latestVersion: null }, null],
    ['not_installed', { installable: false }, 'rescan'],
    ['unmanaged', {}, 'manage'],
    ['up_to_date', {}, null],
    ['unsupported', {}, null],
  ] as [PluginState, Over, string | null][])('%s %j: %s', (state, o, verb) => {
    expect(primaryVerb(row('blender', '4.2', state, o))).toBe(verb);
  });

  it.each([
    ['up to date', 'up_to_date', {}, ['reinstall', 'open_folder', 'unmanage', 'release_notes', 'separator', 'uninstall']],
    ['not installed', 'not_installed', {}, ['unmanage', 'release_notes']],
    ['not installable, installed', 'up_to_date', { installable: false }, ['unmanage', 'release_notes', 'separator', 'uninstall']],
    ['needs repair without a version', 'needs_repair', { installedVersion: null }, ['reinstall', 'open_folder', 'unmanage', 'release_notes', 'separator', 'uninstall']],
    ['unmanaged, installed', 'unmanaged', {}, ['reinstall', 'open_folder', 'release_notes', 'separator', 'uninstall']],
    ['unmanaged, nothing installed', 'unmanaged', { installedVersion: null }, ['release_notes']],
    ['unsupported, installed', 'unsupported', { installedVersion: '1.0.0' }, ['open_folder', 'separator', 'uninstall']],
  ] as [string, PluginState, Over, string[]][])('row menu: %s', (_, state, o, want) => {
    expect(rowMenu(row('maya', '2025', state, o))).toEqual(want);
  });
});

describe('emphasised action', () => {
  const item = attentionItems([row('blender', '4.2', 'update_available')]);
  const base = { rows: 1, legacy: false, busy: false, autoUpdate: true, updateAll: false, attention: item };
  it.each([
    ['no rows', { rows: 0, attention: [] }, { kind: 'scan' }],
    ['legacy flag', { rows: 0, legacy: true }, null],
    ['busy', { busy: true }, null],
    ['auto-update off with Update all', { autoUpdate: false, updateAll: true }, { kind: 'update_all' }],
    ['auto-update on with Update all', { updateAll: true }, { kind: 'item', key: 'blender@4.2', verb: 'update' }],
    ['auto-update off, one candidate', { autoUpdate: false }, { kind: 'item', key: 'blender@4.2', verb: 'update' }],
    ['nothing needs attention', { attention: [] }, null],
  ])('%s', (_, o, want) => expect(emphasis({ ...base, ...o })).toEqual(want));
});

describe('farm window', () => {
  it.each([
    ['4.2', '4.2.0', 0],
    ['4.10', '4.9', 1],
    ['2025', '2025.1', -1],
    ['x.2', '0.2', 0],
    ['19.5', '21', -1],
  ])('%s against %s', (a, b, want) => expect(compareVersions(a, b)).toBe(want));

  it.each([
    ['blender', '4.1', 'not_installed', null, 'The plugin needs Blender 4.2 or newer (Extensions API) — installed on this version, it may not run.'],
    ['blender', '4.1', 'unsupported', '1.0.0', 'The plugin needs Blender 4.2 or newer (Extensions API) — this version cannot submit through it.'],
    ['maya', '2020', 'unsupported', '1.0.0', 'The plugin needs Maya 2022 or newer — this version cannot submit through it.'],
    ['cinema4d', '2022', 'unsupported', null, 'By the App’s table, the farm accepts Cinema 4D 2023 or newer.'],
    ['houdini', '22.0', 'unsupported', null, 'Versions newer than Houdini 21.9 are not tested on the farm yet.'],
  ] as [InstallRow['dcc'], string, PluginState, string | null, string][])('%s %s (%s, installed %s)', (dcc, version, state, installed, want) => {
    const r = row(dcc, version, state, { installedVersion: installed });
    expect(say(limitTexts(farmLimit(r, support)!, r))).toBe(want);
  });

  it('has no limit inside the window or without an entry', () => {
    expect([farmLimit(row('maya', '2027', 'up_to_date'), support), farmLimit(row('maya', '2010', 'up_to_date'), [])]).toEqual([null, null]);
  });

  it.each([
    ['installed below the plug-in floor', 'maya', '2020', '1.0.0', true, 'uninstall', ['reinstall', 'open_folder']],
    ['the same, not installable', 'maya', '2020', '1.0.0', false, 'uninstall', ['reinstall']],
    ['installed below the farm floor', 'cinema4d', '2022', '1.0.0', true, 'reinstall', ['open_folder', 'separator', 'uninstall']],
    ['installed above the ceiling', 'maya', '2028', '1.0.0', true, 'reinstall', ['open_folder', 'separator', 'uninstall']],
    ['not installed below the plug-in floor', 'maya', '2020', null, true, 'install_anyway', []],
  ] as [string, InstallRow['dcc'], string, string | null, boolean, string, string[]][])('unsupported row: %s', (_, dcc, version, installed, installable, button, menu) => {
    const r = row(dcc, version, 'unsupported', { installedVersion: installed, installable });
    expect([unsupportedButton(r, support), unsupportedMenu(r, support)]).toEqual([button, menu]);
  });
});

describe('texts of the page', () => {
  it.each([
    [[], 'No 3D apps detected yet'],
    [[row('maya', '2025', 'up_to_date')], '1 version of 1 app detected · 1 up to date'],
    [
      [row('maya', '2024', 'up_to_date'), row('maya', '2025', 'not_installed'), row('cinema4d', '2025', 'not_installed', { installable: false }), row('cinema4d', '2026', 'not_installed', { installable: false })],
      '4 versions across 2 apps detected · 1 up to date · 3 not installed (2 need setup first)',
    ],
    [[row('blender', '4.2', 'not_installed', { installable: false })], '1 version of 1 app detected · 1 not installed (1 needs setup first)'],
  ] as [InstallRow[], string][])('summary %#', (rows, want) => expect(summaryTexts(rows).map(say).join(' · ')).toBe(want));

  it.each([
    ['linux', 'Blender 4.2 – 5.2 · Maya 2022 – 2027 · Cinema 4D 2023 – 2027 · Houdini 19.5 – 21.9'],
    ['macos', 'Blender 4.2 – 5.2 · Maya 2022 – 2027 · Cinema 4D 2023 – 2027 · Houdini 19.5 – 21.9'],
    ['windows', 'Blender 4.2 – 5.2 · 3ds Max 2023 – 2027 · Maya 2022 – 2027 · Cinema 4D 2023 – 2027 · Houdini 19.5 – 21.9'],
    ['freebsd', 'Blender 4.2 – 5.2 · 3ds Max 2023 – 2027 · Maya 2022 – 2027 · Cinema 4D 2023 – 2027 · Houdini 19.5 – 21.9'],
  ])('farm accepts on %s', (p, want) => expect(farmAcceptsLine(platformOf(p), support)).toBe(want));

  it('gives the farm add-ons of the card versions, else the built-in note', () => {
    const versions = {
      maya: {
        '2025': { arnold: { addon_name: 'MtoA', version: '5.4', status: 'available' }, vray: { addon_name: 'V-Ray', version: '7', status: 'retired' } },
        '2024': { arnold: { addon_name: 'MtoA', version: '5.4', status: 'available' }, redshift: { addon_name: 'Redshift', version: '3.6', status: 'available' } },
      },
    };
    const maya = [row('maya', '2025', 'up_to_date'), row('maya', '2024', 'up_to_date')];
    expect(farmNote('maya', maya, versions)).toEqual({ kind: 'farm', addons: 'MtoA 5.4 · Redshift 3.6', lines: [{ app: 'Maya 2025', addons: 'MtoA 5.4' }, { app: 'Maya 2024', addons: 'MtoA 5.4 · Redshift 3.6' }] });
    expect(farmNote('maya', maya, null)).toEqual({ kind: 'built_in', dcc: 'maya', comingSoon: false });
    expect(farmNote('houdini', [row('houdini', '20.5', 'not_installed', { latestVersion: null })], versions)).toEqual({ kind: 'built_in', dcc: 'houdini', comingSoon: true });
    expect(farmNote('houdini', [row('houdini', '20.5', 'not_installed', { latestVersion: null, registryUnreachable: true })], null)).toMatchObject({ comingSoon: false });
  });

  it('names renderers once each, with their versions', () => {
    expect(rendererLabels([{ name: 'vray', version: '7' }, { name: 'cycles', version: '' }, { name: 'vray', version: '7' }, { name: 'octane', version: '2' }])).toEqual(['V-Ray 7', 'Cycles', 'octane 2']);
  });

  it.each([
    [['2024'], '2024'],
    [['2024', '2025'], '2024 and 2025'],
    [['2023', '2024', '2025'], '2023, 2024 and 2025'],
  ])('joins %j', (parts, want) => expect(joinAnd(parts, 'and')).toBe(want));
});

describe('the band of a row', () => {
  it.each([
    ['a note wins', row('cinema4d', '2025', 'not_installed', { installable: false }), 'Install failed', true, { kind: 'note', text: 'Install failed' }],
    ['Cinema 4D without a code', row('cinema4d', '2025', 'not_installed', { installable: false }), undefined, true, { kind: 'c4d_prefs', year: '2025', name: 'Cinema 4D 2025', autoUpdate: true }],
    [
      'Cinema 4D prefs missing',
      row('cinema4d', '2025', 'not_installed', { installable: false, lastErrorCode: { code: 'dcc.gui_prefs_missing', params: { year: '2024' } } }),
      undefined,
      false,
      { kind: 'c4d_prefs', year: '2024', name: 'Cinema 4D 2025', autoUpdate: false },
    ],
    ['Cinema 4D, another code', row('cinema4d', '2025', 'not_installed', { installable: false, lastError: 'x', lastErrorCode: { code: 'dcc.other', params: {} } }), undefined, true, { kind: 'not_available', tip: 'x' }],
    ['not installable', row('maya', '2025', 'not_installed', { installable: false }), undefined, true, { kind: 'not_available', tip: '' }],
    ['nothing published', row('maya', '2025', 'not_installed', { latestVersion: null }), undefined, true, { kind: 'none_published' }],
    ['installable', row('maya', '2025', 'not_installed'), undefined, false, { kind: 'install_hint', autoUpdate: false }],
    ['unmanaged, nothing installed', row('maya', '2025', 'unmanaged', { installedVersion: null }), undefined, true, { kind: 'unmanaged', installed: false }],
    ['up to date', row('maya', '2025', 'up_to_date'), undefined, true, null],
  ] as [string, InstallRow, string | undefined, boolean, unknown][])('%s', (_, r, note, auto, want) => expect(bandOf(r, note, auto)).toEqual(want));
});

describe('added folders', () => {
  it('replaces the row with the same key and path, else appends', () => {
    const rows = [row('maya', '2025', 'up_to_date'), row('blender', '4.2', 'up_to_date')];
    const same = row('maya', '2025', 'not_installed');
    const other = row('maya', '2025', 'not_installed', { installPath: '/mnt/maya2025' });
    expect(withAdded(rows, same).map((r) => r.state)).toEqual(['not_installed', 'up_to_date']);
    expect(withAdded(rows, other).map((r) => r.installPath)).toEqual(['/opt/maya-2025', '/opt/blender-4.2', '/mnt/maya2025']);
  });
});

describe('path shortening', () => {
  it.each([
    ['short', '/opt/blender-4.2', 30, '/opt/blender-4.2'],
    ['outside home', '/opt/autodesk/maya2025/very/deep/folder/bin', 25, '/opt/…/deep/folder/bin'],
    ['under a Linux home', '/home/ana/apps/portable/blender-4.2-linux-x64', 40, '/home/ana/apps/…/blender-4.2-linux-x64'],
    ['under a Windows home', 'C:\\Users\\ana\\AppData\\Local\\Programs\\Blender Foundation\\Blender 4.2', 45, 'C:\\Users\\ana\\…\\Blender Foundation\\Blender 4.2'],
    ['last segment longer than the space', '/opt/a/b/c/an-extremely-long-final-folder-name', 20, '/opt/…/an-extremely-long-final-folder-name'],
    ['too few segments to shorten', '/home/ana/x/a-folder-with-a-long-name', 10, '/home/ana/x/a-folder-with-a-long-name'],
  ])('%s', (_, path, max, want) => expect(shortenPath(path, max)).toBe(want));
});

describe('page mechanics', () => {
  const i18n = {
    t: (key: string, values?: Record<string, unknown>) => `${key} ${JSON.stringify(values)}`,
    has: (key: string) => key === 'app_v2.plugins.errors.dcc_needs_confirm',
  };
  it.each([
    ['catalogue entry, code with . and -', { code: 'dcc.needs-confirm', message: 'm', params: { app: 'Maya' } }, 'app_v2.plugins.errors.dcc_needs_confirm {"app":"Maya"}'],
    ['no entry: the English message', { code: 'dcc.running', message: 'Maya is running — close it, then uninstall' }, 'Maya is running — close it, then uninstall'],
    ['markup stays text', { code: 'x', message: '<img src=x onerror=alert(1)>' }, '<img src=x onerror=alert(1)>'],
    ['neither code nor message', {}, ''],
  ])('error text: %s', (_, e, want) => expect(errorText(e, i18n)).toBe(want));

  it.each([
    [1000, 1100, 500],
    [1000, 1600, 0],
    [1000, 4000, 0],
  ])('a scan from %i ended at %i holds "Scanning…" %i ms more', (start, end, left) => expect(scanHoldLeft(start, end)).toBe(left));

  it.each([
    ['  /opt/blender-4.2 \n', { dcc: 'blender', path: '/opt/blender-4.2', mustExist: true }],
    ['/mnt/my apps/maya;rm -rf ~', { dcc: 'blender', path: '/mnt/my apps/maya;rm -rf ~', mustExist: true }],
    ['   ', null],
  ])('add a folder %j', (path, want) => expect(addFolderArgs('blender', path)).toEqual(want));

  const key = (k: string, o: Partial<KeyboardEvent> = {}) => ({ key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, repeat: false, ...o });
  it.each([
    [key('F5'), true],
    [key('F5', { shiftKey: true }), false],
    [key('r', { ctrlKey: true }), true],
    [key('R', { metaKey: true }), true],
    [key('r', { ctrlKey: true, shiftKey: true }), false],
    [key('r', { ctrlKey: true, altKey: true }), false],
    [key('r', { ctrlKey: true, repeat: true }), false],
    [key('r'), false],
  ])('scan key %j', (e, want) => expect(isScanKey(e)).toBe(want));
});
