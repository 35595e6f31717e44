// Sizes as people read them: powers of 1024, one decimal above bytes, and a no-break space before the unit so
// that a figure never wraps away from it.
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;
export const NBSP = '\u00a0';

export function formatBytes(bytes: unknown): string {
  const n = typeof bytes === 'number' && Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n < 1024) return `${Math.round(n)}${NBSP}B`;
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
  return `${value.toFixed(1)}${NBSP}${UNITS[unit]}`;
}
