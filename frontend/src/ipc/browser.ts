// The browser shell: commands are POSTs to the page's own origin, events and channel frames one server-sent
// stream read with fetch (EventSource cannot send the token header).
import type { Delivery, Transport } from './client';
import { SseParser } from './sse';
import { EVENTS_PATH, IPC_PREFIX, PAGE_HEADER, SSE_CHANNEL, SSE_EVENT, TOKEN_FRAGMENT_KEY, TOKEN_HEADER } from './wire';

export interface BrowserWindow {
  location: { origin: string; hash: string; pathname: string; search: string };
  fetch: typeof fetch;
  sessionStorage?: Pick<Storage, 'getItem' | 'setItem'>;
  history?: Pick<History, 'replaceState' | 'state'>;
  setTimeout: (fn: () => void, ms: number) => unknown;
}

export interface BrowserOptions {
  token: string;
  /** First wait before reconnecting a dropped stream; doubles up to 30 s. */
  retryMs?: number;
}

const TOKEN_STORAGE_KEY = 'vlx.shell.token';
const MAX_RETRY_MS = 30_000;

/**
 * The token the shell put in the page address (http://127.0.0.1:PORT/#token=...). It is kept for this tab so a
 * reload still works, and taken out of the address bar so it is not copied along with the address.
 */
export function readShellToken(win: BrowserWindow): string {
  const fragment = new URLSearchParams(win.location.hash.replace(/^#/, ''));
  const fromUrl = fragment.get(TOKEN_FRAGMENT_KEY);
  if (fromUrl) {
    try {
      win.sessionStorage?.setItem(TOKEN_STORAGE_KEY, fromUrl);
      win.history?.replaceState(win.history.state, '', win.location.pathname + win.location.search);
    } catch {
      // Storage can be refused (private windows); the token still serves this page.
    }
    return fromUrl;
  }
  try {
    return win.sessionStorage?.getItem(TOKEN_STORAGE_KEY) ?? '';
  } catch {
    return '';
  }
}

function pageName(): string {
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function parseBody(text: string): unknown {
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export function browserTransport(win: BrowserWindow, delivery: Delivery, options: BrowserOptions): Transport {
  const origin = win.location.origin;
  // This page's own name for as long as it is loaded: a reload is a new page, and the shell ends what the old one
  // subscribed to once it sees the old page gone.
  const headers = { [TOKEN_HEADER]: options.token, [PAGE_HEADER]: pageName() };
  const firstRetry = options.retryMs ?? 1000;

  let markReady: () => void = () => {};
  // Calls wait for the stream's first answer (or its failure): a call's channel frames must not be sent before
  // the page is listening.
  const ready = new Promise<void>((resolve) => (markReady = resolve));

  const handle = (type: string, data: string) => {
    let frame: unknown;
    try {
      frame = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof frame !== 'object' || frame === null) return;
    const f = frame as Record<string, unknown>;
    if (type === SSE_EVENT && typeof f.event === 'string') {
      delivery.event(f.event, f.payload);
    } else if (type === SSE_CHANNEL && typeof f.id === 'number' && typeof f.index === 'number') {
      delivery.channel(f.id, f.end === true ? { index: f.index, end: true } : { index: f.index, message: f.message });
    }
  };

  const stream = async (retryMs: number): Promise<void> => {
    let next = Math.min(retryMs * 2, MAX_RETRY_MS);
    try {
      const response = await win.fetch(origin + EVENTS_PATH, {
        headers: { ...headers, accept: 'text/event-stream' },
        cache: 'no-store',
      });
      markReady();
      if (response.ok && response.body) {
        next = firstRetry;
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        const parser = new SseParser();
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          for (const record of parser.push(decoder.decode(value, { stream: true }))) handle(record.type, record.data);
        }
      }
    } catch {
      markReady();
    }
    win.setTimeout(() => void stream(next), retryMs);
  };
  void stream(firstRetry);

  return {
    ready: () => ready,
    async call(name, argsJson) {
      let response: Response;
      try {
        response = await win.fetch(origin + IPC_PREFIX + encodeURIComponent(name), {
          method: 'POST',
          headers: { ...headers, 'content-type': 'application/json' },
          body: argsJson,
        });
      } catch (error) {
        throw error instanceof Error ? error.message : String(error);
      }
      const text = await response.text();
      if (response.status === 200) return parseBody(text);
      if (response.status === 400) throw parseBody(text);
      throw `HTTP ${response.status}${text ? `: ${text}` : ''}`;
    },
  };
}
