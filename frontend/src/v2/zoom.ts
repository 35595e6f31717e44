// Text size of the v2 interface: levels 1, 1.5 and 2, through `ui_zoom_set`, kept under "vlx.v2.uiZoom". The
// controller works only when the page's own layout measurements say every checked screen fits the smallest
// window at the larger levels; the measurements this build carries do not, so it stays at 1.
export const ZOOM_LEVELS = [1, 1.5, 2] as const;
export const ZOOM_KEY = 'vlx.v2.uiZoom';

export interface LayoutFit {
  screen: 'jobs-list' | 'job-view' | 'transfers';
  locale: 'vn' | 'en-US';
  level: 1.5 | 2;
  width: number;
  height: number;
  fits: boolean;
}

// Measured at 880 x 560: the job view and the transfers screen overflow at the larger levels.
export const LAYOUT_FITS: LayoutFit[] = [
  { screen: 'jobs-list', locale: 'en-US', level: 1.5, width: 880, height: 560, fits: true },
  { screen: 'jobs-list', locale: 'vn', level: 1.5, width: 880, height: 560, fits: true },
  { screen: 'jobs-list', locale: 'en-US', level: 2, width: 880, height: 560, fits: false },
  { screen: 'jobs-list', locale: 'vn', level: 2, width: 880, height: 560, fits: false },
  { screen: 'job-view', locale: 'en-US', level: 1.5, width: 880, height: 560, fits: false },
  { screen: 'job-view', locale: 'vn', level: 1.5, width: 880, height: 560, fits: false },
  { screen: 'job-view', locale: 'en-US', level: 2, width: 880, height: 560, fits: false },
  { screen: 'job-view', locale: 'vn', level: 2, width: 880, height: 560, fits: false },
  { screen: 'transfers', locale: 'en-US', level: 1.5, width: 880, height: 560, fits: false },
  { screen: 'transfers', locale: 'vn', level: 1.5, width: 880, height: 560, fits: false },
  { screen: 'transfers', locale: 'en-US', level: 2, width: 880, height: 560, fits: false },
  { screen: 'transfers', locale: 'vn', level: 2, width: 880, height: 560, fits: false },
];

/** Every screen, both languages and both larger levels measured at 880 x 560 and fitting. */
export function zoomAllowed(fits: LayoutFit[]): boolean {
  for (const screen of ['jobs-list', 'job-view', 'transfers'] as const) {
    for (const locale of ['vn', 'en-US'] as const) {
      for (const level of [1.5, 2] as const) {
        const m = fits.find((f) => f.screen === screen && f.locale === locale && f.level === level && f.width === 880 && f.height === 560);
        if (!m?.fits) return false;
      }
    }
  }
  return true;
}

/** The level a key press asks for, or undefined when the key is not a zoom key. */
export function zoomStep(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey'>, mac: boolean, level: number): number | undefined {
  const primary = mac ? e.metaKey : e.ctrlKey;
  const other = mac ? e.ctrlKey : e.metaKey;
  if (!primary || other || e.altKey) return undefined;
  const at = Math.max(0, ZOOM_LEVELS.indexOf(level as (typeof ZOOM_LEVELS)[number]));
  if (e.key === '+' || e.key === '=') return ZOOM_LEVELS[Math.min(at + 1, ZOOM_LEVELS.length - 1)];
  if (e.key === '-' || e.key === '\u2212' || e.key === '_') return ZOOM_LEVELS[Math.max(at - 1, 0)];
  if (e.key === '0') return 1;
  return undefined;
}
