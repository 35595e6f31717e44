// The command library: one interface over either shell. `invoke` calls a back-end command by name, a `Channel`
// passed as an argument receives the command's progress messages in order, `listen` follows back-end events.
import { CHANNEL_PREFIX, type ChannelFrame } from './wire';

export interface EventMessage<T> {
  event: string;
  payload: T;
}
export type EventHandler<T> = (event: EventMessage<T>) => void;
export type UnlistenFn = () => void;

/** Where a transport hands what the back end pushes. */
export interface Delivery {
  event(name: string, payload: unknown): void;
  channel(id: number, frame: ChannelFrame): void;
}

export interface Transport {
  /** Resolves with the command's result; rejects with the rejection (a string or a CmdError object). */
  call(name: string, argsJson: string): Promise<unknown>;
  /** Resolves once pushed events and channel frames reach the page. */
  ready(): Promise<void>;
}

export type TransportFactory = (delivery: Delivery) => Transport;

/**
 * A one-way pipe from a command to the page. Messages carry an index; each is handed to `onmessage` only after
 * all earlier ones, and the channel forgets itself once everything before the end marker was delivered.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  private next = 0;
  private endIndex: number | undefined;
  private readonly pending = new Map<number, T>();
  private readonly host: ChannelHost;

  constructor(onmessage?: (message: T) => void, host: ChannelHost = defaultClient()) {
    this.onmessage = onmessage ?? (() => {});
    this.host = host;
    this.id = host.register(this as Channel<unknown>);
  }

  /** The form the back end reads as a channel argument. */
  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }

  toString(): string {
    return this.toJSON();
  }

  /** @internal */
  receive(frame: ChannelFrame): void {
    if (!Number.isInteger(frame.index) || frame.index < this.next) return;
    if ('end' in frame) {
      this.endIndex = frame.index;
    } else {
      this.pending.set(frame.index, frame.message as T);
    }
    while (this.pending.has(this.next)) {
      const message = this.pending.get(this.next) as T;
      this.pending.delete(this.next);
      this.next += 1;
      try {
        this.onmessage(message);
      } catch (error) {
        // One broken progress update must not stop the ones after it.
        console.error(`channel ${this.id}: message handler failed`, error);
      }
    }
    if (this.endIndex !== undefined && this.next >= this.endIndex) this.host.unregister(this.id);
  }
}

export interface ChannelHost {
  register(channel: Channel<unknown>): number;
  unregister(id: number): void;
}

export class IpcClient implements ChannelHost {
  private readonly transport: Transport;
  private readonly channels = new Map<number, Channel<unknown>>();
  private readonly listeners = new Map<string, Set<EventHandler<unknown>>>();

  constructor(factory: TransportFactory) {
    this.transport = factory({
      event: (name, payload) => this.deliverEvent(name, payload),
      channel: (id, frame) => this.channels.get(id)?.receive(frame),
    });
  }

  /** Calls the command `name` with one argument object (camelCase keys; channels as values). */
  async invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    const argsJson = JSON.stringify(args);
    await this.transport.ready();
    return (await this.transport.call(name, argsJson)) as T;
  }

  /** Follows a back-end event until the returned function is called. */
  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    const entry = handler as EventHandler<unknown>;
    set.add(entry);
    await this.transport.ready();
    return () => {
      set.delete(entry);
      if (set.size === 0 && this.listeners.get(event) === set) this.listeners.delete(event);
    };
  }

  /**
   * Follows a back-end event from now until the returned function is called, which may be at once: for an effect's
   * clean-up, which cannot wait for `listen`'s answer. No event reaches `handler` after the stop.
   */
  follow<T = unknown>(event: string, handler: EventHandler<T>): UnlistenFn {
    let stopped = false;
    let off: UnlistenFn | undefined;
    this.listen<T>(event, (message) => {
      if (!stopped) handler(message);
    }).then(
      (unlisten) => (stopped ? unlisten() : (off = unlisten)),
      () => {},
    );
    return () => {
      stopped = true;
      off?.();
    };
  }

  channel<T = unknown>(onmessage?: (message: T) => void): Channel<T> {
    return new Channel<T>(onmessage, this);
  }

  register(channel: Channel<unknown>): number {
    // Random ids: a command of an earlier page may still send on its channel, and must not reach a new one.
    let id: number;
    do {
      id = globalThis.crypto.getRandomValues(new Uint32Array(1))[0];
    } while (id === 0 || this.channels.has(id));
    this.channels.set(id, channel);
    return id;
  }

  unregister(id: number): void {
    this.channels.delete(id);
  }

  private deliverEvent(name: string, payload: unknown): void {
    const set = this.listeners.get(name);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler({ event: name, payload });
      } catch (error) {
        console.error(`listener of ${name} failed`, error);
      }
    }
  }
}

let fallback: IpcClient | undefined;
let factoryForDefault: (() => IpcClient) | undefined;

/** Installs how the page's client is made (main.tsx does, choosing the shell's transport). */
export function setDefaultClientFactory(make: () => IpcClient): void {
  factoryForDefault = make;
  fallback = undefined;
}

export function defaultClient(): IpcClient {
  if (!fallback) {
    if (!factoryForDefault) throw new Error('no command transport installed');
    fallback = factoryForDefault();
  }
  return fallback;
}
