// The page's command library. main.tsx installs the transport of the shell the page runs in; screens use these.
import { Channel, IpcClient, defaultClient, setDefaultClientFactory, type EventHandler, type UnlistenFn } from './client';
import { browserTransport, readShellToken, type BrowserWindow } from './browser';
import { webkitHandler, webkitTransport, type WebkitWindow } from './webkit';

export { Channel, IpcClient } from './client';
export type { EventHandler, EventMessage, UnlistenFn, Transport, Delivery } from './client';
export { ErrorCode, isCmdError, toCmdError, type CmdError } from './errors';

/** The WebKitGTK shell when its message handler is there, otherwise the browser shell on the page's origin. */
export function clientForWindow(win: WebkitWindow & BrowserWindow): IpcClient {
  if (webkitHandler(win)) return new IpcClient((delivery) => webkitTransport(win, delivery));
  const token = readShellToken(win);
  return new IpcClient((delivery) => browserTransport(win, delivery, { token }));
}

export function installWindowClient(win: WebkitWindow & BrowserWindow): void {
  setDefaultClientFactory(() => clientForWindow(win));
}

export function invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  return defaultClient().invoke<T>(name, args);
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return defaultClient().listen(event, handler);
}

/** Follows a back-end event until the returned function is called (see `IpcClient.follow`). */
export function follow<T = unknown>(event: string, handler: EventHandler<T>): UnlistenFn {
  return defaultClient().follow(event, handler);
}

export function channel<T = unknown>(onmessage?: (message: T) => void): Channel<T> {
  return defaultClient().channel(onmessage);
}
export { defaultClient } from './client';
