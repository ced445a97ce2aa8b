import type { GroupStats, HistoryGroup } from '../types';

export type HistorySortKey = 'recent' | 'posts' | 'relevance' | 'updated';

export const HISTORY_SORT_PILLS: ReadonlyArray<{ key: HistorySortKey; label: string }> = [
  { key: 'recent', label: 'Recent' },
  { key: 'posts', label: 'Posts' },
  { key: 'relevance', label: 'Score' },
  { key: 'updated', label: 'Updated' },
];

function time(iso: string): number {
  return new Date(iso).getTime();
}

/**
 * A sorted copy of the groups; the caller's list keeps its order. Each group's time and
 * statistics are asked once, not at every comparison: a thousand groups take some ten
 * thousand comparisons. Array.prototype.sort is stable, so full ties keep the list's order.
 */
export function sortHistoryGroups(
  groups: readonly HistoryGroup[],
  key: HistorySortKey,
  statsOf: (group: HistoryGroup) => GroupStats,
): HistoryGroup[] {
  const figure =
    key === 'posts'
      ? (g: HistoryGroup) => statsOf(g).totalPosts
      : key === 'relevance'
        ? (g: HistoryGroup) => statsOf(g).avgRelevance
        : null;
  const keyed = groups.map((group) => ({ group, figure: figure ? figure(group) : 0, time: time(group.lastUpdated) }));
  keyed.sort((a, b) => b.figure - a.figure || b.time - a.time);
  return keyed.map((k) => k.group);
}

/**
 * A group card's height with the space below it, before it is drawn and measured, in a window of
 * the program's size: the heading with its summary, the two panels and the runs heading, then a
 * strip for each run. Near is enough: it keeps the scroll bar from jumping as cards are measured.
 */
export function estimatedCardHeight(runs: number): number {
  return 350 + 76 * runs;
}

// What toLocaleDateString and toLocaleTimeString use, made once: each of those calls builds a
// formatter of its own, some 50 KiB that the engine gives back late, and takes a tenth of a ms.
let dateText: Intl.DateTimeFormat | null = null;
let timeText: Intl.DateTimeFormat | null = null;

/** The run's moment as the web view's local date and time texts. */
export function formatRunDate(iso: string): string {
  dateText ??= new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'numeric', day: 'numeric' });
  timeText ??= new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: 'numeric', second: 'numeric' });
  const d = new Date(iso);
  // The formatters refuse an invalid date, which toLocale… write as "Invalid Date".
  if (Number.isNaN(d.getTime())) return `${d.toLocaleDateString()} ${d.toLocaleTimeString()}`;
  return `${dateText.format(d)} ${timeText.format(d)}`;
}
