// The router host: shows the interface tree the back end asks for, switches trees when that changes, and follows
// the back-end events that concern the whole page.
import { useEffect, useState } from 'preact/hooks';

import { chooseTree, type Tree } from '../boot';
import { invoke, listen, type IpcClient } from '../ipc';
import { legacyTree } from '../legacy/tree';
import { noticeStore } from './notices';
import { Router, RouterContext, matchRoute, useLocation, useRouter, type HistoryLike } from './router';
import { submissionStore, type SubmissionRow } from './submissions';
import { currentRouter, showRouter, type TreeModule } from './tree-module';
import { CHECK_UPDATES_EVENT, shellUpdater } from './updater';
import { uploadTasks } from './uploads';
import { PluginsChangedEvent, PluginsRunStartEvent, raise } from './window-events';

let v2Module: Promise<TreeModule> | undefined;

/** The v2 interface's code, loaded once; a failed load is tried afresh next time. */
export function loadTree(tree: Tree): Promise<TreeModule> {
  if (tree === 'legacy') return Promise.resolve(legacyTree);
  v2Module ??= import('../v2/tree').then(
    (m) => m.v2Tree,
    (error) => {
      v2Module = undefined;
      throw error;
    },
  );
  return v2Module;
}

const V2_STYLES_ID = 'vlx-v2-styles';

export function setTreeAttribute(tree: Tree): void {
  const html = document.documentElement;
  if (tree === 'v2') html.setAttribute('data-ui', 'v2');
  else html.removeAttribute('data-ui');
}

/** Adds the v2 style sheet once, enabled only while the document shows the v2 interface. */
export function installV2Styles(href: string): void {
  if (document.getElementById(V2_STYLES_ID)) return;
  const link = document.createElement('link');
  link.id = V2_STYLES_ID;
  link.rel = 'stylesheet';
  link.href = href;
  const html = document.documentElement;
  const sync = () => {
    link.disabled = html.getAttribute('data-ui') !== 'v2';
  };
  sync();
  document.head.appendChild(link);
  new MutationObserver(sync).observe(html, { attributes: true, attributeFilter: ['data-ui'] });
}

const browserHistory: HistoryLike = {
  pushState: (d, u, url) => window.history.pushState(d, u, url),
  replaceState: (d, u, url) => window.history.replaceState(d, u, url),
};

function windowLocation() {
  return { path: window.location.pathname, search: window.location.search };
}

interface Shown {
  tree: Tree;
  module: TreeModule;
  router: Router;
}

function build(tree: Tree, module: TreeModule, at = windowLocation()): Shown {
  const router = new Router(module.routes, at, browserHistory);
  const { path, search } = router.location;
  if (path !== window.location.pathname || search !== window.location.search) {
    window.history.replaceState(null, '', path + search);
  }
  return { tree, module, router };
}

export async function startTree(tree: Tree): Promise<Shown> {
  try {
    return build(tree, await loadTree(tree));
  } catch {
    return build('legacy', legacyTree);
  }
}

function ignore(): void {}

async function bringToJobs(): Promise<void> {
  for (const op of ['window.show', 'window.unminimize', 'window.set_focus']) {
    await invoke(op).catch(ignore);
  }
  currentRouter()?.navigate('/jobs');
}

// Listeners for the page's whole life, whatever tree is shown.
function followBackEnd(): void {
  const seen = new Set<string>();
  let anySubmission = false;
  const on = <T,>(event: string, handler: (payload: T) => void) => void listen<T>(event, (e) => handler(e.payload)).catch(ignore);

  on<SubmissionRow>('plugin-submission', (row) => {
    if (!row || typeof row.submissionId !== 'string') return;
    anySubmission = true;
    const fresh = !seen.has(row.submissionId);
    seen.add(row.submissionId);
    submissionStore.apply(row);
    if (fresh && row.resumed !== true) void bringToJobs();
  });
  on('plugin-submit-ready', () => {
    if (!anySubmission) void bringToJobs();
  });
  on<unknown>('lifecycle-navigate', (path) => {
    if (typeof path === 'string' && path.startsWith('/')) currentRouter()?.navigate(path);
  });
  on<unknown>('lifecycle-paused', (paused) => {
    if (typeof paused === 'boolean') uploadTasks.setPaused(paused);
  });
  // The tray's "Check for updates" answers in the notices list too; the chromes re-check for their own notices.
  on(CHECK_UPDATES_EVENT, () => {
    shellUpdater.check().then(
      (offer) =>
        noticeStore.pushNotification(
          offer ? `Update available — v${offer.version}. Use the notice at the top to install.` : 'Velmora is up to date.',
          'machine',
        ),
      ignore,
    );
  });
  on('auto-manage-run-start', () => raise(PluginsRunStartEvent));
  on<{ toast?: unknown; intro?: unknown } | null>('auto-manage-run', (run) => {
    if (typeof run?.toast === 'string' && run.toast) noticeStore.pushNotification(run.toast, 'machine');
    if (run?.intro === true) invoke('auto_manage_intro_ack').catch(ignore);
    raise(PluginsChangedEvent);
  });
  invoke<unknown>('upload_paused').then((paused) => {
    if (typeof paused === 'boolean') uploadTasks.setPaused(paused);
  }, ignore);
}

// Only the legacy table has no catch-all. "/" leads to the screen the user starts from: the sign-in screen, which
// sends a signed-in user on to the first tab.
function NotFound() {
  const router = useRouter();
  const { path } = useLocation();
  return (
    <main class="not-found">
      <h1>404 Not Found</h1>
      <p>
        No screen at <code>{path}</code>.
      </p>
      <a
        class="legacy-button legacy-button--primary"
        href="/"
        onClick={(e) => {
          e.preventDefault();
          router.navigate('/');
        }}
      >
        Go to the home screen
      </a>
    </main>
  );
}

function RouterView() {
  const router = useRouter();
  useLocation();
  const match = matchRoute(router.routes, router.location.path);
  if (!match || !match.route.screen) return <NotFound />;
  const Screen = match.route.screen;
  const Layout = match.route.layout;
  const screen = <Screen params={match.params} />;
  return Layout ? <Layout>{screen}</Layout> : screen;
}

export function RouterHost({ start, client }: { start: Shown; client: IpcClient }) {
  const [shown, setShown] = useState(start);
  showRouter(shown.router);

  useEffect(() => followBackEnd(), []);

  useEffect(() => {
    const router = shown.router;
    setTreeAttribute(shown.tree);
    const popped = () => router.moved(windowLocation());
    window.addEventListener('popstate', popped);
    let switching = false;
    const off = router.onSettled(async () => {
      if (switching) return;
      const want = await chooseTree(client);
      if (want === shown.tree || currentRouter() !== router) return;
      switching = true;
      try {
        const module = await loadTree(want);
        if (currentRouter() !== router) return;
        setShown(build(want, module));
      } catch {
        // The v2 code did not load: the tree on screen stays.
      } finally {
        switching = false;
      }
    });
    return () => {
      window.removeEventListener('popstate', popped);
      off();
    };
  }, [shown]);

  const { Root } = shown.module;
  return (
    <RouterContext.Provider value={shown.router} key={shown.tree}>
      <Root>
        <RouterView />
      </Root>
    </RouterContext.Provider>
  );
}
