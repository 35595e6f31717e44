// Small pieces of the storage space screen: a modal dialog, the row menu, icons and the texts made from rules.
import { h, type Component, type ComponentChildren, type FunctionComponent } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { Box, File, FileImage, FileText, Folder, FolderOutput } from 'lucide-preact';

import type { I18n } from '../../i18n/provider';
import { DCC_NAMES } from '../../jobs/model';
import { menuMove } from '../../shell/menu';
import type { SpaceNode } from '../../spaces/rules';

/** A modal dialog: open while mounted; Escape and the close request call `onClose` unless `locked`. */
export function Modal({ labelledBy, onClose, locked, children, wide }: { labelledBy: string; onClose: () => void; locked?: boolean; children: ComponentChildren; wide?: boolean }) {
  const ref = useRef<HTMLDialogElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    const before = document.activeElement as HTMLElement | null;
    if (el && !el.open) el.showModal();
    return () => {
      if (el?.open) el.close();
      if (before && document.contains(before)) before.focus();
    };
  }, []);
  return (
    <dialog
      ref={ref}
      class={`v2-dialog v2-spaces__dialog${wide ? ' v2-spaces__dialog--wide' : ''}`}
      aria-labelledby={labelledBy}
      onCancel={(e) => {
        e.preventDefault();
        if (!locked) onClose();
      }}
    >
      {children}
    </dialog>
  );
}

export interface MenuEntry {
  label: string;
  onChoose: () => void;
  disabled?: boolean;
  hint?: string;
  title?: string;
}

/** The row menu: focus on its first item, Up/Down/Home/End between items, Escape or a press elsewhere closes. */
export function RowMenu({ label, heading, entries, onClose }: { label: string; heading: string; entries: MenuEntry[]; onClose: (refocus: boolean) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const items = () => [...(ref.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]:not(:disabled)') ?? [])];
  useLayoutEffect(() => {
    items()[0]?.focus();
  }, []);
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, []);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape' || e.key === 'Tab') {
      if (e.key === 'Escape') e.preventDefault();
      onClose(true);
      return;
    }
    const list = items();
    const to = menuMove(e.key, list.indexOf(document.activeElement as HTMLButtonElement), list.length);
    if (to === undefined) return;
    e.preventDefault();
    list[to]?.focus();
  };
  return (
    <div class="v2-menu v2-spaces__menu" role="menu" aria-label={label} ref={ref} onKeyDown={onKey}>
      <div class="v2-spaces__menu-head" role="presentation">
        {heading}
      </div>
      {entries.map((entry) => (
        <button
          key={entry.label}
          type="button"
          role="menuitem"
          class="v2-menu__item"
          disabled={entry.disabled}
          title={entry.title}
          onClick={() => {
            onClose(true);
            entry.onChoose();
          }}
        >
          {entry.label}
          {entry.hint ? <span class="v2-menu__hint"> · {entry.hint}</span> : null}
        </button>
      ))}
    </div>
  );
}

export function NodeIcon({ node, size = 18 }: { node: SpaceNode; size?: number }) {
  const Icon = node.system === 'output' ? FolderOutput : node.system === 'plugin' ? Box : node.folder ? Folder : node.kind === 'scene' ? FileText : node.kind === 'image' ? FileImage : File;
  return <Icon size={size} aria-hidden="true" class={`v2-spaces__icon v2-spaces__icon--${node.system ?? node.kind}`} />;
}

export function kindText(t: I18n['t'], node: SpaceNode): string {
  if (node.system === 'output') return t('app_v2.spaces.kind.output');
  if (node.system === 'plugin') return t('app_v2.spaces.kind.plugin');
  if (node.folder) return t('app_v2.spaces.kind.folder');
  if (node.dcc) return t('app_v2.spaces.kind.scene', { dcc: DCC_NAMES[node.dcc] });
  if (node.kind === 'image') return t('app_v2.spaces.kind.image');
  if (node.ext === 'txt') return t('app_v2.spaces.kind.text');
  return node.ext ? node.ext.toUpperCase() : t('app_v2.spaces.kind.file');
}

/** The tooltip of a link that leaves for the browser. */
export const opensIn = (t: I18n['t'], url: string) => t('app_v2.spaces.error.opens', { address: url.replace(/^[a-z]+:\/\//i, '') });

/**
 * `render` as a component that renders again only when a prop changed (each compared by identity), or when a
 * context it reads did. For long lists whose rows mostly stay the same between renders of the list.
 */
export function pure<P extends object>(render: FunctionComponent<P>): FunctionComponent<P> {
  function Pure(this: Component<P>, props: P) {
    this.shouldComponentUpdate = (next: P) => changedProps(this.props, next);
    return h(render, props);
  }
  Pure.displayName = `Pure(${render.displayName ?? render.name})`;
  return Pure as FunctionComponent<P>;
}

function changedProps(before: object, after: object): boolean {
  const a = before as Record<string, unknown>;
  const b = after as Record<string, unknown>;
  for (const key in a) if (!(key in b)) return true;
  for (const key in b) if (a[key] !== b[key]) return true;
  return false;
}
