// Sizes as people read them: powers of 1024, one decimal above bytes, and a no-break space before the unit so
// that a figure never wraps away from it. The v2 layout writes them in its language (its decimal mark and unit
// symbols); the legacy layout keeps English.
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;
export const NBSP = '\u00a0';

type SizeLanguage = { decimal: Intl.NumberFormat; units: readonly string[] };

const sizeLanguage = (tag: string, units: readonly string[]): SizeLanguage => ({
  decimal: new Intl.NumberFormat(tag, { minimumFractionDigits: 1, maximumFractionDigits: 1, useGrouping: false }),
  units,
});

const english = sizeLanguage('en-US', UNITS);
let language = english;

/** From now on sizes use `tag`'s decimal mark and these five unit symbols (bytes to terabytes); none: English. */
export function setSizeLanguage(tag?: string, units?: readonly string[]): void {
  language = tag && units?.length === UNITS.length ? sizeLanguage(tag, units) : english;
}

export function formatBytes(bytes: unknown): string {
  const n = typeof bytes === 'number' && Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  const { decimal, units } = language;
  if (n < 1024) return `${Math.round(n)}${NBSP}${units[0]}`;
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  // 1023.96 KB would round to "1024.0 KB": carry it into the next unit.
  if (Number(value.toFixed(1)) >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${decimal.format(Number(value.toFixed(1)))}${NBSP}${units[unit]}`;
}
