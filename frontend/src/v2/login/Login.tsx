// The v2 sign-in screen: a door to the two ways in, the password form, and a view for when the service cannot be
// reached (the user is not signed out then, and nothing is asked of them).
import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Clapperboard, Download, Eye, EyeOff, FolderOpen, Plug, TriangleAlert, WifiOff } from 'lucide-preact';

import { invoke } from '../../ipc';
import { useI18n } from '../../i18n/provider';
import { noteSignedInUser, resetAccountState } from '../../shell/account';
import { openExternal, WebPage } from '../../shell/external';
import { setReadLastScreen } from '../../shell/last-screen';
import { LogoMark } from '../../shell/Logo';
import { osPlatform } from '../../shell/platform';
import { useRouter, useSearchParam } from '../../shell/router';
import { WindowButtons, dragHandlers } from '../../shell/WindowButtons';
import { answerOf, lockDuration, reasonOf, type Answer, type Reason } from './model';

const RECHECK_MS = 30_000;
const BUSY_AFTER_MS = 3000;
const DCC_NAMES = ['3ds Max', 'Maya', 'Cinema 4D', 'Blender', 'Houdini'];

type View = 'checking' | 'door' | 'form' | 'offline';

const L = (key: string) => `app_v2.login.${key}`;

function useNow(until: number | undefined): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (until === undefined || until <= now) return;
    const timer = setTimeout(() => setNow(Date.now()), Math.min(until - now + 50, 60_000));
    return () => clearTimeout(timer);
  }, [until, now]);
  return now;
}

function TextLink({ label, url, disabled }: { label: string; url: string; disabled?: boolean }) {
  return (
    <button type="button" class="v2-link" disabled={disabled} onClick={() => openExternal(url)}>
      {label}
    </button>
  );
}

interface FormProps {
  /** Unfolded from the door: no browser button and no sign-up line of its own. */
  fromDoor: boolean;
  /** The offline view's form: it cannot sign in. */
  offline: boolean;
  onBusy: (busy: boolean) => void;
}

function PasswordForm({ fromDoor, offline, onBusy }: FormProps) {
  const { t, formatTime } = useI18n();
  const router = useRouter();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [show, setShow] = useState(false);
  const [remember, setRemember] = useState(true);
  const [busy, setBusy] = useState(false);
  const [answer, setAnswer] = useState<Answer | undefined>(undefined);
  const [marks, setMarks] = useState<{ username?: boolean; password?: boolean }>({});
  const userRef = useRef<HTMLInputElement>(null);
  const passRef = useRef<HTMLInputElement>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);
  const now = useNow(answer?.retryAt);
  const locked = answer?.retryAt !== undefined && answer.retryAt > now;

  const submit = async (e?: Event) => {
    e?.preventDefault();
    if (busy || locked || offline) return;
    const name = username.trim();
    if (!name) {
      setMarks({ username: true });
      userRef.current?.focus();
      return;
    }
    if (!password) {
      setMarks({ password: true });
      passRef.current?.focus();
      return;
    }
    setMarks({});
    setBusy(true);
    onBusy(true);
    try {
      const result = await invoke<{ user?: { id?: number } }>('auth_login', { username: name, password, remember });
      resetAccountState();
      noteSignedInUser(result?.user?.id);
      router.navigate('/jobs', { replace: true });
    } catch (error) {
      if (!live.current) return;
      const next = answerOf(error, Date.now());
      setAnswer(next);
      if (next.kind !== 'verify') setPassword('');
    } finally {
      if (live.current) {
        setBusy(false);
        onBusy(false);
      }
    }
  };

  const kind = answer?.kind;
  const needs = `${t('app_v2.common.offline.needs_connection')} — ${t(L('offline.needs_server'))}`;

  let alert: JSX.Element | null = null;
  if (kind) {
    const body: Record<string, [string, string | undefined, JSX.Element | undefined]> = {
      invalid: [L('alerts.invalid'), undefined, <TextLink label={t(L('forgot'))} url={WebPage.forgotPassword} />],
      locked: [L('alerts.locked'), L('alerts.locked_hint'), <TextLink label={t(L('forgot'))} url={WebPage.forgotPassword} />],
      mfa: [L('alerts.mfa'), L('alerts.mfa_hint'), undefined],
      verify: [L('alerts.verify'), L('alerts.verify_hint'), <TextLink label={t(L('alerts.resend'))} url={WebPage.resendVerification} />],
      disabled: [L('alerts.disabled'), L('alerts.disabled_hint'), undefined],
      network: [L('alerts.unreachable'), undefined, undefined],
      server: [L('alerts.unreachable'), undefined, undefined],
    };
    const [text, hint, link] = body[kind];
    alert = (
      <div class="v2-alert" role="alert">
        <TriangleAlert size={16} aria-hidden="true" />
        <div>
          <p class="v2-alert__text">{t(text)}</p>
          {hint && <p class="v2-alert__hint">{t(hint)}</p>}
          {link}
        </div>
      </div>
    );
  }

  let actions: JSX.Element;
  if (kind === 'mfa' || kind === 'disabled') {
    actions = (
      <div class="v2-login__actions">
        {kind === 'mfa' ? (
          <button type="button" class="v2-button v2-button--primary" title={t(L('mfa.web_title'))} onClick={() => openExternal(WebPage.signIn)}>
            {t(L('mfa.web'))}
          </button>
        ) : (
          <button type="button" class="v2-button v2-button--primary" onClick={() => openExternal(WebPage.disabledAccount)}>
            {t(L('disabled.see_why'))}
          </button>
        )}
        <button type="submit" class="v2-button" title={t(L('mfa.other_title'))} disabled={busy}>
          {t(L('mfa.other'))}
        </button>
      </div>
    );
  } else if (locked && answer?.retryAt !== undefined) {
    const d = lockDuration(answer.lockSecs ?? 0);
    const duration = t(L(`lock.${d.unit}`), { n: d.n });
    actions = (
      <button type="button" class="v2-button v2-button--primary v2-button--block" aria-disabled="true" disabled>
        {t(L('lock.button'), { time: formatTime(answer.retryAt), duration })}
      </button>
    );
  } else {
    actions = (
      <button
        type="submit"
        class="v2-button v2-button--primary v2-button--block"
        aria-disabled={offline ? 'true' : undefined}
        title={offline ? needs : undefined}
        data-inert={offline ? 'true' : undefined}
      >
        {busy ? t(L('signing_in')) : t(L('submit'))}
      </button>
    );
  }

  const showSignUp = !fromDoor && kind !== 'mfa' && kind !== 'verify' && kind !== 'disabled';
  const showForgot = kind === undefined || kind === 'network' || kind === 'server';
  const showBrowser = !fromDoor && (kind === undefined || kind === 'invalid');

  return (
    <form class="v2-login__form" onSubmit={submit} noValidate aria-label={offline ? t(L('offline.another_label')) : undefined}>
      <div class="v2-field">
        <label for="login-username">{t(L('fields.username'))}</label>
        <input
          id="login-username"
          ref={userRef}
          type="text"
          autoComplete="username"
          autoCapitalize="none"
          spellcheck={false}
          value={username}
          aria-invalid={marks.username ? 'true' : undefined}
          aria-describedby={marks.username ? 'login-username-error' : undefined}
          onInput={(e) => setUsername(e.currentTarget.value)}
        />
        {marks.username && (
          <p id="login-username-error" class="v2-field__error">
            {t(L('fields.empty_username'))}
          </p>
        )}
      </div>
      <div class="v2-field">
        <label for="login-password">{t(L('fields.password'))}</label>
        <div class="v2-field__row">
          <input
            id="login-password"
            ref={passRef}
            type={show ? 'text' : 'password'}
            autoComplete="current-password"
            value={password}
            aria-invalid={marks.password ? 'true' : undefined}
            aria-describedby={marks.password ? 'login-password-error' : undefined}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
          <button
            type="button"
            class="v2-icon-button"
            aria-label={t(L(show ? 'fields.hide_password' : 'fields.show_password'))}
            title={t(L(show ? 'fields.hide_password' : 'fields.show_password'))}
            onClick={() => setShow(!show)}
          >
            {show ? <EyeOff size={16} aria-hidden="true" /> : <Eye size={16} aria-hidden="true" />}
          </button>
        </div>
        {marks.password && (
          <p id="login-password-error" class="v2-field__error">
            {t(L('fields.empty_password'))}
          </p>
        )}
      </div>
      <div class="v2-check">
        <input id="login-remember" type="checkbox" checked={remember} aria-describedby="login-remember-help" onChange={(e) => setRemember(e.currentTarget.checked)} />
        <label for="login-remember">{t(L('remember.label'))}</label>
        <p id="login-remember-help" class="v2-check__help">
          {t(L(remember ? 'remember.on' : 'remember.off'))}
        </p>
      </div>
      {alert}
      {actions}
      <p class="v2-sr-only" role="status">
        {busy ? t(L('signing_in_status')) : ''}
      </p>
      {showForgot && (
        <p class="v2-login__forgot">
          <TextLink label={t(L('forgot'))} url={WebPage.forgotPassword} disabled={offline} />
        </p>
      )}
      {showBrowser && (
        <>
          <div class="v2-divider">
            <span>{t(L('or'))}</span>
          </div>
          <BrowserButton />
        </>
      )}
      {showSignUp && <SignUpLine offline={offline} />}
    </form>
  );
}

// The browser sign-in is not wired in this build: the button is shown, as the texts describe it, and does nothing.
// It leads the door view (primary there); in the password form it stands below the form's own primary button.
function BrowserButton({ primary = false }: { primary?: boolean }) {
  const { t } = useI18n();
  return (
    <button type="button" class={`v2-button${primary ? ' v2-button--primary' : ''} v2-button--block`} title={t(L('browser.title'))}>
      {t(L('browser.button'))}
    </button>
  );
}

function SignUpLine({ offline }: { offline: boolean }) {
  const { t } = useI18n();
  return (
    <p class="v2-login__signup">
      {t(L('no_account'))} <TextLink label={t(L('sign_up'))} url={WebPage.register} disabled={offline} />
    </p>
  );
}

function OnThisComputer({ offline }: { offline: boolean }) {
  const { t } = useI18n();
  const openFolder = async () => {
    try {
      const config = await invoke<{ destFolder?: unknown } | null>('auto_download_config_get');
      const folder = config?.destFolder;
      if (typeof folder === 'string' && folder) await invoke('reveal_in_folder', { path: folder });
    } catch {
      // Nothing set or nothing to open: the button just does nothing.
    }
  };
  return (
    <section class="v2-card" aria-labelledby="on-this-computer">
      <h2 id="on-this-computer" class="v2-card__title">
        {t(L('pending.on_this_computer'))}
        {offline && <span class="v2-card__aside"> · {t(L('pending.still_works'))}</span>}
      </h2>
      {offline && (
        <>
          <p>{t(L('pending.output_stays'))}</p>
          <button type="button" class="v2-button v2-button--small" onClick={() => void openFolder()}>
            <FolderOpen size={14} aria-hidden="true" />
            {t(L('pending.open_folder'))}
          </button>
        </>
      )}
    </section>
  );
}

export function V2Login() {
  const { t, formatTime } = useI18n();
  const router = useRouter();
  const reason: Reason = reasonOf(useSearchParam('reason'));
  const [view, setView] = useState<View>('checking');
  const [offlineSince, setOfflineSince] = useState<number | undefined>(undefined);
  const [unfolded, setUnfolded] = useState(false);
  const [formBusy, setFormBusy] = useState(false);
  const [slow, setSlow] = useState(false);
  const [platform, setPlatform] = useState('');
  const [wide, setWide] = useState(() => window.matchMedia('(min-width: 1180px)').matches);
  const viewRef = useRef<View>('checking');
  viewRef.current = view;

  const check = async () => {
    let state: unknown;
    try {
      state = await invoke<unknown>('auth_session_state');
    } catch {
      if (viewRef.current === 'checking') setView(reason === 'none' ? 'door' : 'form');
      return;
    }
    if (state === 'signed_in') {
      router.navigate('/jobs', { replace: true });
    } else if (state === 'offline') {
      setOfflineSince((since) => since ?? Date.now());
      setView('offline');
    } else {
      setOfflineSince(undefined);
      setView(reason === 'none' ? 'door' : 'form');
    }
  };

  useEffect(() => {
    setReadLastScreen();
    void osPlatform().then(setPlatform);
    void check();
    const busy = setTimeout(() => setSlow(true), BUSY_AFTER_MS);
    const media = window.matchMedia('(min-width: 1180px)');
    const onWidth = () => setWide(media.matches);
    media.addEventListener('change', onWidth);
    return () => {
      clearTimeout(busy);
      media.removeEventListener('change', onWidth);
    };
  }, []);

  useEffect(() => {
    if (view !== 'offline') return;
    const timer = setInterval(() => void check(), RECHECK_MS);
    return () => clearInterval(timer);
  }, [view]);

  const mac = platform === 'macos';
  const titleBar = (
    <header class={`v2-titlebar v2-titlebar--login${mac ? ' v2-titlebar--mac' : ''}`} {...dragHandlers()}>
      <div class="v2-titlebar__spacer" />
      {platform && !mac && (
        <WindowButtons
          maximize={false}
          labels={{ minimize: t('app_v2.shell.window.minimize'), maximize: t('app_v2.shell.window.maximize'), close: t('app_v2.shell.window.close') }}
        />
      )}
    </header>
  );

  if (view === 'checking') {
    return (
      <div class="v2-login">
        {titleBar}
        {slow && (
          <div class="v2-login__checking" role="status" aria-label={t('app_v2.common.loading')}>
            <span class="v2-spinner" aria-hidden="true" />
          </div>
        )}
      </div>
    );
  }

  const offline = view === 'offline';
  let content: JSX.Element;
  if (offline) {
    content = (
      <section class="v2-login__offline" aria-labelledby="offline-title">
        <div class="v2-login__offline-head">
          <WifiOff size={20} aria-hidden="true" />
          <h2 id="offline-title">{t(L('offline.title'))}</h2>
        </div>
        <p>{t(L('offline.body'))}</p>
        <p class="v2-login__since">
          {t(L('offline.since'))} <time>{offlineSince !== undefined ? formatTime(offlineSince) : ''}</time>
          {' · '}
          {t(L('offline.retries'))}
        </p>
        <div class="v2-login__actions">
          <button type="button" class="v2-button v2-button--primary" onClick={() => void check()}>
            {t(L('offline.try_again'))}
          </button>
          <button type="button" class="v2-button" aria-expanded={unfolded} onClick={() => setUnfolded(!unfolded)}>
            {t(L('offline.another'))}
          </button>
        </div>
        {unfolded && <PasswordForm fromDoor offline onBusy={setFormBusy} />}
        <OnThisComputer offline />
      </section>
    );
  } else if (view === 'door') {
    content = (
      <div class="v2-login__door">
        <BrowserButton primary />
        <p class="v2-login__hint">{t(L('browser.hint'))}</p>
        <div class="v2-divider">
          <span>{t(L('or'))}</span>
        </div>
        <button
          type="button"
          class="v2-button v2-button--block"
          aria-expanded={unfolded}
          disabled={unfolded && formBusy}
          onClick={() => setUnfolded(!unfolded)}
        >
          {t(L('with_password'))}
        </button>
        {unfolded && <PasswordForm fromDoor offline={false} onBusy={setFormBusy} />}
        <SignUpLine offline={false} />
      </div>
    );
  } else {
    content = <PasswordForm fromDoor={false} offline={false} onBusy={setFormBusy} />;
  }

  return (
    <div class="v2-login">
      {titleBar}
      <div class="v2-login__columns">
        <main class="v2-login__content">
          <h1 class="v2-login__title">{t(L('title'))}</h1>
          <p class="v2-login__subtitle">{t(L('subtitle'))}</p>
          {reason !== 'none' && (
            <div class="v2-notice v2-notice--warn" role="status">
              <TriangleAlert size={16} aria-hidden="true" />
              <div class="v2-notice__body">
                <p class="v2-notice__text">{t(L(`reason.${reason}`))}</p>
                <p class="v2-notice__detail">{t(L('reason.again'))}</p>
              </div>
            </div>
          )}
          {content}
        </main>
        <aside class="v2-login__brand" aria-label="Velmora">
          <div class="v2-login__logo">
            <LogoMark size={40} />
            <span class="v2-login__word">VELMORA</span>
          </div>
          {reason !== 'none' ? (
            <OnThisComputer offline={false} />
          ) : (
            <ul class="v2-login__points">
              <li>
                <Plug size={18} aria-hidden="true" />
                <span>{t(L('points.submit'))}</span>
              </li>
              <li>
                <Clapperboard size={18} aria-hidden="true" />
                <span>{t(L('points.follow'))}</span>
              </li>
              <li>
                <Download size={18} aria-hidden="true" />
                <span>{t(L('points.plugins'))}</span>
              </li>
            </ul>
          )}
          {wide && (
            <div class="v2-login__dccs">
              <h2>{t(L('farm_renders'))}</h2>
              <ul>
                {DCC_NAMES.map((n) => (
                  <li key={n}>{n}</li>
                ))}
              </ul>
            </div>
          )}
          <TextLink label={t(L('how_it_works'))} url={WebPage.howItWorks} disabled={offline} />
        </aside>
      </div>
    </div>
  );
}
