// Minimise, maximise and close, drawn by the page where the platform draws no window buttons of its own.
import { Minus, Square, X } from 'lucide-preact';

import { invoke } from '../ipc';

export function windowOp(op: string): void {
  invoke(op).catch(() => {});
}

export function WindowButtons({ labels, maximize = true }: { labels: { minimize: string; maximize: string; close: string }; maximize?: boolean }) {
  return (
    <div class="window-buttons">
      <button type="button" class="window-button" aria-label={labels.minimize} title={labels.minimize} onClick={() => windowOp('window.minimize')}>
        <Minus size={14} aria-hidden="true" />
      </button>
      {maximize && (
        <button type="button" class="window-button" aria-label={labels.maximize} title={labels.maximize} onClick={() => windowOp('window.toggle_maximize')}>
          <Square size={12} aria-hidden="true" />
        </button>
      )}
      <button type="button" class="window-button window-button--close" aria-label={labels.close} title={labels.close} onClick={() => windowOp('window.close')}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

/** Starts a window drag from a title bar; a double click toggles maximise. Controls inside keep their clicks. */
export function dragHandlers() {
  const onTitle = (e: MouseEvent) => !(e.target as HTMLElement).closest('button, a, input, [role="menu"]');
  return {
    onMouseDown: (e: MouseEvent) => {
      if (e.button === 0 && e.detail === 1 && onTitle(e)) windowOp('window.start_dragging');
    },
    onDblClick: (e: MouseEvent) => {
      if (onTitle(e)) windowOp('window.toggle_maximize');
    },
  };
}
