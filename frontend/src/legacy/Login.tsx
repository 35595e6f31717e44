// The legacy interface's sign-in screen (English only).
import { useEffect, useState } from 'preact/hooks';

import { ErrorCode, invoke, isCmdError } from '../ipc';
import { captureAccount, isCurrentAccount, noteSignedInUser, resetAccountState } from '../shell/account';
import { openExternal, WebPage } from '../shell/external';
import { Logo } from '../shell/Logo';
import { useRouter } from '../shell/router';

/** The line shown for a failed sign-in. */
export function legacyLoginMessage(error: unknown): string {
  if (!isCmdError(error)) return 'Sign-in failed. Please try again.';
  switch (error.code) {
    case ErrorCode.MFA_REQUIRED:
      return 'Multi-factor authentication is required. Complete it in the web app, then sign in here.';
    case ErrorCode.NOT_VERIFIED:
      return "Your account isn't verified yet — check your email for the verification link.";
    case ErrorCode.DISABLED:
      return 'This account has been disabled. Please contact support.';
    case ErrorCode.LOCKOUT:
      return 'Account temporarily locked after too many attempts. Please wait and try again.';
    case ErrorCode.THROTTLED:
      return 'Too many attempts. Slow down and try again shortly.';
    case ErrorCode.NET_UNREACHABLE:
    case ErrorCode.SERVER_ERROR:
      return "We couldn't reach the sign-in service. Please try again in a moment.";
    case ErrorCode.INVALID:
      return 'Incorrect username or password.';
    default:
      return typeof error.message === 'string' && error.message ? error.message : 'Sign-in failed.';
  }
}

export function LegacyLogin() {
  const router = useRouter();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [show, setShow] = useState(false);
  const [remember, setRemember] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [wait, setWait] = useState(0);

  useEffect(() => {
    let live = true;
    const stamp = captureAccount();
    (async () => {
      const user = await invoke<{ user?: { id: number } } | null>('auth_current_user').catch(() => null);
      if (!live) return;
      if (user?.user) {
        router.navigate('/spaces', { replace: true });
        return;
      }
      const state = await invoke<unknown>('auth_session_state').catch(() => undefined);
      if (live && state === 'signed_out' && isCurrentAccount(stamp)) resetAccountState();
    })();
    return () => void (live = false);
  }, []);

  useEffect(() => {
    if (wait <= 0) return;
    const timer = setTimeout(() => setWait((s) => s - 1), 1000);
    return () => clearTimeout(timer);
  }, [wait]);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy || wait > 0 || !email || !password) return;
    setBusy(true);
    setError('');
    try {
      const answer = await invoke<{ user?: { id?: number } }>('auth_login', { username: email.trim(), password, remember });
      resetAccountState();
      noteSignedInUser(answer?.user?.id);
      router.navigate('/spaces', { replace: true });
    } catch (failure) {
      setError(legacyLoginMessage(failure));
      if (isCmdError(failure) && typeof failure.retryAfterSecs === 'number' && failure.retryAfterSecs > 0) {
        setWait(Math.ceil(failure.retryAfterSecs));
      }
    } finally {
      setBusy(false);
    }
  };

  const label = busy ? 'Signing in…' : wait > 0 ? `Try again in ${wait}s` : 'Sign in';
  return (
    <main class="legacy-login">
      <form class="legacy-login__card" onSubmit={submit} noValidate>
        <Logo />
        <h1 class="legacy-login__welcome">Welcome,</h1>
        <p class="legacy-login__tagline">Have nice days</p>
        <div class="legacy-field">
          <label for="legacy-email">Email</label>
          <input id="legacy-email" type="email" name="email" autoComplete="username" required value={email} onInput={(e) => setEmail(e.currentTarget.value)} />
        </div>
        <div class="legacy-field">
          <label for="legacy-password">Password</label>
          <span class="legacy-field__row">
            <input
              id="legacy-password"
              type={show ? 'text' : 'password'}
              name="password"
              autoComplete="current-password"
              required
              value={password}
              onInput={(e) => setPassword(e.currentTarget.value)}
            />
            <button type="button" class="legacy-link" onClick={() => setShow(!show)}>
              {show ? 'Hide' : 'Show'}
            </button>
          </span>
        </div>
        <label class="legacy-check">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.currentTarget.checked)} />
          <span>Remember me</span>
        </label>
        {error && (
          <p class="legacy-login__error" role="alert">
            {error}
          </p>
        )}
        <button type="submit" class="legacy-button legacy-button--primary" disabled={busy || wait > 0 || !email || !password}>
          {label}
        </button>
        <p class="legacy-login__links">
          <button type="button" class="legacy-link" onClick={() => openExternal(WebPage.register)}>
            Sign up
          </button>
          <button type="button" class="legacy-link" onClick={() => openExternal(WebPage.forgotPassword)}>
            Forgot password
          </button>
        </p>
      </form>
    </main>
  );
}
