// The side bar's table: groups in order, each item a screen of the v2 interface.
import { ArrowLeftRight, Clapperboard, Cloud, Plug, Settings, Sparkles, type LucideIcon } from 'lucide-preact';

export interface NavItem {
  id: 'jobs' | 'assistant' | 'spaces' | 'transfers' | 'plugins' | 'settings';
  path: string;
  label: string;
  icon: LucideIcon;
  /** Shown only while the document shows the v2 interface. */
  v2Only?: boolean;
}

export interface NavGroup {
  title: string;
  items: NavItem[];
}

export const NAV_GROUPS: NavGroup[] = [
  {
    title: 'app_v2.shell.nav.group_farm',
    items: [
      { id: 'jobs', path: '/jobs', label: 'app_v2.tray.menu.jobs', icon: Clapperboard },
      { id: 'assistant', path: '/assistant', label: 'app_v2.shell.nav.ai_assistant', icon: Sparkles, v2Only: true },
    ],
  },
  {
    title: 'app_v2.shell.nav.group_file_storages',
    items: [{ id: 'spaces', path: '/spaces', label: 'account-files.page.title', icon: Cloud }],
  },
  {
    title: 'app_v2.login.pending.on_this_computer',
    items: [
      { id: 'transfers', path: '/transfers', label: 'app_v2.shell.nav.transfers', icon: ArrowLeftRight },
      { id: 'plugins', path: '/dcc-setup', label: 'app_v2.plugins.page.title', icon: Plug },
    ],
  },
];

export const NAV_BOTTOM: NavItem = { id: 'settings', path: '/settings', label: 'app_v2.settings.nav.title', icon: Settings };

const ALL: NavItem[] = [...NAV_GROUPS.flatMap((g) => g.items), NAV_BOTTOM];

/** The item a path selects: "/jobs" and everything under it select jobs; the others their own path. */
export function activeNavItem(path: string): NavItem['id'] | undefined {
  if (path === '/jobs' || path.startsWith('/jobs/')) return 'jobs';
  return ALL.find((item) => item.id !== 'jobs' && path === item.path)?.id;
}
