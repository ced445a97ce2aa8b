// A post view is shown and counted as the network sent it: a member of another type
// than its own reads as none, so that it neither breaks a card nor a run's figures.

export const textOf = (value: unknown): string => (typeof value === 'string' ? value : '');

export const countOf = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** Milliseconds since the epoch of a time text, or null when it is no readable time. */
export function timeOf(value: unknown): number | null {
  if (typeof value !== 'string') return null;
  const t = Date.parse(value);
  return Number.isFinite(t) ? t : null;
}
