// The legacy PLUGIN tab's English texts and its two notices, derived from the same installation rows as the
// current Plugins screen (../v2/plugins/model).
import { DCC_NAMES, dccsFor, isInstalled, primaryVerb, type InstallRow, type Platform } from '../v2/plugins/model';

const plural = (n: number, one: string, many: string): string => `${n} ${n === 1 ? one : many}`;

/** Install is offered and enabled: the plug-in is published (or the registry could not say) and the app is usable. */
export const installEnabled = (r: InstallRow): boolean => r.state === 'not_installed' && primaryVerb(r) === 'install';

/** "3 versions across 2 apps detected · 1 up to date · 1 update available · 1 not installed (1 needs setup first)". */
export function legacySummary(rows: InstallRow[], loading: boolean): string {
  if (loading) return 'Reading installed apps…';
  if (rows.length === 0) return 'No 3D apps detected yet';
  const apps = new Set(rows.map((r) => r.dcc)).size;
  const count = (state: string) => rows.filter((r) => r.state === state).length;
  const ready = rows.filter(installEnabled).length;
  const setup = count('not_installed') - ready;
  let line = `${plural(rows.length, 'version', 'versions')} ${apps === 1 ? 'of' : 'across'} ${plural(apps, 'app', 'apps')} detected`;
  line += ` · ${count('up_to_date')} up to date · ${count('update_available')} update available · ${ready} not installed`;
  if (setup > 0) line += ` (${setup} ${setup === 1 ? 'needs' : 'need'} setup first)`;
  return line;
}

/** The footer's scan line. */
export function lastScannedText(scanAt: number | null, now: number, scanning: boolean, checking: boolean): string {
  if (scanning) return 'Scanning…';
  if (checking) return 'Checking plugins…';
  if (scanAt === null) return 'Not scanned yet';
  const secs = Math.max(0, (now - scanAt) / 1000);
  if (secs < 60) return 'Last scanned just now';
  if (secs < 3600) return `Last scanned ${Math.floor(secs / 60)} min ago`;
  if (secs < 86400) return `Last scanned ${Math.floor(secs / 3600)} h ago`;
  const days = Math.floor(secs / 86400);
  return days === 1 ? 'Last scanned yesterday' : `Last scanned ${days} days ago`;
}

export type LegacyVerb = 'install' | 'update' | 'repair' | 'finish';

/** A row's one button: its verb and, when disabled, why; null for unsupported and unmanaged rows. */
export function legacyButton(r: InstallRow): { verb: LegacyVerb; label: string; disabledReason: string | null } | null {
  switch (r.state) {
    case 'not_installed': {
      let reason: string | null = null;
      if (!r.installable) reason = r.lastError || 'Not available on this computer';
      else if (!installEnabled(r)) reason = 'No plugin published for this app yet';
      return { verb: 'install', label: 'Install', disabledReason: reason };
    }
    case 'update_available':
      return { verb: 'update', label: 'Update', disabledReason: null };
    case 'up_to_date':
      return { verb: 'update', label: 'Update', disabledReason: 'Already the latest version' };
    case 'needs_repair':
      return { verb: 'repair', label: 'Repair', disabledReason: null };
    case 'waiting_restart':
      return { verb: 'finish', label: 'Finish now', disabledReason: null };
    default:
      return null;
  }
}

/** The note after an install or update answered. */
export function installAnswerText(answer: unknown, r: InstallRow): string {
  return answer === 'deferred' ? `Downloaded — close ${DCC_NAMES[r.dcc]}; it finishes on its own next time Velmora starts, or click Finish now.` : '';
}

/** The note after a failed install or update. */
export function installErrorText(e: unknown): string {
  const o = e && typeof e === 'object' ? (e as Record<string, unknown>) : {};
  if (o.code === 'dcc.not-published') return 'No plugin published for this app yet.';
  return typeof o.message === 'string' && o.message !== '' ? o.message : 'Install failed.';
}

/** The note after a repair answered. */
export const repairAnswerText = (answer: unknown): string => (answer === 'healthy' ? '' : `Repaired (was ${String(answer)}).`);

export interface UninstallReport {
  plugin_dir_removed?: unknown;
  pointers_removed?: unknown;
  staged_removed?: unknown;
  marker_removed?: unknown;
  backups_removed?: unknown;
  unmanaged_rows?: unknown;
}

const positive = (v: unknown): boolean => typeof v === 'number' && v > 0;

/** The note after an uninstall. */
export function uninstallText(report: UninstallReport | null | undefined, shared: boolean): string {
  const o = report ?? {};
  const removed =
    o.plugin_dir_removed === true || o.staged_removed === true || o.marker_removed === true || positive(o.pointers_removed) || positive(o.backups_removed) || positive(o.unmanaged_rows);
  if (!removed) return 'Nothing to remove.';
  return shared
    ? 'Uninstalled — auto-manage is off for every version; use ··· → Manage this version to turn it back on (for all of them).'
    : 'Uninstalled — auto-manage is off for this version; use ··· → Manage this version to turn it back on.';
}

/** The unsupported rows' line: "Not supported on the farm: names (farm accepts …) · n have the plugin installed". */
export function unsupportedLine(rows: InstallRow[], accepts: string[]): string {
  const names = rows.map((r) => `${DCC_NAMES[r.dcc]} ${r.version}`).join(', ');
  const installed = rows.filter(isInstalled).length;
  let line = `Not supported on the farm: ${names}`;
  if (accepts.length > 0) line += ` (farm accepts ${accepts.join(', ')})`;
  if (installed > 0) line += ` · ${installed} ${installed === 1 ? 'has' : 'have'} the plugin installed`;
  return line;
}

/** The application list of the add card, Maya first. */
export function addCardDccs(platform: Platform): InstallRow['dcc'][] {
  const offered = new Set(dccsFor(platform));
  return (['maya', '3dsmax', 'blender', 'houdini', 'cinema4d'] as const).filter((d) => offered.has(d));
}

// ---- Notices of the legacy shell ----

export interface LegacyScan {
  app_uninstaller: string | null;
  plugin_markers: { kind: string; path: string }[];
}

export function parseLegacyScan(v: unknown): LegacyScan {
  const o = v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
  const markers = Array.isArray(o.plugin_markers) ? o.plugin_markers : [];
  return {
    app_uninstaller: typeof o.app_uninstaller === 'string' && o.app_uninstaller !== '' ? o.app_uninstaller : null,
    plugin_markers: markers
      .map((m) => (m && typeof m === 'object' ? (m as Record<string, unknown>) : {}))
      .filter((m) => typeof m.path === 'string')
      .map((m) => ({ kind: typeof m.kind === 'string' ? m.kind : '', path: m.path as string })),
  };
}

export const LEGACY_APP_TEXT =
  'The previous Velmora App was found on this machine. Running both apps causes duplicate Velmora menus in your 3D software and submits may take the old path.';

const MARKER_LABELS: Record<string, string> = {
  max_startup_dir: '3ds Max startup scripts',
  max_startup_file: '3ds Max startup script (older install)',
  maya_scripts_dir: 'Maya scripts',
  maya_user_setup_block: 'Maya userSetup.mel autoload block',
};

export const markerLabel = (kind: string): string => MARKER_LABELS[kind] ?? kind;

/** Whether the old app left anything behind. */
export const legacyFound = (s: LegacyScan): boolean => s.app_uninstaller !== null || s.plugin_markers.length > 0;

/** The dismissal key of the old-app notice: the uninstaller path (or "-") and the marker paths. */
export const legacyAppKey = (s: LegacyScan): string => [s.app_uninstaller ?? '-', ...s.plugin_markers.map((m) => m.path)].join('|');

/** The result of "Remove old plugin files". */
export function cleanupResultText(results: unknown): string {
  const list = Array.isArray(results) ? results.map((r) => (r && typeof r === 'object' ? (r as Record<string, unknown>) : {})) : [];
  const failed = list.filter((r) => r.ok !== true);
  if (failed.length === 0) return 'Old plugin files removed.';
  return `${failed.length} item(s) could not be removed (close 3ds Max / Maya and retry): ${failed.map((r) => String(r.error ?? '')).join('; ')}`;
}

export const UNINSTALLER_OPENED = "The old app's uninstaller was opened — confirm the removal there.";

/** The waiting-plug-ins notice: its text and dismissal key, or null when nothing waits. */
export function waitingNotice(rows: InstallRow[]): { text: string; key: string } | null {
  const waiting = rows.filter((r) => r.state === 'waiting_restart');
  if (waiting.length === 0) return null;
  const names = [...new Set(waiting.map((r) => DCC_NAMES[r.dcc]))];
  const key = `${waiting.length}|${names.join(',')}`;
  if (waiting.length === 1) {
    const app = names[0] ?? 'the 3D app';
    return { key, text: `1 plugin is waiting for a restart — close ${app}; it finishes on its own next time Velmora starts, or click Finish now on the PLUGIN tab.` };
  }
  const apps = names.length > 0 ? names.join(', ') : 'the 3D apps';
  return {
    key,
    text: `${waiting.length} plugins are waiting for a restart — close ${apps}; they finish on their own next time Velmora starts, or click Finish now on the PLUGIN tab.`,
  };
}
