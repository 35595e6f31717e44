// What the sign-in screen makes of the back end's answers.
import { ErrorCode, isCmdError } from '../../ipc';

export type AnswerKind = 'invalid' | 'locked' | 'mfa' | 'verify' | 'disabled' | 'network' | 'server';
export type Reason = 'none' | 'force' | 'expired';

export interface Answer {
  kind: AnswerKind;
  /** Milliseconds since the epoch until which a lock holds. */
  retryAt?: number;
  /** The lock's length in seconds, as the service gave it. */
  lockSecs?: number;
}

export function answerKind(code: unknown): AnswerKind {
  switch (code) {
    case ErrorCode.INVALID:
      return 'invalid';
    case ErrorCode.LOCKOUT:
    case ErrorCode.THROTTLED:
      return 'locked';
    case ErrorCode.MFA_REQUIRED:
      return 'mfa';
    case ErrorCode.NOT_VERIFIED:
      return 'verify';
    case ErrorCode.DISABLED:
      return 'disabled';
    case ErrorCode.NET_UNREACHABLE:
      return 'network';
    default:
      return 'server';
  }
}

export function answerOf(error: unknown, now: number): Answer {
  const kind = answerKind(isCmdError(error) ? error.code : undefined);
  const secs = isCmdError(error) ? error.retryAfterSecs : undefined;
  if (kind === 'locked' && typeof secs === 'number' && secs > 0) return { kind, retryAt: now + secs * 1000, lockSecs: secs };
  return { kind };
}

export function reasonOf(param: string | null): Reason {
  if (param === null) return 'none';
  return param === 'force' ? 'force' : 'expired';
}

/** A lock's length: whole hours (rounded) from one hour on, else minutes (rounded, at least 1). */
export function lockDuration(secs: number): { unit: 'hours' | 'minutes'; n: number } {
  if (secs >= 3600) return { unit: 'hours', n: Math.round(secs / 3600) };
  return { unit: 'minutes', n: Math.max(1, Math.round(secs / 60)) };
}
