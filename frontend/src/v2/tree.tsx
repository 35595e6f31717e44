// The v2 interface: its routes inside the translation provider, with the theme and text-size controllers and
// the page's one subscription to forced sign-outs.
import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';

import { defaultClient, invoke } from '../ipc';
import { jobFeed } from '../jobs/live';
import { TranslationProvider } from '../i18n/provider';
import { resetAccountState } from '../shell/account';
import { useLocation, type RouteDef } from '../shell/router';
import { currentRouter, type TreeModule } from '../shell/tree-module';
import { V2Chrome } from './chrome/Chrome';
import { V2Login } from './login/Login';
import { QuitDialog } from './QuitDialog';
import { chosenTheme, onThemeChosen, resolveTheme } from './theme';
import { LAYOUT_FITS, zoomAllowed, zoomStep, ZOOM_KEY } from './zoom';
import { osPlatform } from '../shell/platform';
import { JobsScreen } from './jobs/JobsScreen';
import { TransfersScreen } from './transfers/TransfersScreen';
import { SpacesScreen } from './spaces/SpacesScreen';
import { PluginsScreen } from './plugins/PluginsScreen';
import { lazyScreen } from './lazy';

// The job page and the settings are opened far less often than the lists: their code loads the first time each is
// shown.
const JobDetail = lazyScreen(() => import('./jobs/JobDetail').then((m) => m.JobDetail));
const SettingsScreen = lazyScreen(() => import('./settings/SettingsScreen').then((m) => m.SettingsScreen));

let forceLogoutFollowed = false;

/**
 * The sign-in screen opens with the reason of a sign-out the service forced. It listens on the page's one job
 * feed rather than opening a subscription of its own.
 */
export function followForcedSignOut(): void {
  if (forceLogoutFollowed) return;
  forceLogoutFollowed = true;
  jobFeed.listen({
    message: (m) => {
      if (m.kind !== 'forceLogout') return;
      resetAccountState();
      const reason = m.reason === 'expired' ? 'expired' : 'force';
      currentRouter()?.navigate(`/login?reason=${reason}`, { replace: true });
    },
  });
}

function useTheme(): void {
  useEffect(() => {
    const html = document.documentElement;
    const wasDark = html.classList.contains('dark');
    const media = window.matchMedia('(prefers-color-scheme: light)');
    let setting: unknown = chosenTheme() ?? 'dark';
    const apply = () => html.classList.toggle('dark', resolveTheme(setting, media.matches) === 'dark');
    apply();
    if (chosenTheme() === undefined) {
      invoke<{ uiTheme?: unknown }>('app_settings_get').then(
        (s) => {
          if (chosenTheme() !== undefined) return;
          setting = s?.uiTheme;
          apply();
        },
        () => {},
      );
    }
    const offChosen = onThemeChosen((next) => {
      setting = next;
      apply();
    });
    media.addEventListener('change', apply);
    return () => {
      offChosen();
      media.removeEventListener('change', apply);
      html.classList.toggle('dark', wasDark);
    };
  }, []);
}

function useZoom(): void {
  useEffect(() => {
    if (!zoomAllowed(LAYOUT_FITS)) return;
    let level = Number(window.localStorage.getItem(ZOOM_KEY)) || 1;
    let mac = false;
    void osPlatform().then((p) => (mac = p === 'macos'));
    const onKey = (e: KeyboardEvent) => {
      const next = zoomStep(e, mac, level);
      if (next === undefined) return;
      e.preventDefault();
      level = next;
      window.localStorage.setItem(ZOOM_KEY, String(level));
      invoke('ui_zoom_set', { scale: level }).catch(() => {});
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

function Root({ children }: { children?: ComponentChildren }) {
  useTheme();
  useZoom();
  useEffect(() => followForcedSignOut(), []);
  return <TranslationProvider client={defaultClient()}>{children}</TranslationProvider>;
}

function LoginGroup({ children }: { children?: ComponentChildren }) {
  return (
    <>
      {children}
      <QuitDialog />
    </>
  );
}

/**
 * A screen that comes with a later version: an empty frame marked with its path. The assistant's route is one
 * such place: conversations happen on the job's page on the web, so it loads and calls nothing.
 */
function Pending() {
  const { path } = useLocation();
  return <div class="v2-pending" data-v2-pending={path} />;
}

const routes: RouteDef[] = [
  { path: '/', redirect: '/login' },
  { path: '/login', layout: LoginGroup, screen: V2Login },
  { path: '/jobs', layout: V2Chrome, screen: JobsScreen },
  { path: '/jobs/:id', layout: V2Chrome, screen: JobDetail },
  { path: '/assistant', layout: V2Chrome, screen: Pending },
  { path: '/spaces', layout: V2Chrome, screen: SpacesScreen },
  { path: '/transfers', layout: V2Chrome, screen: TransfersScreen },
  { path: '/dcc-setup', layout: V2Chrome, screen: PluginsScreen },
  { path: '/settings', layout: V2Chrome, screen: SettingsScreen },
  { path: '/download', redirect: '/transfers' },
  { path: '*', redirect: '/jobs' },
];

export const v2Tree: TreeModule = { routes, Root };
