import { describe, expect, it } from 'vitest';

import { firstRunApps, firstRunLines, parseRows, type InstallRow, type PluginState } from '../v2/plugins/model';
import {
  addCardDccs,
  cleanupResultText,
  installAnswerText,
  installErrorText,
  lastScannedText,
  legacyAppKey,
  legacyButton,
  legacyFound,
  legacySummary,
  parseLegacyScan,
  repairAnswerText,
  uninstallText,
  unsupportedLine,
  waitingNotice,
} from './plugin-texts';

// Rows as `dcc_detect_cached` answers them, read through the screen's own parser.
function rows(list: Array<[string, string, PluginState, Record<string, unknown>?]>): InstallRow[] {
  return parseRows(
    list.map(([dcc, version, state, plugin]) => ({
      dcc,
      version,
      install_path: `/opt/${dcc}-${version}`,
      last_seen_at: 100,
      plugin: { state, installable: true, installed_version: state === 'not_installed' ? null : '1.2.0', latest_version: '1.3.0', managed: true, ...plugin },
    })),
  );
}

describe('legacy summary line', () => {
  it.each([
    [[], false, 'No 3D apps detected yet'],
    [[], true, 'Reading installed apps…'],
    [
      [
        ['maya', '2024', 'up_to_date'],
        ['maya', '2025', 'update_available'],
        ['blender', '4.2', 'not_installed'],
        ['blender', '4.3', 'not_installed', { installable: false }],
      ],
      false,
      '4 versions across 2 apps detected · 1 up to date · 1 update available · 1 not installed (1 needs setup first)',
    ],
    [[['maya', '2024', 'not_installed', { latest_version: null }], ['maya', '2025', 'not_installed', { installable: false }]], false, '2 versions of 1 app detected · 0 up to date · 0 update available · 0 not installed (2 need setup first)'],
    [[['houdini', '20.5', 'up_to_date']], false, '1 version of 1 app detected · 1 up to date · 0 update available · 0 not installed'],
  ] as const)('%# %s', (list, loading, want) => {
    expect(legacySummary(rows(list as never), loading)).toBe(want);
  });
});

describe('legacy footer scan line', () => {
  const now = 10 * 86400_000;
  it.each([
    [null, false, false, 'Not scanned yet'],
    [now - 59_000, false, false, 'Last scanned just now'],
    [now - 60_000, false, false, 'Last scanned 1 min ago'],
    [now - 59 * 60_000, false, false, 'Last scanned 59 min ago'],
    [now - 3600_000, false, false, 'Last scanned 1 h ago'],
    [now - 86400_000, false, false, 'Last scanned yesterday'],
    [now - 3 * 86400_000, false, false, 'Last scanned 3 days ago'],
    [now, true, true, 'Scanning…'],
    [now, false, true, 'Checking plugins…'],
  ])('%# %s', (at, scanning, checking, want) => {
    expect(lastScannedText(at, now, scanning, checking)).toBe(want);
  });
});

describe('legacy row button', () => {
  it.each([
    ['not_installed', {}, 'Install', null],
    ['not_installed', { latest_version: null }, 'Install', 'No plugin published for this app yet'],
    ['not_installed', { installable: false, last_error: 'prefs folder missing' }, 'Install', 'prefs folder missing'],
    ['not_installed', { installable: false }, 'Install', 'Not available on this computer'],
    ['update_available', {}, 'Update', null],
    ['up_to_date', {}, 'Update', 'Already the latest version'],
    ['needs_repair', {}, 'Repair', null],
    ['waiting_restart', {}, 'Finish now', null],
  ] as const)('%s %o', (state, plugin, label, reason) => {
    const b = legacyButton(rows([['maya', '2024', state, plugin]])[0]);
    expect(b?.label).toBe(label);
    expect(b?.disabledReason).toBe(reason);
  });

  it('gives unsupported and unmanaged rows no button', () => {
    for (const r of rows([['maya', '2019', 'unsupported'], ['maya', '2024', 'unmanaged']])) expect(legacyButton(r)).toBeNull();
  });
});

describe('legacy row notes', () => {
  const maya = rows([['maya', '2024', 'update_available']])[0];
  it('names the application of a deferred install and says nothing after a plain one', () => {
    expect(installAnswerText('deferred', maya)).toBe('Downloaded — close Maya; it finishes on its own next time Velmora starts, or click Finish now.');
    expect(installAnswerText('installed', maya)).toBe('');
  });
  it.each([
    [{ code: 'dcc.not-published', message: 'x' }, 'No plugin published for this app yet.'],
    [{ code: 'dcc.download-failed', message: 'HTTP 502 from the registry' }, 'HTTP 502 from the registry'],
    [{}, 'Install failed.'],
    ['boom', 'Install failed.'],
  ])('install failure %#', (e, want) => expect(installErrorText(e)).toBe(want));
  it('reports a repair only when it was not healthy', () => {
    expect(repairAnswerText('healthy')).toBe('');
    expect(repairAnswerText('reinstalled')).toBe('Repaired (was reinstalled).');
  });
  it.each([
    [{ plugin_dir_removed: false, pointers_removed: 0, staged_removed: false, marker_removed: false, backups_removed: 0, unmanaged_rows: 0 }, false, 'Nothing to remove.'],
    [{ plugin_dir_removed: true }, false, 'Uninstalled — auto-manage is off for this version; use ··· → Manage this version to turn it back on.'],
    [{ unmanaged_rows: 2 }, true, 'Uninstalled — auto-manage is off for every version; use ··· → Manage this version to turn it back on (for all of them).'],
    [null, false, 'Nothing to remove.'],
  ])('uninstall %#', (report, shared, want) => expect(uninstallText(report, shared)).toBe(want));
});

describe('legacy unsupported line', () => {
  it('names the versions, the farm ranges and how many have the plugin', () => {
    const list = rows([['maya', '2019', 'unsupported', { installed_version: null }], ['maya', '2020', 'unsupported']]);
    expect(unsupportedLine(list, ['Maya 2022 – 2027'])).toBe('Not supported on the farm: Maya 2019, Maya 2020 (farm accepts Maya 2022 – 2027) · 1 has the plugin installed');
    expect(unsupportedLine(list.slice(0, 1), [])).toBe('Not supported on the farm: Maya 2019');
  });
});

describe('platform lists', () => {
  it('leaves 3ds Max out on macOS and Linux, in the add card and in the first-run lines', () => {
    const list = rows([['3dsmax', '2025', 'not_installed'], ['maya', '2024', 'up_to_date'], ['maya', '2025', 'needs_repair'], ['blender', '4.2', 'up_to_date']]);
    expect(addCardDccs('windows')).toEqual(['maya', '3dsmax', 'blender', 'houdini', 'cinema4d']);
    for (const p of ['macos', 'linux'] as const) {
      expect(addCardDccs(p)).toEqual(['maya', 'blender', 'houdini', 'cinema4d']);
      expect(firstRunLines(list, p).map((l) => l.dcc)).toEqual(['blender', 'maya']);
    }
    expect(firstRunLines(list, 'windows')).toEqual([
      { dcc: 'blender', versions: ['4.2'], verb: null, version: null },
      { dcc: '3dsmax', versions: ['2025'], verb: 'install', version: '2025' },
      { dcc: 'maya', versions: ['2024', '2025'], verb: 'repair', version: '2025' },
    ]);
  });
  it('names the applications jobs come from, without 3ds Max on macOS and Linux', () => {
    expect(firstRunApps('windows')).toEqual(['3ds Max', 'Maya', 'Cinema 4D', 'Blender']);
    expect(firstRunApps('linux')).toEqual(['Maya', 'Cinema 4D', 'Blender']);
    expect(firstRunApps('macos')).toEqual(['Maya', 'Cinema 4D', 'Blender']);
  });
  it('offers no first-run verb for an install that is not possible', () => {
    const list = rows([['maya', '2024', 'not_installed', { installable: false }], ['maya', '2024', 'waiting_restart']]);
    expect(firstRunLines(list, 'linux')).toEqual([{ dcc: 'maya', versions: ['2024'], verb: 'finish', version: '2024' }]);
  });
});

describe('legacy notices', () => {
  it('finds the old app by its uninstaller or any marker, and keys the dismissal by their paths', () => {
    const none = parseLegacyScan({ app_uninstaller: null, plugin_markers: [] });
    const markers = parseLegacyScan({ app_uninstaller: null, plugin_markers: [{ kind: 'maya_scripts_dir', path: '/home/a/maya/scripts/vlx' }] });
    const both = parseLegacyScan({ app_uninstaller: '/opt/old/uninstall', plugin_markers: [{ kind: 'max_startup_dir', path: 'A' }, { kind: 'x', path: 'B' }] });
    expect([none, markers, both].map(legacyFound)).toEqual([false, true, true]);
    expect(legacyAppKey(markers)).toBe('-|/home/a/maya/scripts/vlx');
    expect(legacyAppKey(both)).toBe('/opt/old/uninstall|A|B');
    expect(parseLegacyScan('junk')).toEqual({ app_uninstaller: null, plugin_markers: [] });
  });
  it('lists the cleanup failures', () => {
    expect(cleanupResultText([{ ok: true }])).toBe('Old plugin files removed.');
    expect(cleanupResultText([{ ok: true }, { ok: false, error: 'busy' }, { ok: false, error: 'denied' }])).toBe(
      '2 item(s) could not be removed (close 3ds Max / Maya and retry): busy; denied',
    );
  });
  it('counts waiting plug-ins with the names of their applications', () => {
    expect(waitingNotice(rows([['maya', '2024', 'up_to_date']]))).toBeNull();
    expect(waitingNotice(rows([['maya', '2024', 'waiting_restart']]))).toEqual({
      key: '1|Maya',
      text: '1 plugin is waiting for a restart — close Maya; it finishes on its own next time Velmora starts, or click Finish now on the PLUGIN tab.',
    });
    expect(waitingNotice(rows([['maya', '2024', 'waiting_restart'], ['maya', '2025', 'waiting_restart'], ['blender', '4.2', 'waiting_restart']]))).toEqual({
      key: '3|Maya,Blender',
      text: '3 plugins are waiting for a restart — close Maya, Blender; they finish on their own next time Velmora starts, or click Finish now on the PLUGIN tab.',
    });
  });
});
