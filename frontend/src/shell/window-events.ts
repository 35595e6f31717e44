// Window events between the shell and the screens.
export const RefreshEvent = 'vlx:refresh';
export const PluginsChangedEvent = 'vlx:plugins-changed';
export const PluginsRunStartEvent = 'vlx:plugins-run-start';
export const NotifyPrefsEvent = 'vlx:notify-prefs';

export type RefreshSource = 'button' | 'keyboard' | 'upload';

export function raise(name: string, detail?: unknown): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}
