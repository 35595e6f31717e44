// The legacy interface's routes.
import type { ComponentChildren } from 'preact';

import type { RouteDef } from '../shell/router';
import type { TreeModule } from '../shell/tree-module';
import { LegacyChrome } from './Chrome';
import { LegacyDownload } from './Download';
import { LegacyJobs } from './Jobs';
import { LegacyLogin } from './Login';
import { LegacyPluginSubmit } from './PluginSubmit';
import { LegacyPlugins } from './Plugins';
import { LegacyPrefs } from './Prefs';
import { LegacySpaces } from './Spaces';

const routes: RouteDef[] = [
  { path: '/', redirect: '/login' },
  { path: '/login', screen: LegacyLogin },
  { path: '/spaces', layout: LegacyChrome, screen: LegacySpaces },
  { path: '/download', layout: LegacyChrome, screen: LegacyDownload },
  { path: '/jobs', layout: LegacyChrome, screen: LegacyJobs },
  { path: '/dcc-setup', layout: LegacyChrome, screen: LegacyPlugins },
  { path: '/plugin-submit/:submissionId', layout: LegacyChrome, screen: LegacyPluginSubmit },
  { path: '/diagnostics', layout: LegacyChrome, screen: LegacyPrefs },
];

function Root({ children }: { children?: ComponentChildren }) {
  return <>{children}</>;
}

export const legacyTree: TreeModule = { routes, Root };
