// The connectivity check of both chromes: `auth_current_user` at mount and every 30 s, timed. Three failures in a
// row mean offline, except while an upload runs (the engine is then the better judge, and the check stands aside).
import { createContext } from 'preact';
import { useContext, useEffect, useState } from 'preact/hooks';

import { invoke } from '../ipc';
import { noteSignedInUser } from './account';
import { uploadTasks } from './uploads';

export const CHECK_EVERY_MS = 30_000;
export const OFFLINE_AFTER_FAILURES = 3;
export const LATENCY_GOOD_MS = 5000;
export const LATENCY_WARN_MS = 10000;

export interface SignedInUser {
  id: number;
  email?: string;
  username?: string;
}

export interface Connectivity {
  failures: number;
  lastGood?: number;
  latencyMs?: number;
  user?: SignedInUser;
  offline: boolean;
}

export type LatencyLevel = 'good' | 'warn' | 'bad';

export function latencyLevel(ms: number): LatencyLevel {
  if (ms < LATENCY_GOOD_MS) return 'good';
  if (ms < LATENCY_WARN_MS) return 'warn';
  return 'bad';
}

export function useConnectivity(): Connectivity {
  const [state, setState] = useState<Omit<Connectivity, 'offline'>>({ failures: 0 });

  useEffect(() => {
    let live = true;
    const check = async () => {
      if (uploadTasks.anyActive()) {
        setState((s) => ({ ...s, failures: 0, lastGood: Date.now() }));
        return;
      }
      const started = performance.now();
      let answer: { user?: SignedInUser } | null = null;
      try {
        answer = await invoke<{ user?: SignedInUser } | null>('auth_current_user');
      } catch {
        answer = null;
      }
      if (!live) return;
      if (answer && typeof answer === 'object' && answer.user) {
        const latencyMs = Math.round(performance.now() - started);
        noteSignedInUser(answer.user.id);
        setState({ failures: 0, lastGood: Date.now(), latencyMs, user: answer.user });
      } else {
        setState((s) => ({ ...s, failures: s.failures + 1 }));
      }
    };
    void check();
    const timer = setInterval(() => void check(), CHECK_EVERY_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  return { ...state, offline: !uploadTasks.anyActive() && state.failures >= OFFLINE_AFTER_FAILURES };
}

/** What the chrome last learnt about the connection, for the screens inside it (offline controls go inert). */
export const ConnectivityContext = createContext<Connectivity>({ failures: 0, offline: false });

export function useNet(): Connectivity {
  return useContext(ConnectivityContext);
}
