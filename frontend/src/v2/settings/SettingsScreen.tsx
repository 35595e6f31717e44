// The v2 settings screen (/settings): the client's preferences on this computer in seven tabs. Every change goes
// to the back end at once; a change that fails reads the value back, so the screen shows what is stored. Each
// tab's pane reads what it shows when it is selected and forgets it when another tab is.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  ArrowUpCircle,
  BellRing,
  Check,
  ChevronUp,
  Copy,
  ExternalLink,
  FolderTree,
  Globe,
  HardDriveDownload,
  Info,
  Languages,
  LifeBuoy,
  Lock,
  MousePointerClick,
  Pause,
  Plug,
  Radio,
  ShieldCheck,
  SlidersHorizontal,
  Volume2,
  Wifi,
  BellOff,
  Inbox,
} from 'lucide-preact';

import { invoke } from '../../ipc';
import { LOCALES, type Locale } from '../../i18n/catalogue';
import { announceLocale, useI18n } from '../../i18n/provider';
import { useNet } from '../../shell/connectivity';
import { autoDownloadConfig, type AutoDownloadConfig } from '../../shell/downloads';
import { openExternal, SITE, WebPage } from '../../shell/external';
import { LogoMark } from '../../shell/Logo';
import { appVersion, osPlatform } from '../../shell/platform';
import { useLocation, useRouter } from '../../shell/router';
import { useStore } from '../../shell/store';
import { NotifyPrefsEvent, raise } from '../../shell/window-events';
import { readNotifyPrefs, enabledAfter, type NotifyPrefs } from '../chrome/notify-offer';
import { DownloadLocation, FolderPath } from '../DownloadLocation';
import { chooseTheme } from '../theme';
import { UpdatesPane, useUpdateDot } from './UpdatesPane';
import {
  attentionCount,
  byOs,
  kindsAfter,
  logDay,
  NOTIFY_DEFAULT,
  osOf,
  pluginsToCheck,
  readLocale,
  readRows,
  readSettings,
  selectedLocale,
  systemEntryLocale,
  tabOf,
  tabPath,
  TABS,
  ticketLines,
  withoutScheme,
  type AppSettings,
  type DetectedRow,
  type Env,
  type LocaleAnswer,
  type NotifyKind,
  type Os,
  type SettingKey,
  type Tab,
} from './model';
import './settings.css';

const S = 'app_v2.settings';

const TAB_ICONS: Record<Tab, typeof Info> = {
  prefs: SlidersHorizontal,
  notify: BellRing,
  downloads: HardDriveDownload,
  appearance: Languages,
  update: ArrowUpCircle,
  support: LifeBuoy,
  about: Info,
};

const SERVICE_DOMAIN = new URL(SITE).host;
const APP_ID = 'com.velmorafarm.desktop';

// ---- pieces every pane uses ----

/** A pane's answers count only while it is on screen. */
function useAlive(): { current: boolean } {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

/** The one busy flag of a tab: while a change runs, the tab's other changes wait their turn by being disabled. */
function useBusy(): [boolean, (change: () => Promise<void>) => void] {
  const alive = useAlive();
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const run = (change: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    void change()
      .catch(() => {})
      .finally(() => {
        running.current = false;
        if (alive.current) setBusy(false);
      });
  };
  return [busy, run];
}

/** Asks the back end; null when the call fails. */
async function ask<T>(name: string, args?: Record<string, unknown>): Promise<T | null> {
  try {
    return await invoke<T>(name, args);
  } catch {
    return null;
  }
}

function Group({ id, title, frameless, children }: { id: string; title: ComponentChildren; frameless?: boolean; children: ComponentChildren }) {
  return (
    <section class={`v2-settings__group${frameless ? ' v2-settings__group--bare' : ''}`} aria-labelledby={id}>
      <h2 class="v2-settings__group-title" id={id}>
        {title}
      </h2>
      {children}
    </section>
  );
}

function Columns({ left, right }: { left: ComponentChildren; right?: ComponentChildren }) {
  return (
    <div class="v2-settings__columns">
      <div class="v2-settings__column">{left}</div>
      {right ? <div class="v2-settings__column">{right}</div> : null}
    </div>
  );
}

/** A labelled switch with its describing line; a click asks for the opposite of what it shows. */
function Switch({ id, label, line, checked, disabled, onToggle, aside }: { id: string; label: string; line?: ComponentChildren; checked: boolean; disabled: boolean; onToggle: (next: boolean) => void; aside?: ComponentChildren }) {
  return (
    <div class="v2-settings__switch">
      <input
        id={id}
        type="checkbox"
        role="switch"
        checked={checked}
        disabled={disabled}
        aria-describedby={line ? `${id}-line` : undefined}
        onChange={(e) => {
          // The shown state stays until the back end answers.
          (e.currentTarget as HTMLInputElement).checked = checked;
          if (!disabled) onToggle(!checked);
        }}
      />
      <div class="v2-settings__switch-text">
        <label for={id} class="v2-settings__switch-label">
          {label}
        </label>
        {line ? (
          <p class="v2-settings__line" id={`${id}-line`}>
            {line}
          </p>
        ) : null}
        {aside}
      </div>
    </div>
  );
}

function Fact({ icon: Icon, children }: { icon: typeof Info; children: ComponentChildren }) {
  return (
    <li class="v2-settings__fact">
      <Icon size={16} aria-hidden="true" />
      <span>{children}</span>
    </li>
  );
}

/** A page of the service's web site, opened in the browser; inert while offline. */
function WebButton({ url, label, title, primary }: { url: string; label: string; title?: string; primary?: boolean }) {
  const { t } = useI18n();
  const { offline } = useNet();
  const tip = offline
    ? `${t('app_v2.common.offline.needs_connection')} — ${t('app_v2.common.offline.web_page')}`
    : `${title ? `${title} — ` : ''}${t(`${S}.page.opens`, { url: withoutScheme(url) })}`;
  return (
    <button
      type="button"
      class={`v2-button v2-button--small${primary ? ' v2-button--primary' : ''}`}
      title={tip}
      aria-disabled={offline ? 'true' : undefined}
      data-inert={offline ? 'true' : undefined}
      onClick={(e) => {
        e.preventDefault();
        if (!offline) openExternal(url);
      }}
    >
      {label}
      <ExternalLink size={12} aria-hidden="true" />
    </button>
  );
}

// ---- Preferences ----

function TrayArt({ os }: { os: Os }) {
  return (
    <div class={`v2-settings__art v2-settings__art--${os === 'macos' ? 'menubar' : 'tray'}`} aria-hidden="true">
      <div class="v2-settings__art-bar">
        {os === 'windows' ? <ChevronUp size={14} /> : null}
        <span class="v2-settings__art-app">
          <LogoMark size={14} />
        </span>
        <Wifi size={14} />
        {os !== 'macos' ? <Volume2 size={14} /> : null}
      </div>
    </div>
  );
}

function PrefsPane({ env }: { env: Env }) {
  const { t } = useI18n();
  const router = useRouter();
  const alive = useAlive();
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [rows, setRows] = useState<DetectedRow[]>([]);
  const [busy, run] = useBusy();

  useEffect(() => {
    void ask('app_settings_get').then((v) => alive.current && v !== null && setSettings(readSettings(v)));
    void ask('autostart_get').then((v) => alive.current && setAutostart(typeof v === 'boolean' ? v : null));
    void ask('dcc_detect_cached').then((v) => alive.current && setRows(readRows(v)));
  }, []);

  const change = (key: SettingKey, value: boolean) =>
    run(async () => {
      let next = readSettings(await ask('app_settings_set', { [key]: value }));
      next ??= readSettings(await ask('app_settings_get'));
      if (alive.current && next) setSettings(next);
    });
  const changeAutostart = (enabled: boolean) =>
    run(async () => {
      let next = await ask<unknown>('autostart_set', { enabled });
      if (typeof next !== 'boolean') next = await ask<unknown>('autostart_get');
      if (alive.current) setAutostart(typeof next === 'boolean' ? next : null);
    });

  const s = settings ?? { autoManagePlugins: true, sharePluginStatus: true, closeHides: true, uiTheme: 'dark' };
  const att = attentionCount(rows);
  const P = `${S}.prefs`;
  const startupTitle = t(env.os === 'macos' ? `${P}.startup_title_macos` : `${P}.startup_title_other`);

  const left = (
    <>
      <Group id="settings-prefs-plugins" title={t(`${P}.plugins_title`)}>
        <Switch
          id="settings-auto-manage"
          label={t(`${P}.auto_manage`)}
          line={`${t(`${P}.auto_manage_line`)} ${t(`${P}.auto_manage_off`)}`}
          checked={s.autoManagePlugins}
          disabled={busy || !settings}
          onToggle={(v) => change('autoManagePlugins', v)}
          aside={
            <button type="button" class="v2-link v2-settings__aside" onClick={() => router.navigate('/dcc-setup')}>
              {att > 0 ? t(`${P}.to_check`, { att }) : t(`${P}.open_plugins`)}
            </button>
          }
        />
        <Switch
          id="settings-share"
          label={t(`${P}.share`)}
          line={t(`${P}.share_line`)}
          checked={s.sharePluginStatus}
          disabled={busy || !settings}
          onToggle={(v) => change('sharePluginStatus', v)}
        />
      </Group>
      <Group id="settings-prefs-startup" title={startupTitle}>
        <Switch
          id="settings-autostart"
          label={t(`${P}.${byOs(env.os, 'autostart_macos', 'autostart_windows', 'autostart_other')}`)}
          line={t(`${P}.${byOs(env.os, 'autostart_line_macos', 'autostart_line_windows', 'autostart_line_other')}`)}
          checked={autostart === true}
          disabled={busy || autostart === null}
          onToggle={changeAutostart}
        />
        {env.os === 'macos' ? (
          <div class="v2-settings__note">
            <p>{t(`${P}.red_button`)}</p>
            <p>
              {t(`${P}.to_quit`)} {t(`${P}.quit`)} <kbd class="v2-settings__key">⌘</kbd> <kbd class="v2-settings__key">Q</kbd>
            </p>
          </div>
        ) : env.os === 'windows' ? (
          <Switch
            id="settings-close-hides"
            label={t(`${P}.close_hides`)}
            line={t(s.closeHides ? `${P}.close_hides_on` : `${P}.close_hides_off`)}
            checked={s.closeHides}
            disabled={busy || !settings}
            onToggle={(v) => change('closeHides', v)}
          />
        ) : null}
      </Group>
    </>
  );
  const right = (
    <Group id="settings-prefs-closed" title={t(`${P}.closed_title`)}>
      <figure class="v2-settings__figure">
        <TrayArt os={env.os} />
        <figcaption class="v2-settings__caption">{t(`${P}.illustration`)}</figcaption>
      </figure>
      <p class="v2-settings__text">{t(`${P}.${byOs(env.os, 'caption_macos', 'caption_windows', 'caption_other')}`)}</p>
    </Group>
  );
  return <Columns left={left} right={right} />;
}

// ---- Notifications ----

function NotifyCard({ env }: { env: Env }) {
  const { t } = useI18n();
  const N = `${S}.notify`;
  return (
    <figure class="v2-settings__figure">
      <div class="v2-settings__toast" aria-hidden="true">
        <div class="v2-settings__toast-head">
          <LogoMark size={14} />
          <span>{t(`${N}.card_app`)}</span>
        </div>
        <strong>{t(`${N}.card_title`, { id: '2250953' })}</strong>
        <span class="v2-mono">{t(`${N}.card_scene`)}</span>
        <span class="v2-settings__toast-button">{t(`${N}.card_open`)}</span>
      </div>
      <figcaption class="v2-settings__caption">{t(`${N}.${byOs(env.os, 'caption_macos', 'caption_windows', 'caption_other')}`)}</figcaption>
    </figure>
  );
}

function NotifyPane({ env, system }: { env: Env; system: string }) {
  const { t } = useI18n();
  const alive = useAlive();
  const [prefs, setPrefs] = useState<NotifyPrefs | null>(null);
  const [busy, run] = useBusy();
  const N = `${S}.notify`;

  useEffect(() => {
    void ask('notify_prefs_get').then((v) => {
      const p = readNotifyPrefs(v);
      if (alive.current && p) setPrefs(p);
    });
  }, []);

  const shown = prefs ?? NOTIFY_DEFAULT;
  const store = (args: Record<string, unknown>, tell: boolean) =>
    run(async () => {
      let next = readNotifyPrefs(await ask('notify_prefs_set', { enabled: null, kinds: null, asked: null, ...args }));
      if (next && tell) raise(NotifyPrefsEvent, next);
      next ??= readNotifyPrefs(await ask('notify_prefs_get'));
      if (alive.current && next) setPrefs(next);
    });
  const toggle = (on: boolean) => {
    if (!on) return store({ enabled: false, asked: true }, true);
    run(async () => {
      const permission = await ask<unknown>('notify_permission_request');
      let next = readNotifyPrefs(await ask('notify_prefs_set', { enabled: enabledAfter(permission ?? 'denied'), asked: true, kinds: null }));
      if (next) raise(NotifyPrefsEvent, next);
      next ??= readNotifyPrefs(await ask('notify_prefs_get'));
      if (alive.current && next) setPrefs(next);
    });
  };
  const tick = (kind: NotifyKind, on: boolean) => store({ kinds: kindsAfter(shown.kinds, kind, on) }, false);

  const boxesOff = !shown.enabled || busy || !prefs;
  const left = (
    <Group id="settings-notify-os" title={t(`${N}.title`, { os: system })}>
      <p class="v2-settings__text">{t(`${N}.${byOs(env.os, 'intro_macos', 'intro_windows', 'intro_other')}`)}</p>
      <Switch id="settings-notify" label={t(`${N}.switch`, { os: system })} line={t(`${N}.switch_line`)} checked={shown.enabled} disabled={busy || !prefs} onToggle={toggle} />
      <fieldset class="v2-settings__choices" disabled={boxesOff}>
        <legend class="v2-settings__legend">
          {t(`${N}.kinds_title`)}
          {!shown.enabled ? <span class="v2-settings__muted"> · {t(`${N}.kinds_off`)}</span> : null}
        </legend>
        {(['failed', 'completed'] as const).map((kind) => (
          <label class="v2-check" key={kind}>
            <input type="checkbox" checked={shown.kinds.includes(kind)} disabled={boxesOff} onChange={(e) => tick(kind, (e.currentTarget as HTMLInputElement).checked)} />
            {t(`${N}.${kind}`)}
          </label>
        ))}
      </fieldset>
    </Group>
  );
  const right = (
    <Group id="settings-notify-looks" title={t(`${N}.looks_title`)}>
      <NotifyCard env={env} />
      <ul class="v2-settings__facts">
        <Fact icon={MousePointerClick}>{t(`${N}.fact_click`)}</Fact>
        <Fact icon={Inbox}>{t(`${N}.fact_bell`)}</Fact>
        <Fact icon={BellOff}>{t(`${N}.${byOs(env.os, 'fact_macos', 'fact_windows', 'fact_other')}`)}</Fact>
      </ul>
    </Group>
  );
  return <Columns left={left} right={right} />;
}

// ---- Downloads ----

function DownloadsPane() {
  const { t } = useI18n();
  const router = useRouter();
  const config = useStore(autoDownloadConfig, (s) => s.get());
  useEffect(() => autoDownloadConfig.ensure(), []);
  const D = `${S}.downloads`;
  const modes: { mode: AutoDownloadConfig['mode']; label: string; line: string }[] = [
    { mode: 'all_from_this_machine', label: t(`${D}.mode_all`), line: t(`${D}.mode_all_line`) },
    { mode: 'ticked', label: t(`${D}.mode_ticked`, { feature: t(`${D}.feature`) }), line: t(`${D}.mode_ticked_line`) },
  ];
  const left = (
    <>
      <Group id="settings-downloads-folder" title={t(`${D}.folder_title`)} frameless>
        <DownloadLocation class="v2-settings__location" id="settings-location" />
      </Group>
      <Group id="settings-downloads-which" title={t(`${D}.which_title`)}>
        <div class="v2-settings__choices" role="radiogroup" aria-labelledby="settings-downloads-which">
          {modes.map((m) => (
            <div class="v2-settings__radio" key={m.mode}>
              <input
                type="radio"
                id={`settings-mode-${m.mode}`}
                name="settings-autodl-mode"
                checked={config?.mode === m.mode}
                disabled={!config}
                aria-describedby={`settings-mode-${m.mode}-line`}
                onChange={() => void autoDownloadConfig.setMode(m.mode).catch(() => {})}
              />
              <div>
                <label for={`settings-mode-${m.mode}`}>{m.label}</label>
                <p class="v2-settings__line" id={`settings-mode-${m.mode}-line`}>
                  {m.line}
                </p>
              </div>
            </div>
          ))}
        </div>
      </Group>
    </>
  );
  const right = (
    <Group id="settings-downloads-lands" title={t(`${D}.lands_title`)}>
      <ul class="v2-settings__facts">
        <Fact icon={FolderTree}>
          {t(`${D}.lands_folder`)} <span class="v2-mono">{t(`${D}.lands_pattern`)}</span> {t(`${D}.lands_inside`)}{' '}
          <span class="v2-mono">{t(`${D}.lands_example`)}</span>
        </Fact>
        <Fact icon={Radio}>{t(`${D}.arrives`)}</Fact>
        <Fact icon={Check}>{t(`${D}.on_this`)}</Fact>
        <Fact icon={Pause}>
          {t(`${D}.pausing`)}{' '}
          <button type="button" class="v2-link" onClick={() => router.navigate('/transfers')}>
            {t(`${D}.open_transfers`, { transfers: t('app_v2.shell.nav.transfers') })}
          </button>
        </Fact>
      </ul>
    </Group>
  );
  return <Columns left={left} right={right} />;
}

// ---- Language & appearance ----

const THEMES = ['dark', 'light', 'system'] as const;

function AppearancePane({ system }: { system: string }) {
  const { t } = useI18n();
  const alive = useAlive();
  const [answer, setAnswer] = useState<LocaleAnswer | null>(null);
  const [theme, setTheme] = useState('dark');
  const [busy, run] = useBusy();
  const A = `${S}.appearance`;

  useEffect(() => {
    void ask('ui_locale_get').then((v) => {
      const a = readLocale(v);
      if (alive.current && a) setAnswer(a);
    });
    void ask('app_settings_get').then((v) => {
      const s = readSettings(v);
      if (alive.current && s) setTheme(s.uiTheme);
    });
  }, []);

  const chooseLocale = (tag: Locale | null) =>
    run(async () => {
      const set = readLocale(await ask('ui_locale_set', { tag }));
      // The interface follows a stored choice even when the pane was left meanwhile.
      if (set) announceLocale(set.effective);
      const next = set ?? readLocale(await ask('ui_locale_get'));
      if (alive.current && next) setAnswer(next);
    });
  const pickTheme = (next: (typeof THEMES)[number]) => {
    setTheme(next);
    chooseTheme(next);
    invoke('app_settings_set', { uiTheme: next }).catch(() => {});
  };

  const selected = selectedLocale(answer);
  const own = (tag: Locale) => t(`${A}.names.${tag}`);
  const left = (
    <Group id="settings-appearance-language" title={t(`${A}.language_title`)}>
      <div class="v2-settings__field">
        <label for="settings-language">{t(`${A}.app_language`)}</label>
        <select
          id="settings-language"
          value={selected}
          disabled={!answer || busy}
          onChange={(e) => {
            const value = (e.currentTarget as HTMLSelectElement).value;
            chooseLocale(value === '' ? null : (value as Locale));
          }}
        >
          <option value="">{t(`${A}.same_as`, { os: system, language: answer ? own(systemEntryLocale(answer)) : '' })}</option>
          {LOCALES.map((tag) => (
            <option key={tag} value={tag}>
              {own(tag)}
            </option>
          ))}
        </select>
      </div>
      <p class="v2-settings__text">{t(`${A}.fallback`)}</p>
      <p class="v2-settings__text">{t(`${A}.english_errors`)}</p>
    </Group>
  );
  const line: Record<(typeof THEMES)[number], string | null> = { dark: t(`${A}.dark_line`), light: null, system };
  const right = (
    <Group id="settings-appearance-theme" title={t(`${A}.appearance_title`)}>
      <div class="v2-settings__themes" role="radiogroup" aria-labelledby="settings-appearance-theme">
        {THEMES.map((th) => (
          <label key={th} class={`v2-settings__theme${theme === th ? ' v2-settings__theme--on' : ''}`}>
            <input type="radio" name="settings-theme" class="v2-sr-only" checked={theme === th} onChange={() => pickTheme(th)} />
            <span class={`v2-settings__preview v2-settings__preview--${th}`} aria-hidden="true">
              <span />
              <span />
            </span>
            <span class="v2-settings__theme-name">{t(`${A}.${th}`)}</span>
            {line[th] ? <span class="v2-settings__muted">{line[th]}</span> : null}
          </label>
        ))}
      </div>
    </Group>
  );
  return <Columns left={left} right={right} />;
}

// ---- Support ----

function SupportPane({ env, system, goTo }: { env: Env; system: string; goTo: (tab: Tab) => void }) {
  const { t } = useI18n();
  const alive = useAlive();
  const [logDir, setLogDir] = useState('');
  const [rows, setRows] = useState<DetectedRow[]>([]);
  const [sharing, setSharing] = useState<boolean | null>(null);
  const [copied, setCopied] = useState(false);
  const U = `${S}.support`;

  useEffect(() => {
    void ask<unknown>('log_dir_get').then((v) => alive.current && typeof v === 'string' && setLogDir(v));
    void ask('dcc_detect_cached').then((v) => alive.current && setRows(readRows(v)));
    void ask('app_settings_get').then((v) => {
      const s = readSettings(v);
      if (alive.current && s) setSharing(s.sharePluginStatus);
    });
  }, []);

  const lines = ticketLines(
    { version: env.version, system, account: env.account, plugins: pluginsToCheck(rows), logDir },
    { app: t(`${U}.line_app`, { version: env.version, os: system }), account: t(`${U}.account`), plugins: t(`${U}.plugins`), logFolder: t(`${U}.log_folder`) },
    (label, value) => t('app_v2.common.label', { label, value }),
  );
  const copy = () => {
    void navigator.clipboard?.writeText(lines.join('\n')).then(
      () => alive.current && setCopied(true),
      () => {},
    );
  };

  const left = (
    <>
      <Group id="settings-support-contact" title={t(`${U}.contact_title`)}>
        <p class="v2-settings__text">{t(`${U}.contact_text`)}</p>
        <div class="v2-settings__buttons">
          <WebButton url={WebPage.supportTickets} label={t(`${U}.create_ticket`)} primary />
          <WebButton url={WebPage.supportPortal} label={t(`${U}.portal`)} />
          <WebButton url={WebPage.howItWorks} label={t(`${U}.how`)} />
        </div>
        <p class="v2-settings__text">{t(`${U}.job_id`)}</p>
      </Group>
      <Group id="settings-support-log" title={t(`${U}.log_title`)}>
        <p class="v2-settings__path">
          <FolderPath path={logDir} />
        </p>
        <p class="v2-settings__text">
          {t(`${U}.log_text`)} {t(`${U}.log_day`, { LOG_DAY: logDay(new Date()) })}
        </p>
        <div class="v2-settings__buttons">
          <button
            type="button"
            class="v2-button v2-button--small"
            onClick={() =>
              void ask<unknown>('open_log_dir').then((v) => {
                if (alive.current && typeof v === 'string') setLogDir(v);
              })
            }
          >
            {t(`${U}.open_log`)}
          </button>
        </div>
      </Group>
    </>
  );
  const right = (
    <Group id="settings-support-ticket" title={t(`${U}.details_title`)}>
      <pre class="v2-settings__ticket v2-mono" aria-labelledby="settings-support-ticket">
        {lines.join('\n')}
      </pre>
      <div class="v2-settings__buttons">
        <button type="button" class="v2-button v2-button--small" onClick={copy}>
          {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
          {t(copied ? `${U}.copied` : `${U}.copy`)}
        </button>
        <span class="v2-sr-only" role="status">
          {copied ? t(`${U}.copied_sr`) : ''}
        </span>
      </div>
      <p class="v2-settings__text v2-settings__sharing">
        <ShieldCheck size={16} aria-hidden="true" />
        <span>
          {t(`${U}.sharing`)} <strong>{sharing === null ? '—' : t(sharing ? `${U}.on` : `${U}.off`)}</strong>
        </span>
        <button type="button" class="v2-link" onClick={() => goTo('prefs')}>
          {t(`${S}.tabs.prefs`)}
        </button>
      </p>
    </Group>
  );
  return <Columns left={left} right={right} />;
}

// ---- About ----

function AboutPane({ env, system }: { env: Env; system: string }) {
  const { t } = useI18n();
  const B = `${S}.about`;
  const left = (
    <Group id="settings-about-app" title={t(`${B}.title`)}>
      <div class="v2-settings__about-head">
        <span class="v2-settings__logo">
          <LogoMark size={32} />
        </span>
        <div>
          <p class="v2-settings__strong">{t(`${S}.update.desktop_client`, { v: env.version ? `v${env.version}` : '' })}</p>
          <p class="v2-settings__muted">{t(`${B}.running_here`)}</p>
        </div>
      </div>
      <dl class="v2-settings__facts-grid">
        <div>
          <dt>{t(`${B}.os`)}</dt>
          <dd>{system}</dd>
        </div>
        <div>
          <dt>{t(`${B}.account`)}</dt>
          <dd>{env.account || '—'}</dd>
        </div>
        <div class="v2-settings__wide">
          <dt>{t(`${B}.app_id`)}</dt>
          <dd class="v2-mono">{APP_ID}</dd>
        </div>
      </dl>
      <div class="v2-settings__buttons">
        <WebButton url={SITE} label={SERVICE_DOMAIN} />
        <WebButton url={WebPage.howItWorks} label={t(`${B}.how`)} />
      </div>
    </Group>
  );
  const right = (
    <Group id="settings-about-connects" title={t(`${B}.connects_title`)}>
      <ul class="v2-settings__facts">
        <Fact icon={Globe}>{t(`${B}.https`, { domain: SERVICE_DOMAIN })}</Fact>
        <Fact icon={Lock}>{t(`${B}.never_in`)}</Fact>
        <Fact icon={Plug}>{t(`${B}.ports`)}</Fact>
      </ul>
      <p class="v2-settings__text">{t(`${B}.firewall`)}</p>
    </Group>
  );
  return <Columns left={left} right={right} />;
}

// ---- the screen ----

function accountName(answer: unknown): string {
  const user = (answer as { user?: { username?: unknown; email?: unknown } } | null)?.user;
  if (typeof user?.username === 'string' && user.username) return user.username;
  if (typeof user?.email === 'string' && user.email) return user.email;
  return '';
}

/** The system, version and account: the chrome's where it knows them, else the screen's own answers. */
function useEnv(): Env | null {
  const net = useNet();
  const alive = useAlive();
  const [platform, setPlatform] = useState<string | null>(null);
  const [version, setVersion] = useState('');
  const [account, setAccount] = useState('');
  useEffect(() => {
    void osPlatform().then((p) => alive.current && setPlatform(p));
    void appVersion().then((v) => alive.current && setVersion(v));
    void ask('auth_current_user').then((a) => alive.current && setAccount(accountName(a)));
  }, []);
  if (platform === null) return null;
  const chromeAccount = net.user?.username || net.user?.email || '';
  return { os: osOf(platform), version, account: chromeAccount || account };
}

export function SettingsScreen() {
  const { t } = useI18n();
  const router = useRouter();
  const { search } = useLocation();
  const tab = tabOf(search);
  const env = useEnv();
  const updateDot = useUpdateDot();
  const focusTab = useRef<Tab | null>(null);

  useEffect(() => {
    if (focusTab.current !== tab) return;
    focusTab.current = null;
    document.getElementById(`settings-tab-${tab}`)?.focus();
  }, [tab]);

  if (!env) return null;
  const system = t(`${S}.os.${env.os}`);
  const select = (next: Tab, focus = false) => {
    if (focus) focusTab.current = next;
    if (next !== tab) router.navigate(tabPath(next), { replace: true });
    else if (focus) document.getElementById(`settings-tab-${next}`)?.focus();
  };

  return (
    <div class="v2-settings">
      <header class="v2-settings__header">
        <div>
          <h1>{t(`${S}.page.title`)}</h1>
          <p class="v2-settings__muted">{t(`${S}.page.lede`)}</p>
        </div>
        <WebButton url={WebPage.accountSettings} label={t(`${S}.page.account`)} title={t(`${S}.page.account_title`)} />
      </header>
      <div class="v2-settings__tabs" role="tablist" aria-label={t(`${S}.page.tabs_label`)}>
        {TABS.map((id) => {
          const Icon = TAB_ICONS[id];
          const on = id === tab;
          return (
            <button
              key={id}
              type="button"
              role="tab"
              id={`settings-tab-${id}`}
              aria-selected={on}
              aria-controls="settings-panel"
              tabIndex={on ? 0 : -1}
              class={`v2-settings__tab${on ? ' v2-settings__tab--on' : ''}`}
              onClick={() => select(id)}
              onKeyDown={(e) => {
                const i = TABS.indexOf(id);
                const to = e.key === 'ArrowRight' ? (i + 1) % TABS.length : e.key === 'ArrowLeft' ? (i + TABS.length - 1) % TABS.length : e.key === 'Home' ? 0 : e.key === 'End' ? TABS.length - 1 : -1;
                if (to < 0) return;
                e.preventDefault();
                select(TABS[to], true);
              }}
            >
              <Icon size={16} aria-hidden="true" class="v2-settings__tab-icon" />
              {t(`${S}.tabs.${id}`)}
              {id === 'update' && updateDot ? (
                <>
                  <span class="v2-settings__dot" aria-hidden="true" />
                  <span class="v2-sr-only"> · {t(`${S}.page.update_dot`)}</span>
                </>
              ) : null}
            </button>
          );
        })}
      </div>
      <section class="v2-settings__panel" id="settings-panel" role="tabpanel" aria-labelledby={`settings-tab-${tab}`} key={tab}>
        {tab === 'prefs' ? (
          <PrefsPane env={env} />
        ) : tab === 'notify' ? (
          <NotifyPane env={env} system={system} />
        ) : tab === 'downloads' ? (
          <DownloadsPane />
        ) : tab === 'appearance' ? (
          <AppearancePane system={system} />
        ) : tab === 'update' ? (
          <UpdatesPane env={env} />
        ) : tab === 'support' ? (
          <SupportPane env={env} system={system} goTo={(next) => select(next, true)} />
        ) : (
          <AboutPane env={env} system={system} />
        )}
      </section>
    </div>
  );
}
