// The v2 interface's modal question before something that cannot be taken back (quitting, updating): the page
// behind is inert, the button marked `data-autofocus` takes focus on open, Escape (and, where the question allows
// it, a click outside) dismisses it, and focus goes back to where it was when it opened.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

export interface AlertDialogProps {
  open: boolean;
  onDismiss: () => void;
  labelledBy: string;
  describedBy?: string;
  /** A click on the backdrop dismisses too. */
  closeOnOutside?: boolean;
  /** A name for tests and styles (data-dialog). */
  name?: string;
  children?: ComponentChildren;
}

export function AlertDialog({ open, onDismiss, labelledBy, describedBy, closeOnOutside, name, children }: AlertDialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const opener = useRef<HTMLElement | null>(null);

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (open && !el.open) {
      opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      el.showModal();
      el.querySelector<HTMLElement>('[data-autofocus]')?.focus();
    }
    if (!open && el.open) el.close();
  }, [open]);

  const onClose = () => {
    const back = opener.current;
    opener.current = null;
    if (back?.isConnected) back.focus();
    onDismiss();
  };

  // A click on the backdrop lands on the dialog element itself, outside its box.
  const onClick = (e: MouseEvent) => {
    const el = ref.current;
    if (!closeOnOutside || !el || e.target !== el) return;
    const box = el.getBoundingClientRect();
    const inside = e.clientX >= box.left && e.clientX <= box.right && e.clientY >= box.top && e.clientY <= box.bottom;
    if (!inside) el.close();
  };

  return (
    <dialog
      ref={ref}
      class="v2-dialog"
      role="alertdialog"
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      data-dialog={name}
      onClose={onClose}
      onClick={onClick}
    >
      {open && children}
    </dialog>
  );
}

/** The dialog's list of consequences: a label and, below it, what it concerns. */
export function DialogLines({ lines }: { lines: Array<{ label: string; detail: ComponentChildren }> }) {
  if (lines.length === 0) return null;
  return (
    <ul class="v2-dialog__lines">
      {lines.map((line) => (
        <li key={line.label}>
          <strong>{line.label}</strong>
          <span>{line.detail}</span>
        </li>
      ))}
    </ul>
  );
}
