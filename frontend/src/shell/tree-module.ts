// What an interface tree hands the router host, and the router on screen. The trees reach the router through here
// rather than through the host, which loads them.
import type { ComponentChildren, ComponentType } from 'preact';

import type { RouteDef, Router } from './router';

export interface TreeModule {
  routes: RouteDef[];
  Root: ComponentType<{ children?: ComponentChildren }>;
}

let current: Router | undefined;

/** The router on screen: the one that back-end navigation requests and `bringToJobs` use. */
export function currentRouter(): Router | undefined {
  return current;
}

/** Called by the host as it shows a tree. */
export function showRouter(router: Router): void {
  current = router;
}
