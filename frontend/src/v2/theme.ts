// The v2 interface's colour theme: "dark", "light" or "system" (following the system's preference while the page
// lives); anything else is dark. Applied as the class "dark" on the document element.
export type ThemeSetting = 'dark' | 'light' | 'system';

let chosen: string | undefined;

/** The settings screen's choice, which wins over the stored setting read later. */
export function chooseTheme(setting: string): void {
  chosen = setting;
  for (const listener of [...listeners]) listener(setting);
}

export function chosenTheme(): string | undefined {
  return chosen;
}

const listeners = new Set<(setting: string) => void>();
export function onThemeChosen(listener: (setting: string) => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export function resolveTheme(setting: unknown, systemPrefersLight: boolean): 'dark' | 'light' {
  if (setting === 'light') return 'light';
  if (setting === 'system') return systemPrefersLight ? 'light' : 'dark';
  return 'dark';
}
