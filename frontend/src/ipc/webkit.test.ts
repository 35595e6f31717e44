import { describe, expect, it } from 'vitest';

import { IpcClient } from './client';
import { webkitTransport, type WebkitWindow } from './webkit';
import { MESSAGE_HANDLER, PAGE_GLOBAL } from './wire';

type PageWire = { event(name: string, payload: unknown): void; channel(id: number, frame: unknown): void };

// A window as WebKitGTK presents it, with a shell that answers each message through `answer`.
function webkitWindow(answer: (message: Record<string, unknown>) => Promise<unknown>) {
  const posted: Array<Record<string, unknown>> = [];
  const win: WebkitWindow = {
    webkit: {
      messageHandlers: {
        [MESSAGE_HANDLER]: {
          postMessage: (message: unknown) => {
            posted.push(message as Record<string, unknown>);
            return answer(message as Record<string, unknown>);
          },
        },
      },
    },
  };
  const client = new IpcClient((delivery) => webkitTransport(win, delivery));
  const pageWire = () => (win as Record<string, unknown>)[PAGE_GLOBAL] as PageWire;
  return { win, client, posted, pageWire };
}

describe('WebKitGTK transport', () => {
  it('says ready first, then posts each call with its arguments as JSON text', async () => {
    const { client, posted } = webkitWindow(async (m) => (m.ready ? undefined : { ok: true, value: { known: false } }));
    const ch = client.channel();
    await expect(client.invoke('ui_flag_get')).resolves.toEqual({ known: false });
    await client.invoke('realtime_subscribe', { onEvent: ch });
    expect(posted).toEqual([
      { ready: true },
      { cmd: 'ui_flag_get', args: '{}' },
      { cmd: 'realtime_subscribe', args: JSON.stringify({ onEvent: `__CHANNEL__:${ch.id}` }) },
    ]);
  });

  it.each([
    ['a command error object', { ok: false, error: { code: 'auth.expired', message: 'm' } }, { code: 'auth.expired', message: 'm' }],
    ['an unknown command', { ok: false, error: 'Command os_platfor not found' }, 'Command os_platfor not found'],
    ['no answer at all', undefined, 'the shell gave no answer to x'],
  ])('rejects with %s', async (_label, reply, expected) => {
    const { client } = webkitWindow(async (m) => (m.ready ? undefined : reply));
    await expect(client.invoke('x')).rejects.toEqual(expected);
  });

  it('rejects with the text of a message the shell itself failed', async () => {
    const { client } = webkitWindow(async (m) => {
      if (m.ready) return undefined;
      throw new Error('Command window.set_title not allowed by ACL');
    });
    await expect(client.invoke('window.set_title')).rejects.toBe('Command window.set_title not allowed by ACL');
  });

  it('takes events and channel frames from the script the shell evaluates', async () => {
    const { client, pageWire } = webkitWindow(async () => undefined);
    const events: unknown[] = [];
    const progress: unknown[] = [];
    await client.listen('lifecycle-navigate', (e) => events.push(e.payload));
    const ch = client.channel((m) => progress.push(m));

    pageWire().channel(ch.id, { index: 1, message: { done: 2 } });
    pageWire().event('lifecycle-navigate', '/transfers');
    pageWire().channel(ch.id, { index: 0, message: { done: 1 } });

    expect(events).toEqual(['/transfers']);
    expect(progress).toEqual([{ done: 1 }, { done: 2 }]);
  });
});
