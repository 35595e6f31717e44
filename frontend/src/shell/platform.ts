// Facts about the machine the page runs on, asked once.
import { invoke } from '../ipc';

let platform: Promise<string> | undefined;
let version: Promise<string> | undefined;

/** `os_platform`'s answer ("linux" here), "" when unknown. */
export function osPlatform(): Promise<string> {
  platform ??= invoke<unknown>('os_platform').then(
    (p) => (typeof p === 'string' ? p : ''),
    () => '',
  );
  return platform;
}

/** The application version from the desktop shell, "" when unknown. */
export function appVersion(): Promise<string> {
  version ??= invoke<unknown>('app.version').then(
    (v) => (typeof v === 'string' ? v : ''),
    () => '',
  );
  return version;
}
