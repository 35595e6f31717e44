// Command rejections: a plain string (unknown command, refused operation, bad argument) or a CmdError object for
// everything a command body reports.

export interface CmdError {
  code: string;
  message: string;
  retryAfterSecs?: number;
  params?: Record<string, unknown>;
}

export function isCmdError(value: unknown): value is CmdError {
  return typeof value === 'object' && value !== null && 'code' in value;
}

/** An object with a text `code` passes unchanged; anything else becomes an "internal" error with its text. */
export function toCmdError(value: unknown): CmdError {
  if (isCmdError(value) && typeof value.code === 'string') return value;
  return { code: 'internal', message: describe(value) };
}

function describe(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

/** The codes screens compare against. */
export const ErrorCode = {
  MFA_REQUIRED: 'auth.mfa-required',
  NOT_VERIFIED: 'auth.account-not-verified',
  DISABLED: 'auth.account-disabled',
  LOCKOUT: 'auth.lockout',
  THROTTLED: 'auth.throttled',
  INVALID: 'auth.invalid-credentials',
  SERVER_ERROR: 'auth.server-error',
  EXPIRED: 'auth.expired',
  REUSE_DETECTED: 'auth.reuse-detected',
  ACCOUNT_CHANGED: 'auth.account-changed',
  FORBIDDEN: 'auth.forbidden',
  STS_UNSUPPORTED: 'aws.sts-unsupported-provider',
  FORBIDDEN_PREFIX: 'aws.forbidden-prefix',
  QUOTA: 'uploads.quota-exceeded',
  PROJECT_LOCKED: 'uploads.project-locked',
  DOWNLOAD_EMPTY: 'downloads.empty-selection',
  DOWNLOAD_DEST_INVALID: 'downloads.dest-invalid',
  DOWNLOAD_DISK_FULL: 'downloads.disk-full',
  DOWNLOAD_MANIFEST_FAILED: 'downloads.manifest-failed',
  DOWNLOAD_INVALID_TRANSFER_ID: 'downloads.invalid-transfer-id',
  DOWNLOAD_ALREADY_RUNNING: 'downloads.already-running',
  DOWNLOAD_KEY_OUTSIDE: 'downloads.key-outside-output',
  DOWNLOAD_TOO_MANY_KEYS: 'downloads.too-many-keys',
  DOWNLOAD_OUTPUT_UNRESOLVED: 'downloads.output-unresolved',
  TRANSFERS_KEYS_UNAVAILABLE: 'transfers.keys-unavailable',
  INVALID_TRANSFER_KIND: 'transfers.invalid-kind',
  UNKNOWN_TRANSFER_ID: 'transfers.unknown-id',
  OUT_OF_MONEY: 'render.out-of-money',
  NO_JOB_ID: 'render.no-job-id',
  SUBMIT_FAILED: 'render.submit-failed',
  NOT_PACKAGED: 'render.not-packaged',
  OWNER_CHANGED: 'render.owner-changed',
  JOB_LOG_EMPTY: 'render.log-file-empty-or-not-filled',
  JOB_NOT_FOUND: 'job.not-found',
  DCC_NEEDS_CONFIRM: 'dcc.needs-confirm',
  DCC_UNKNOWN: 'dcc.unknown',
  DCC_TARGET: 'dcc.target-unresolved',
  DCC_DOWNLOAD: 'dcc.download-failed',
  DCC_NOT_PUBLISHED: 'dcc.not-published',
  INVALID_LOCALE: 'settings.invalid-locale',
  INVALID_SCREEN: 'settings.invalid-screen',
  SETTINGS_INVALID: 'settings.invalid',
  API_ERROR: 'api.error',
  API_SERVER_ERROR: 'api.server-error',
  API_BAD_RESPONSE: 'api.bad-response',
  NET_UNREACHABLE: 'net.unreachable',
  ANALYSIS_NONE: 'analysis.none',
  INVALID_AUTODL_MODE: 'autodl.invalid-mode',
  INVALID_AUTODL_JOB: 'autodl.invalid-job',
  INTERNAL: 'internal',
} as const;
