import { describe, expect, it } from 'vitest';

import { answerOf, lockDuration, reasonOf } from './model';

describe('sign-in answers', () => {
  it.each([
    ['auth.invalid-credentials', 'invalid'],
    ['auth.lockout', 'locked'],
    ['auth.throttled', 'locked'],
    ['auth.mfa-required', 'mfa'],
    ['auth.account-not-verified', 'verify'],
    ['auth.account-disabled', 'disabled'],
    ['net.unreachable', 'network'],
    ['auth.server-error', 'server'],
    ['api.bad-response', 'server'],
  ])('%s → %s', (code, kind) => {
    expect(answerOf({ code, message: 'm' }, 0).kind).toBe(kind);
  });

  it('a lock carries its retry time; anything that is no command error is a server answer', () => {
    expect(answerOf({ code: 'auth.lockout', message: 'm', retryAfterSecs: 120 }, 1000)).toEqual({ kind: 'locked', retryAt: 121_000, lockSecs: 120 });
    expect(answerOf({ code: 'auth.lockout', message: 'm', retryAfterSecs: 0 }, 1000)).toEqual({ kind: 'locked' });
    expect(answerOf('Command auth_login not found', 0)).toEqual({ kind: 'server' });
  });

  it.each([
    [59, { unit: 'minutes', n: 1 }],
    [10, { unit: 'minutes', n: 1 }],
    [150, { unit: 'minutes', n: 3 }],
    [3599, { unit: 'minutes', n: 60 }],
    [5400, { unit: 'hours', n: 2 }],
  ])('a lock of %s s lasts %o', (secs, duration) => {
    expect(lockDuration(secs)).toEqual(duration);
  });

  it.each([
    [null, 'none'],
    ['force', 'force'],
    ['expired', 'expired'],
    ['revoked', 'expired'],
  ])('reason %s → %s', (param, reason) => {
    expect(reasonOf(param)).toBe(reason);
  });
});
