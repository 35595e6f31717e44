// A menu button and its menu, keyed as desktop menus are: opening moves focus to the first item (Up on the button:
// the last), Up/Down move between the items and wrap, Home/End go to the ends, Escape closes and puts focus back on
// the button, and the menu closes when focus or a press goes elsewhere. Both interfaces' account menus use it.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

const ITEMS = '[role="menuitem"]:not(:disabled):not([aria-disabled="true"])';

function items(menu: HTMLElement | null): HTMLElement[] {
  return menu ? [...menu.querySelectorAll<HTMLElement>(ITEMS)] : [];
}

/** The item index a key moves to from `at` (-1: none has focus) among `count` items; undefined for other keys. */
export function menuMove(key: string, at: number, count: number): number | undefined {
  if (count === 0) return undefined;
  switch (key) {
    case 'ArrowDown':
      return at < 0 ? 0 : (at + 1) % count;
    case 'ArrowUp':
      return at < 0 ? count - 1 : (at - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return undefined;
  }
}

export function useMenu() {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const startAt = useRef<'first' | 'last'>('first');

  const focusItem = (which: 'first' | 'last') => {
    const list = items(menu.current);
    (which === 'last' ? list[list.length - 1] : list[0])?.focus();
  };

  // Before paint, so that keys pressed right after opening already reach the items.
  useLayoutEffect(() => {
    if (!open) return;
    focusItem(startAt.current);
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  /** Closes the menu; with `refocus` focus goes back to the button (an item was chosen, or Escape). */
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) trigger.current?.focus();
  };

  const openAt = (which: 'first' | 'last') => {
    startAt.current = which;
    if (open) focusItem(which);
    else setOpen(true);
  };

  return {
    open,
    close,
    rootProps: {
      ref: root,
      onKeyDown: (e: KeyboardEvent) => {
        if (open && e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          close(true);
        }
      },
      // Focus that lands on another element outside closes the menu (Tab away, a click on another control). Focus
      // that goes nowhere is left to the press handler: some web views do not focus a button that is clicked.
      onFocusOut: (e: FocusEvent) => {
        const next = e.relatedTarget as Node | null;
        if (next && root.current && !root.current.contains(next)) setOpen(false);
      },
    },
    triggerProps: {
      ref: trigger,
      'aria-haspopup': 'menu' as const,
      'aria-expanded': open,
      onClick: () => {
        if (open) {
          setOpen(false);
        } else {
          openAt('first');
        }
      },
      onKeyDown: (e: KeyboardEvent) => {
        if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
        e.preventDefault();
        openAt(e.key === 'ArrowUp' ? 'last' : 'first');
      },
    },
    menuProps: {
      ref: menu,
      role: 'menu' as const,
      onKeyDown: (e: KeyboardEvent) => {
        const list = items(menu.current);
        const to = menuMove(e.key, list.indexOf(document.activeElement as HTMLElement), list.length);
        if (to === undefined) return;
        e.preventDefault();
        list[to].focus();
      },
    },
    /** Items are reached with the arrow keys, not with Tab. */
    itemProps: { role: 'menuitem' as const, tabIndex: -1 },
  };
}
