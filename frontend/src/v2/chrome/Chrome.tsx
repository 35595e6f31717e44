// The v2 interface's frame: title bar, side bar, notice rail and status bar around the screen.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  ChevronDown,
  ChevronsLeft,
  CircleHelp,
  CircleUser,
  ExternalLink,
  Info,
  LayoutDashboard,
  PanelLeftOpen,
  Signal,
  TriangleAlert,
  WifiOff,
} from 'lucide-preact';

import { askWithin, isRememberable, DEFAULT_SCREEN } from '../../boot';
import { defaultClient, invoke } from '../../ipc';
import { useI18n } from '../../i18n/provider';
import { resetAccountState } from '../../shell/account';
import { ConnectivityContext, latencyLevel, useConnectivity } from '../../shell/connectivity';
import { openExternal, WebPage } from '../../shell/external';
import { peekReadLastScreen, rememberScreen, takeReadLastScreen } from '../../shell/last-screen';
import { LogoMark } from '../../shell/Logo';
import { appVersion, osPlatform } from '../../shell/platform';
import { useLocation, useRouter } from '../../shell/router';
import { dragHandlers, WindowButtons } from '../../shell/WindowButtons';
import { useMenu } from '../../shell/menu';
import { SkipLink } from '../../shell/SkipLink';
import { QuitDialog } from '../QuitDialog';
import { UpdateDialog, useUpdateNotice, useUpdateWiring } from '../update/UpdateNotice';
import { Bell } from './Bell';
import { activeNavItem, NAV_BOTTOM, NAV_GROUPS, type NavItem } from './nav';
import { splitNotices, type Notice } from './notices';
import { TransfersBadge, TransfersSummary, useTransferNotices, useTransfersWorld } from './transfers';
import { useNotifyOffer } from './useNotifyOffer';
import { mountTransfersFeed } from '../../transfers/feed';
import { transfersStore } from '../../transfers/store';
import type { World } from '../../transfers/model';

const NARROW_QUERY = '(max-width: 1179.98px)';

function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => window.matchMedia(NARROW_QUERY).matches);
  useEffect(() => {
    const media = window.matchMedia(NARROW_QUERY);
    const onChange = () => setNarrow(media.matches);
    media.addEventListener('change', onChange);
    return () => media.removeEventListener('change', onChange);
  }, []);
  return narrow;
}

// Where the user left off: asked once after sign-in or start, then every rememberable screen is written down.
function useLastScreen(): boolean {
  const router = useRouter();
  const { path } = useLocation();
  const [ready, setReady] = useState(() => !peekReadLastScreen());
  const skipWrite = useRef<string | null>(null);

  useEffect(() => {
    if (ready || !takeReadLastScreen()) {
      setReady(true);
      return;
    }
    let moved = false;
    const off = router.subscribe(() => (moved = true));
    void askWithin<unknown>(defaultClient(), 'last_screen_get').then((answer) => {
      off();
      const target = isRememberable(answer) ? answer : DEFAULT_SCREEN;
      if (!isRememberable(answer)) skipWrite.current = target;
      if (!moved && target !== router.location.path) router.navigate(target, { replace: true });
      setReady(true);
    });
  }, []);

  useEffect(() => {
    if (!ready) return;
    if (skipWrite.current === path) {
      skipWrite.current = null;
      return;
    }
    skipWrite.current = null;
    if (isRememberable(path)) void rememberScreen(path, (screen) => invoke('last_screen_set', { path: screen }));
  }, [ready, path]);

  return ready;
}

function AccountMenu({ name, offline }: { name: string; offline: boolean }) {
  const { t } = useI18n();
  const router = useRouter();
  const menu = useMenu();
  const needs = t('app_v2.common.offline.needs_connection');
  const offlineTitle = `${needs} — ${t('app_v2.common.offline.web_page')}`;
  const web = (key: string, url: string) => (
    <button
      type="button"
      {...menu.itemProps}
      class="v2-menu__item"
      disabled={offline}
      title={offline ? offlineTitle : undefined}
      onClick={() => {
        menu.close(true);
        openExternal(url);
      }}
    >
      <span>{t(key)}</span>
      {offline ? <span class="v2-menu__hint">{needs}</span> : <ExternalLink size={13} aria-hidden="true" />}
    </button>
  );
  return (
    <div class="v2-account" {...menu.rootProps}>
      <button type="button" class="v2-account__trigger" aria-label={t('app_v2.common.label', { label: t('app_v2.shell.account.menu_label'), value: name })} {...menu.triggerProps}>
        <CircleUser size={16} aria-hidden="true" />
        <span class="v2-account__name">{name}</span>
        <span class="v2-account__credits">
          {t('app_v2.shell.account.credits')} <span class="v2-mono">{t('app_v2.shell.account.credits_unknown')}</span>
        </span>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {menu.open && (
        <div class="v2-menu" {...menu.menuProps}>
          {web('app_v2.shell.account.details', WebPage.accountSettings)}
          {web('app_v2.shell.account.buy_credits', WebPage.buyCredits)}
          {web('app_v2.shell.account.create_ticket', WebPage.supportTickets)}
          {web('app_v2.shell.account.support_portal', WebPage.supportPortal)}
          <div class="v2-menu__separator" role="separator" />
          <button
            type="button"
            {...menu.itemProps}
            class="v2-menu__item"
            onClick={() => {
              menu.close(false);
              void invoke('auth_logout')
                .catch(() => {})
                .then(() => {
                  resetAccountState();
                  router.navigate('/login', { replace: true });
                });
            }}
          >
            {t('app_v2.shell.account.log_out')}
          </button>
        </div>
      )}
    </div>
  );
}

function TitleBar({ name, offline, platform }: { name: string; offline: boolean; platform: string }) {
  const { t } = useI18n();
  const mac = platform === 'macos';
  return (
    <header class={`v2-titlebar${mac ? ' v2-titlebar--mac' : ''}`} {...dragHandlers()}>
      <span class="v2-titlebar__logo" role="img" aria-label="Velmora">
        <LogoMark size={20} />
        <span class="v2-titlebar__word" aria-hidden="true">
          VELMORA
        </span>
      </span>
      <div class="v2-titlebar__spacer" />
      <button
        type="button"
        class="v2-ghost"
        disabled={offline}
        title={offline ? `${t('app_v2.common.offline.needs_connection')} — ${t('app_v2.common.offline.web_page')}` : undefined}
        onClick={() => openExternal(WebPage.howItWorks)}
      >
        <CircleHelp size={14} aria-hidden="true" />
        {t('app_v2.shell.how_it_works')}
      </button>
      <AccountMenu name={name} offline={offline} />
      {!mac && (
        <WindowButtons
          labels={{
            minimize: t('app_v2.shell.window.minimize'),
            maximize: t('app_v2.shell.window.maximize'),
            close: t('app_v2.shell.window.close'),
          }}
        />
      )}
    </header>
  );
}

function SideBar({ path, narrow, offline, world }: { path: string; narrow: boolean; offline: boolean; world: World }) {
  const { t } = useI18n();
  const router = useRouter();
  const [expanded, setExpanded] = useState(false);
  useEffect(() => {
    if (!narrow) setExpanded(false);
  }, [narrow]);
  const active = activeNavItem(path);
  const rail = narrow && !expanded;
  const v2Shown = document.documentElement.getAttribute('data-ui') === 'v2';

  const link = (item: NavItem) => {
    if (item.v2Only && !v2Shown) return null;
    const label = t(item.label);
    const Icon = item.icon;
    return (
      <li key={item.id}>
        <a
          href={item.path}
          class={`v2-nav__item${active === item.id ? ' v2-nav__item--active' : ''}`}
          aria-current={active === item.id ? 'page' : undefined}
          aria-label={rail ? label : undefined}
          title={rail ? label : undefined}
          onClick={(e) => {
            e.preventDefault();
            setExpanded(false);
            router.navigate(item.path);
          }}
        >
          <Icon size={18} aria-hidden="true" />
          {!rail && <span>{label}</span>}
          {item.id === 'transfers' ? <TransfersBadge world={world} rail={rail} /> : null}
        </a>
      </li>
    );
  };

  const dashboard = t('app_v2.shell.nav.render_dashboard');
  return (
    <nav
      class={`v2-sidebar${rail ? ' v2-sidebar--rail' : ''}${narrow && expanded ? ' v2-sidebar--overlay' : ''}`}
      aria-label={t('app_v2.shell.nav.label')}
    >
      {narrow && (
        <button
          type="button"
          class="v2-sidebar__toggle"
          aria-expanded={expanded}
          aria-label={t(expanded ? 'app_v2.shell.nav.collapse' : 'app_v2.shell.nav.expand')}
          title={t(expanded ? 'app_v2.shell.nav.collapse' : 'app_v2.shell.nav.expand')}
          onClick={() => setExpanded(!expanded)}
        >
          {expanded ? <ChevronsLeft size={18} aria-hidden="true" /> : <PanelLeftOpen size={18} aria-hidden="true" />}
        </button>
      )}
      <div class="v2-sidebar__groups">
        {NAV_GROUPS.map((group) => (
          <div class="v2-nav__group" key={group.title}>
            {!rail && <h2 class="v2-nav__title">{t(group.title)}</h2>}
            <ul class="v2-nav__list">{group.items.map(link)}</ul>
          </div>
        ))}
      </div>
      <div class="v2-sidebar__bottom">
        <ul class="v2-nav__list">{link(NAV_BOTTOM)}</ul>
        <button
          type="button"
          class="v2-nav__item v2-nav__external"
          disabled={offline}
          aria-label={rail ? dashboard : undefined}
          title={offline ? `${t('app_v2.common.offline.needs_connection')} — ${t('app_v2.common.offline.web_page')}` : rail ? dashboard : undefined}
          onClick={() => openExternal(WebPage.renderDashboard)}
        >
          <LayoutDashboard size={18} aria-hidden="true" />
          {!rail && (
            <>
              <span>{dashboard}</span>
              <ExternalLink size={12} aria-hidden="true" />
            </>
          )}
        </button>
      </div>
    </nav>
  );
}

function NoticeRail({ notices }: { notices: Notice[] }) {
  const { t } = useI18n();
  const [expanded, setExpanded] = useState(false);
  if (notices.length === 0) return null;
  const { shown, folded } = splitNotices(notices, expanded);
  return (
    <section class="v2-notices" aria-label={t('app_v2.shell.notices.label')}>
      {shown.map((n) => (
        <div key={n.id} class={`v2-notice v2-notice--${n.level}`} role={n.level === 'warn' ? 'alert' : 'status'} data-notice={n.id}>
          {n.level === 'warn' ? <TriangleAlert size={16} aria-hidden="true" /> : <Info size={16} aria-hidden="true" />}
          <div class="v2-notice__body">
            <p class="v2-notice__text">{n.text}</p>
            {n.detail && <p class="v2-notice__detail">{n.detail}</p>}
          </div>
          {(n.actions || n.status) && (
            <div class="v2-notice__actions">
              {n.status && (
                <span class="v2-notice__status">
                  {n.status.icon}
                  {n.status.label}
                </span>
              )}
              {n.actions?.map((a) => (
                <button
                  key={a.label}
                  type="button"
                  class={`v2-button v2-button--small${a.variant ? ` v2-button--${a.variant}` : ''}`}
                  disabled={a.disabled}
                  aria-disabled={a.inert ? 'true' : undefined}
                  data-inert={a.inert ? 'true' : undefined}
                  title={a.inert}
                  aria-haspopup={a.opensDialog ? 'dialog' : undefined}
                  onClick={a.inert ? undefined : a.onClick}
                >
                  {a.label}
                </button>
              ))}
            </div>
          )}
        </div>
      ))}
      {(folded > 0 || expanded) && (
        <button type="button" class="v2-notices__more" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
          {expanded ? t('app_v2.shell.notices.fewer') : t('app_v2.shell.notices.more', { n: folded })}
        </button>
      )}
    </section>
  );
}

function StatusBar({ offline, latencyMs, version, world }: { offline: boolean; latencyMs?: number; version: string; world: World }) {
  const { t } = useI18n();
  const router = useRouter();
  const level = latencyMs === undefined ? 'unknown' : latencyLevel(latencyMs);
  return (
    <footer class="v2-statusbar" aria-label={t('app_v2.shell.status.label')}>
      {offline ? (
        <span class="v2-status__net v2-status__net--bad" title={t('app_v2.shell.status.offline_title')}>
          <WifiOff size={12} aria-hidden="true" />
          {t('app_v2.shell.status.offline_value')}
        </span>
      ) : (
        <span class={`v2-status__net v2-status__net--${level}`} title={t('app_v2.shell.status.online_title')}>
          <Signal size={12} aria-hidden="true" />
          {latencyMs !== undefined && t('app_v2.shell.status.latency', { ms: latencyMs })}
        </span>
      )}
      {version && <span class="v2-status__version">v{version}</span>}
      <button type="button" class="v2-status__link" onClick={() => router.navigate('/settings')}>
        {t('app_v2.shell.status.prefs')}
      </button>
      <button type="button" class="v2-status__link" title={t('app_v2.shell.status.logs_title')} onClick={() => invoke('open_log_dir').catch(() => {})}>
        {t('app_v2.shell.status.logs')}
      </button>
      <div class="v2-status__spacer" />
      <TransfersSummary world={world} />
      <Bell offline={offline} />
    </footer>
  );
}

export function V2Chrome({ children }: { children?: ComponentChildren }) {
  const { t, formatTime } = useI18n();
  const { path } = useLocation();
  const ready = useLastScreen();
  const net = useConnectivity();
  const narrow = useNarrow();
  const [platform, setPlatform] = useState('');
  const [version, setVersion] = useState('');

  useEffect(() => {
    void osPlatform().then(setPlatform);
    void appVersion().then(setVersion);
  }, []);
  useEffect(() => mountTransfersFeed(), []);
  useEffect(() => transfersStore.setOffline(net.offline), [net.offline]);
  const world = useTransfersWorld();
  const transferNotices = useTransferNotices();
  const notifyOffer = useNotifyOffer();
  useUpdateWiring();
  const updateNotice = useUpdateNotice(net.offline);

  const notices: Notice[] = [];
  if (net.offline) {
    notices.push({
      id: 'api-unreachable',
      level: 'warn',
      text: t('app_v2.shell.offline.notice'),
      detail: net.lastGood !== undefined ? t('app_v2.shell.offline.data_as_of', { time: formatTime(net.lastGood) }) : undefined,
    });
  }

  if (updateNotice) notices.push(updateNotice);
  if (notifyOffer) notices.push(notifyOffer);
  notices.push(...transferNotices);

  const name = net.user?.username || net.user?.email || t('app_v2.shell.account.fallback_name');
  return (
    <div class="v2-app">
      <SkipLink class="v2-skip" target="v2-main" label={t('app_v2.shell.skip_to_content')} />
      <TitleBar name={name} offline={net.offline} platform={platform} />
      <div class="v2-body">
        <SideBar path={path} narrow={narrow} offline={net.offline} world={world} />
        <div class="v2-content" id="v2-content-column">
          <NoticeRail notices={notices} />
          <main class="v2-main" id="v2-main" tabIndex={-1}>
            {ready ? <ConnectivityContext.Provider value={net}>{children}</ConnectivityContext.Provider> : null}
          </main>
        </div>
      </div>
      <StatusBar offline={net.offline} latencyMs={net.latencyMs} version={version} world={world} />
      <QuitDialog />
      <UpdateDialog />
    </div>
  );
}
