// The page's start: which interface tree to show, asked again after every navigation.
import type { IpcClient } from './ipc';

/** How long the page waits for a start-up answer; a later answer counts as none. */
export const BOOT_WAIT_MS = 400;

export type Tree = 'legacy' | 'v2';

export const DEFAULT_SCREEN = '/jobs';
const REMEMBERABLE = new Set(['/jobs', '/assistant', '/spaces', '/transfers', '/dcc-setup', '/settings']);

/** Whether the v2 interface may reopen `path` at the next start. */
export function isRememberable(path: unknown): path is string {
  return typeof path === 'string' && (REMEMBERABLE.has(path) || /^\/jobs\/[1-9][0-9]{0,11}$/.test(path));
}

/** The answer of `name`, or undefined when it fails (an unknown command included) or comes after `ms`. */
export async function askWithin<T>(
  client: IpcClient,
  name: string,
  ms = BOOT_WAIT_MS,
  args?: Record<string, unknown>,
): Promise<T | undefined> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<undefined>((resolve) => (timer = setTimeout(() => resolve(undefined), ms)));
  const answer = client.invoke<T>(name, args).then(
    (value) => value,
    () => undefined,
  );
  try {
    return await Promise.race([answer, late]);
  } finally {
    clearTimeout(timer);
  }
}

/** "v2" only when the back end knows the signed-in account uses it. */
export async function chooseTree(client: IpcClient): Promise<Tree> {
  const flag = await askWithin<{ ui_v2?: unknown; known?: unknown }>(client, 'ui_flag_get');
  return flag?.known === true && flag.ui_v2 === true ? 'v2' : 'legacy';
}
