// A folder path drawn in a line that may be too narrow for it: the start gives way, the end stays readable.

/**
 * A folder path as a head that may be cut and a tail always shown whole: the last two segments with their
 * separators, or only the last when those two are longer than 34 characters.
 */
export function folderParts(path: string): { head: string; tail: string } {
  const trimmed = path.replace(/[\\/]+$/, '') || path;
  const cuts: number[] = [];
  for (let i = 0; i < trimmed.length; i++) if (trimmed[i] === '/' || trimmed[i] === '\\') cuts.push(i);
  if (cuts.length === 0) return { head: '', tail: trimmed };
  let at = cuts.length >= 2 ? cuts[cuts.length - 2] : cuts[cuts.length - 1];
  if (trimmed.length - at > 34) at = cuts[cuts.length - 1];
  return { head: trimmed.slice(0, at), tail: trimmed.slice(at) };
}
