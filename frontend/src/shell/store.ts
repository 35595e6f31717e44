// A value that screens follow: `get` reads it, `subscribe` hears every change, `useStore` re-renders on one.
import { useEffect, useState } from 'preact/hooks';

export type Listener = () => void;

export class Signal {
  private readonly listeners = new Set<Listener>();

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  protected changed(): void {
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch (error) {
        console.warn('store listener failed', error);
      }
    }
  }
}

/** Re-renders the caller whenever `store` changes, and returns `read(store)`. */
export function useStore<S extends Signal, T>(store: S, read: (store: S) => T): T {
  const [, bump] = useState(0);
  useEffect(() => store.subscribe(() => bump((n) => n + 1)), [store]);
  return read(store);
}
