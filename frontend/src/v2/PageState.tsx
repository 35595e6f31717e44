// One element for a screen's or a list's loading, error and empty states, so every screen says these the same way.
import type { ComponentChildren } from 'preact';
import { AlertTriangle, Inbox } from 'lucide-preact';

import { useI18n } from '../i18n/provider';

export interface PageStateProps {
  state: 'loading' | 'error' | 'empty';
  title?: string;
  body?: ComponentChildren;
  steps?: ComponentChildren[];
  action?: ComponentChildren;
  onRetry?: () => void;
  kind?: 'list' | 'content';
  shape?: 'list' | 'grid';
  rows?: number;
}

export function PageState({ state, title, body, steps, action, onRetry, kind = 'content', shape = 'list', rows = 5 }: PageStateProps) {
  const { t } = useI18n();
  if (state === 'loading') {
    return (
      <div class={`v2-state v2-state--loading v2-state--${shape}`} role="status" aria-busy="true" aria-label={title ?? t('app_v2.common.page_state.loading')}>
        {Array.from({ length: rows }, (_, i) => (
          <div key={i} class="v2-state__placeholder" aria-hidden="true" />
        ))}
      </div>
    );
  }
  if (state === 'error') {
    const list = kind === 'list';
    return (
      <section class="v2-state v2-state--error" role="alert">
        <AlertTriangle size={20} aria-hidden="true" />
        <h2 class="v2-state__title">{title ?? t(list ? 'app_v2.common.page_state.list_error_title' : 'app_v2.common.page_state.content_error_title')}</h2>
        <p class="v2-state__body">{body ?? t(list ? 'app_v2.common.page_state.list_error_body' : 'app_v2.common.page_state.content_error_body')}</p>
        <div class="v2-state__actions">
          <button type="button" class="v2-button v2-button--primary" onClick={() => onRetry?.()}>
            {t('app_v2.common.page_state.try_again')}
          </button>
          {action}
        </div>
      </section>
    );
  }
  return (
    <section class="v2-state v2-state--empty">
      <Inbox size={22} aria-hidden="true" />
      {title ? <h2 class="v2-state__title">{title}</h2> : null}
      {body ? <p class="v2-state__body">{body}</p> : null}
      {steps && steps.length > 0 ? (
        <ol class="v2-state__steps">
          {steps.slice(0, 3).map((s, i) => (
            <li key={i}>{s}</li>
          ))}
        </ol>
      ) : null}
      {action ? <div class="v2-state__actions">{action}</div> : null}
    </section>
  );
}
