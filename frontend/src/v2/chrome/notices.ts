// The notice rail's order: warnings first, then information notices, each in the order given; the first few show.
import type { ComponentChildren } from 'preact';

export interface NoticeAction {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  variant?: 'primary' | 'quiet';
  /** Shown as the button's tooltip while it is inert (it stays focusable, a press does nothing). */
  inert?: string;
  /** The button opens a dialog. */
  opensDialog?: boolean;
}

export interface Notice {
  id: string;
  level: 'warn' | 'info';
  text: ComponentChildren;
  detail?: ComponentChildren;
  actions?: NoticeAction[];
  /** A state shown where the actions would be, e.g. waiting for something. */
  status?: { label: string; icon: ComponentChildren };
}

export const NOTICES_SHOWN = 2;

export function orderNotices(notices: Notice[]): Notice[] {
  return [...notices.filter((n) => n.level === 'warn'), ...notices.filter((n) => n.level === 'info')];
}

export function splitNotices(notices: Notice[], expanded: boolean): { shown: Notice[]; folded: number } {
  const ordered = orderNotices(notices);
  if (expanded) return { shown: ordered, folded: 0 };
  return { shown: ordered.slice(0, NOTICES_SHOWN), folded: Math.max(0, ordered.length - NOTICES_SHOWN) };
}
