// The settings screen's Updates tab: the running version and, from the page's update store, the offered one with
// what installing it now would stop. While the tab is open the chrome's notice stands aside for an offered update.
import { useEffect } from 'preact/hooks';
import { ArrowRight, CircleCheck, Clock, Layers, PackageCheck, Pause, RefreshCw } from 'lucide-preact';

import { useI18n } from '../../i18n/provider';
import { useNet } from '../../shell/connectivity';
import { LogoMark } from '../../shell/Logo';
import { useRouter } from '../../shell/router';
import { censusCount, censusText, updateStore, useUpdateSnapshot } from '../update/store';
import type { Env } from './model';

const S = 'app_v2.settings';
const U = `${S}.update`;

/** The Updates tab's dot: an update is offered and not installed yet. */
export function useUpdateDot(): boolean {
  const { phase } = useUpdateSnapshot();
  return phase === 'available' || phase === 'ready';
}

export function UpdatesPane({ env }: { env: Env }) {
  const { t } = useI18n();
  const { offline } = useNet();
  const router = useRouter();
  const snap = useUpdateSnapshot();
  useEffect(() => updateStore.openPage(), []);

  const needs = t('app_v2.common.offline.needs_connection');
  const known = snap.version !== null && snap.phase !== 'idle';
  const offered = snap.phase === 'available' || snap.phase === 'ready';
  const stops = censusText(snap.census, t);
  const submissions = snap.census?.plugin.length ?? 0;
  const asksFirst = censusCount(snap.census) > 0;

  const updateNow = snap.waiting ? (
    <span class="v2-settings__status">
      <Clock size={14} aria-hidden="true" />
      {t('app_v2.shell.update.when_done')}
    </span>
  ) : (
    <button
      type="button"
      class="v2-button v2-button--small v2-button--primary"
      aria-haspopup={asksFirst ? 'dialog' : undefined}
      aria-disabled={offline ? 'true' : undefined}
      data-inert={offline ? 'true' : undefined}
      title={offline ? `${needs} — ${t('app_v2.common.offline.update')}` : undefined}
      onClick={() => {
        if (!offline) void updateStore.requestInstall();
      }}
    >
      {t('app_v2.shell.update.update_now')}
    </button>
  );

  const left = (
    <section class="v2-settings__group" aria-labelledby="settings-update-version">
      <h2 class="v2-settings__group-title" id="settings-update-version">
        {t(`${U}.version_title`)}
      </h2>
      <div class="v2-settings__about-head">
        <span class="v2-settings__logo">
          <LogoMark size={24} />
        </span>
        <div>
          <p class="v2-settings__muted">{t(`${U}.running`)}</p>
          <p class="v2-settings__strong">{t(`${U}.desktop_client`, { v: env.version ? `v${env.version}` : '' })}</p>
        </div>
      </div>
      {known ? (
        <>
          <div class="v2-settings__offer">
            <ArrowRight size={16} aria-hidden="true" />
            <span class="v2-mono v2-settings__strong">{snap.version}</span>
            <span class="v2-settings__spacer" />
            {offered ? updateNow : null}
          </div>
          {offered && (stops || submissions > 0) ? (
            <p class={`v2-settings__text v2-settings__census${stops ? ' v2-settings__census--warn' : ''}`}>
              <Pause size={14} aria-hidden="true" />
              <span>
                {stops ? (
                  <>
                    <span class="v2-settings__warn">{t(`${U}.stops`, { stops })}</span>
                    {submissions > 0 ? t(`${U}.stops_more`) : t(`${U}.stops_end`)}
                  </>
                ) : null}
                {submissions > 0 ? `${t(`${U}.submissions`, { count: submissions })} ` : null}
                {stops ? t(`${U}.asks_first`, { now: t('app_v2.shell.update.update_now') }) : null}
              </span>
            </p>
          ) : null}
          <p class="v2-settings__text">
            {t(`${U}.once_installed`)}
            <q>{t('app_v2.shell.update.done', { v: snap.version })}</q>
          </p>
        </>
      ) : (
        <>
          <div class="v2-settings__offer">
            <CircleCheck size={16} aria-hidden="true" />
            <span>{t(`${U}.none`)}</span>
            <span class="v2-settings__spacer" />
            <button
              type="button"
              class="v2-button v2-button--small"
              aria-busy={snap.checking ? 'true' : undefined}
              aria-disabled={offline ? 'true' : undefined}
              data-inert={offline ? 'true' : undefined}
              title={offline ? `${needs} — ${t(`${U}.needs_check`)}` : undefined}
              onClick={() => {
                if (!offline) void updateStore.recheck();
              }}
            >
              <RefreshCw size={14} aria-hidden="true" class={snap.checking ? 'v2-settings__spin' : undefined} />
              {t(`${U}.check`)}
            </button>
          </div>
          <p class="v2-settings__text">{t(`${U}.rollout`)}</p>
        </>
      )}
    </section>
  );

  const right = (
    <section class="v2-settings__group" aria-labelledby="settings-update-when">
      <h2 class="v2-settings__group-title" id="settings-update-when">
        {t(`${U}.when_title`)}
      </h2>
      <ul class="v2-settings__facts">
        <li class="v2-settings__fact">
          <RefreshCw size={16} aria-hidden="true" />
          <span>{t(`${U}.fact_checks`, { shortcut: env.os === 'macos' ? '⌘R' : 'Ctrl+R' })}</span>
        </li>
        <li class="v2-settings__fact">
          <PackageCheck size={16} aria-hidden="true" />
          <span>{t(`${U}.fact_replaces`)}</span>
        </li>
        <li class="v2-settings__fact">
          <Layers size={16} aria-hidden="true" />
          <span>
            {t(`${U}.fact_plugins`)}{' '}
            <button type="button" class="v2-link" onClick={() => router.navigate('/dcc-setup')}>
              {t(`${S}.prefs.open_plugins`)}
            </button>
          </span>
        </li>
      </ul>
    </section>
  );

  return (
    <div class="v2-settings__columns">
      <div class="v2-settings__column">{left}</div>
      <div class="v2-settings__column">{right}</div>
    </div>
  );
}
