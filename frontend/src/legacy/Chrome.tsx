// The legacy interface's frame: title bar with the account menu, tabs, notices panel and the refresh keys.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Bell, ChevronDown, CircleHelp, Settings } from 'lucide-preact';

import { channel, invoke } from '../ipc';
import { isCurrentAccount, captureAccount, resetAccountState, account } from '../shell/account';
import { ConnectivityContext, latencyLevel, useConnectivity } from '../shell/connectivity';
import { openExternal, WebPage } from '../shell/external';
import { Logo } from '../shell/Logo';
import { useMenu } from '../shell/menu';
import { noticeStore } from '../shell/notices';
import { useOutside } from '../shell/outside';
import { appVersion, osPlatform } from '../shell/platform';
import { useLocation, useRouter } from '../shell/router';
import { SkipLink } from '../shell/SkipLink';
import { useStore } from '../shell/store';
import { dragHandlers, WindowButtons } from '../shell/WindowButtons';
import { raise, RefreshEvent } from '../shell/window-events';
import { BackgroundTasks } from './BackgroundTasks';
import { jobNoticeText, type JobMessage } from './job-notices';
import { LegacyPluginNotices } from './PluginNotices';
import { LegacyUpdateNotice } from './UpdateNotice';

const TABS = [
  { path: '/spaces', label: 'SPACES' },
  { path: '/jobs', label: 'RENDER JOBS' },
  { path: '/download', label: 'DOWNLOAD' },
  { path: '/dcc-setup', label: 'PLUGIN' },
];

/** The legacy preferences' credit line: two decimals in en-US and "credits", or "—". */
export function formatCredits(credits: unknown): string {
  if (typeof credits !== 'number' || !Number.isFinite(credits)) return '—';
  return `${credits.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })} credits`;
}

// One realtime subscription for the page: forced sign-outs and the notices of finished and failed jobs.
let subscribed = false;
function subscribeRealtime(onLogout: () => void): void {
  if (subscribed) return;
  subscribed = true;
  const announced = new Set<string>();
  const feed = channel<JobMessage>((m) => {
    if (!m || typeof m !== 'object') return;
    if (m.kind === 'forceLogout') {
      onLogout();
      return;
    }
    if (m.userId !== account.currentUserId) return;
    const text = jobNoticeText(m, Date.now() / 1000);
    if (text === undefined) return;
    const key = `${m.backendJobId}\u0000${text}`;
    if (announced.has(key)) return;
    announced.add(key);
    noticeStore.pushNotification(text);
  });
  invoke('realtime_subscribe', { onEvent: feed }).catch(() => {
    subscribed = false;
  });
}

export function logOut(navigate: (to: string) => void): void {
  void invoke('auth_logout')
    .catch(() => {})
    .then(() => {
      resetAccountState();
      navigate('/login');
    });
}

function AccountMenu({ name, credits, onAbout }: { name: string; credits: string; onAbout: () => void }) {
  const router = useRouter();
  const menu = useMenu();
  const item = (label: string, act: () => void, refocus = true) => (
    <button
      type="button"
      {...menu.itemProps}
      class="legacy-menu__item"
      onClick={() => {
        menu.close(refocus);
        act();
      }}
    >
      {label}
    </button>
  );
  return (
    <div class="legacy-account" {...menu.rootProps}>
      <button type="button" class="legacy-account__trigger" {...menu.triggerProps}>
        <span>{name}</span>
        <span class="legacy-account__credits">{credits}</span>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {menu.open && (
        <div class="legacy-menu" {...menu.menuProps}>
          {item('Account details', () => openExternal(WebPage.accountSettings))}
          {item('Buy credits', () => openExternal(WebPage.buyCredits))}
          {item('Create ticket', () => openExternal(WebPage.supportTickets))}
          {item('Support portal', () => openExternal(WebPage.supportPortal))}
          {item('About', onAbout)}
          {item('Log out', () => logOut((to) => router.navigate(to, { replace: true })), false)}
        </div>
      )}
    </div>
  );
}

const FOCUSABLE = 'button:not(:disabled), a[href], input:not(:disabled), [tabindex]:not([tabindex="-1"])';

// A modal dialog: the page behind is inert under a backdrop, focus starts inside and Tab cycles there, Escape
// closes, and focus goes back to what had it before (the account menu's button, as the chosen item refocused it).
function AboutDialog({ version, onClose }: { version: string; onClose: () => void }) {
  const ref = useRef<HTMLDialogElement>(null);
  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const opener = document.activeElement as HTMLElement | null;
    dialog.showModal();
    dialog.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    return () => {
      if (dialog.open) dialog.close();
      if (opener?.isConnected) opener.focus();
    };
  }, []);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
      return;
    }
    if (e.key !== 'Tab' || !ref.current) return;
    const list = [...ref.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (list.length === 0) return;
    const at = list.indexOf(document.activeElement as HTMLElement);
    const wrap = e.shiftKey ? at <= 0 : at === list.length - 1;
    if (!wrap) return;
    e.preventDefault();
    list[e.shiftKey ? list.length - 1 : 0].focus();
  };
  return (
    <dialog
      ref={ref}
      class="legacy-about"
      aria-labelledby="legacy-about-title"
      onKeyDown={onKeyDown}
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
    >
      <h2 id="legacy-about-title">About Velmora</h2>
      <p>Version {version || '—'}</p>
      <button type="button" class="legacy-button" onClick={onClose}>
        Close
      </button>
    </dialog>
  );
}

function NoticesPanel() {
  const [open, setOpen] = useState(false);
  const list = useStore(noticeStore, (s) => s.notifications);
  const ref = useOutside(open, () => setOpen(false));
  return (
    <div class="legacy-notices" ref={ref}>
      <button type="button" class="legacy-icon-button" aria-label="Notifications" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Bell size={16} aria-hidden="true" />
        {list.length > 0 && <span class="legacy-notices__count">{list.length}</span>}
      </button>
      {open && (
        <section class="legacy-notices__panel" aria-label="Notifications">
          <header>
            <h2>Notifications</h2>
            <button type="button" class="legacy-link" onClick={() => noticeStore.clearNotifications()}>
              Clear
            </button>
          </header>
          {list.length === 0 ? (
            <p class="legacy-notices__empty">No notifications.</p>
          ) : (
            <ul>
              {list.map((n) => (
                <li key={n.id}>
                  <span>{n.text}</span>
                  <time>{new Date(n.ts).toLocaleTimeString('en-US', { hour: '2-digit', minute: '2-digit' })}</time>
                </li>
              ))}
            </ul>
          )}
        </section>
      )}
    </div>
  );
}

export function LegacyChrome({ children }: { children?: ComponentChildren }) {
  const router = useRouter();
  const { path } = useLocation();
  const net = useConnectivity();
  const [credits, setCredits] = useState('—');
  const [platform, setPlatform] = useState('');
  const [version, setVersion] = useState('');
  const [about, setAbout] = useState(false);

  const readCredits = () => {
    const stamp = captureAccount();
    invoke<{ credits?: unknown } | number>('credits_check').then(
      (answer) => {
        if (!isCurrentAccount(stamp)) return;
        setCredits(formatCredits(typeof answer === 'number' ? answer : answer?.credits));
      },
      () => {},
    );
  };

  useEffect(() => {
    void osPlatform().then(setPlatform);
    void appVersion().then(setVersion);
    readCredits();
    subscribeRealtime(() => {
      resetAccountState();
      router.navigate('/login');
    });
    const onKey = (e: KeyboardEvent) => {
      if (e.repeat) return;
      const mod = e.ctrlKey || e.metaKey;
      const f5 = e.key === 'F5' && !mod && !e.altKey;
      const ctrlR = (e.key === 'r' || e.key === 'R') && mod && !e.shiftKey && !e.altKey;
      if (!f5 && !ctrlR) return;
      e.preventDefault();
      readCredits();
      raise(RefreshEvent, { source: 'keyboard' });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const dot = net.offline ? 'bad' : net.latencyMs === undefined ? 'unknown' : latencyLevel(net.latencyMs);
  const name = net.user?.username || net.user?.email || 'Account';
  return (
    <div class="legacy-app">
      <SkipLink class="legacy-skip" target="legacy-main" label="Skip to content" />
      <header class="legacy-titlebar" {...dragHandlers()}>
        <Logo />
        <span class={`legacy-dot legacy-dot--${dot}`} title={net.offline ? "Can't reach the farm" : net.latencyMs !== undefined ? `${net.latencyMs}ms` : ''} />
        <div class="legacy-titlebar__spacer" />
        <button type="button" class="legacy-link" onClick={() => openExternal(WebPage.howItWorks)}>
          <CircleHelp size={14} aria-hidden="true" /> How it works
        </button>
        <a
          class="legacy-link"
          href="/diagnostics"
          onClick={(e) => {
            e.preventDefault();
            router.navigate('/diagnostics');
          }}
        >
          <Settings size={14} aria-hidden="true" /> Preferences
        </a>
        <NoticesPanel />
        <AccountMenu name={name} credits={credits} onAbout={() => setAbout(true)} />
        {platform !== 'macos' && <WindowButtons labels={{ minimize: 'Minimize', maximize: 'Maximize', close: 'Close' }} />}
      </header>
      <nav class="legacy-tabs" aria-label="Screens">
        {TABS.map((tab) => (
          <a
            key={tab.path}
            href={tab.path}
            class={`legacy-tab${path === tab.path ? ' legacy-tab--active' : ''}`}
            aria-current={path === tab.path ? 'page' : undefined}
            onClick={(e) => {
              e.preventDefault();
              router.navigate(tab.path);
            }}
          >
            {tab.label}
          </a>
        ))}
      </nav>
      <LegacyUpdateNotice />
      <LegacyPluginNotices />
      <main class="legacy-content" id="legacy-main" tabIndex={-1}>
        <ConnectivityContext.Provider value={net}>{children}</ConnectivityContext.Provider>
      </main>
      <BackgroundTasks />
      {about && <AboutDialog version={version} onClose={() => setAbout(false)} />}
    </div>
  );
}
