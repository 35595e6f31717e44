// The page's router: a table of path patterns, each a redirect or a screen inside an optional layout. Two routers
// exist (one per interface); only the current one follows the browser history.
import { createContext, type ComponentType, type VNode } from 'preact';
import { useContext, useEffect, useState } from 'preact/hooks';

export type Params = Record<string, string>;

export interface RouteDef {
  /** "/jobs", "/jobs/:id", or "*" for any path. */
  path: string;
  /** Where the route sends the page (replacing the history entry). */
  redirect?: string;
  /** The layout drawn around the screen; routes sharing one keep it mounted while moving between them. */
  layout?: ComponentType<{ children?: unknown }>;
  screen?: ComponentType<{ params: Params }>;
}

export interface Location {
  path: string;
  search: string;
}

export interface Match {
  route: RouteDef;
  params: Params;
}

export function matchPath(pattern: string, path: string): Params | undefined {
  if (pattern === '*') return {};
  const want = pattern.split('/').filter(Boolean);
  const got = path.split('/').filter(Boolean);
  if (want.length !== got.length) return undefined;
  const params: Params = {};
  for (let i = 0; i < want.length; i++) {
    if (want[i].startsWith(':')) {
      let value: string;
      try {
        value = decodeURIComponent(got[i]);
      } catch {
        return undefined;
      }
      params[want[i].slice(1)] = value;
    } else if (want[i] !== got[i]) {
      return undefined;
    }
  }
  return params;
}

export function matchRoute(routes: RouteDef[], path: string): Match | undefined {
  for (const route of routes) {
    const params = matchPath(route.path, path);
    if (params) return { route, params };
  }
  return undefined;
}

export interface HistoryLike {
  pushState(data: unknown, unused: string, url: string): void;
  replaceState(data: unknown, unused: string, url: string): void;
}

function split(to: string): Location {
  const q = to.indexOf('?');
  const path = q < 0 ? to : to.slice(0, q);
  return { path: path || '/', search: q < 0 ? '' : to.slice(q) };
}

type Settled = (location: Location) => void;

export class Router {
  location: Location;
  private readonly listeners = new Set<() => void>();
  private readonly settled = new Set<Settled>();

  constructor(
    readonly routes: RouteDef[],
    start: Location,
    private readonly history: HistoryLike,
  ) {
    this.location = start;
    this.follow(false);
  }

  get match(): Match | undefined {
    return matchRoute(this.routes, this.location.path);
  }

  navigate(to: string, options: { replace?: boolean } = {}): void {
    const next = split(to);
    const same = next.path === this.location.path && next.search === this.location.search;
    this.location = next;
    if (!same || options.replace) {
      (options.replace ? this.history.replaceState : this.history.pushState).call(this.history, null, '', to);
    }
    this.follow(true);
  }

  /** The browser moved (back or forward). */
  moved(location: Location): void {
    this.location = location;
    this.follow(true);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  /** Called after each navigation has taken place, with where it landed. */
  onSettled(listener: Settled): () => void {
    this.settled.add(listener);
    return () => void this.settled.delete(listener);
  }

  // Applies redirects, then tells the views and, once they have drawn, the settle listeners.
  private follow(notify: boolean): void {
    for (let hops = 0; hops < 8; hops++) {
      const redirect = this.match?.route.redirect;
      if (redirect === undefined) break;
      this.location = split(redirect);
      this.history.replaceState(null, '', redirect);
    }
    if (!notify) return;
    for (const listener of [...this.listeners]) listener();
    const landed = this.location;
    setTimeout(() => {
      for (const listener of [...this.settled]) listener(landed);
    }, 0);
  }
}

export const RouterContext = createContext<Router | null>(null);

export function useRouter(): Router {
  const router = useContext(RouterContext);
  if (!router) throw new Error('no router');
  return router;
}

/** The current location; re-renders on every navigation. */
export function useLocation(): Location {
  const router = useRouter();
  const [, bump] = useState(0);
  useEffect(() => router.subscribe(() => bump((n) => n + 1)), [router]);
  return router.location;
}

export function useSearchParam(name: string): string | null {
  return new URLSearchParams(useLocation().search).get(name);
}

export type Element = VNode | null;
