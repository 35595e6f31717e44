// The WebKitGTK shell: calls go through a script message handler with reply; events and channel frames arrive as
// script that the shell evaluates against PAGE_GLOBAL.
import type { Delivery, Transport } from './client';
import { MESSAGE_HANDLER, PAGE_GLOBAL, type ChannelFrame } from './wire';

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

export interface WebkitWindow {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  [PAGE_GLOBAL]?: unknown;
}

type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };

function isReply(value: unknown): value is Reply {
  return typeof value === 'object' && value !== null && typeof (value as { ok?: unknown }).ok === 'boolean';
}

export function webkitHandler(win: WebkitWindow): MessageHandler | undefined {
  return win.webkit?.messageHandlers?.[MESSAGE_HANDLER];
}

export function webkitTransport(win: WebkitWindow, delivery: Delivery): Transport {
  const handler = webkitHandler(win);
  if (!handler) throw new Error('the WebKitGTK message handler is missing');

  (win as Record<string, unknown>)[PAGE_GLOBAL] = Object.freeze({
    event: (name: string, payload: unknown) => delivery.event(name, payload),
    channel: (id: number, frame: ChannelFrame) => delivery.channel(id, frame),
  });
  // The shell holds back events until it hears this: script it evaluated earlier would find no PAGE_GLOBAL.
  const ready = Promise.resolve()
    .then(() => handler.postMessage({ ready: true }))
    .then(
      () => undefined,
      () => undefined,
    );

  return {
    ready: () => ready,
    async call(name, argsJson) {
      let reply: unknown;
      try {
        reply = await handler.postMessage({ cmd: name, args: argsJson });
      } catch (error) {
        // The shell failed the message itself; its text is the rejection, as for any refused call.
        throw error instanceof Error ? error.message : String(error);
      }
      if (!isReply(reply)) throw `the shell gave no answer to ${name}`;
      if (reply.ok) return reply.value;
      throw reply.error;
    },
  };
}
