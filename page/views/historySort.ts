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
 * A sorted copy of the groups; the caller's list keeps its order. Statistics are asked
 * afresh for every comparison so the figures always match what the cards show.
 * Array.prototype.sort is stable, so full ties keep the list's order.
 */
export function sortHistoryGroups(
  groups: readonly HistoryGroup[],
  key: HistorySortKey,
  statsOf: (group: HistoryGroup) => GroupStats,
): HistoryGroup[] {
  const newestFirst = (a: HistoryGroup, b: HistoryGroup) => time(b.lastUpdated) - time(a.lastUpdated);
  const copy = [...groups];
  switch (key) {
    case 'posts':
      return copy.sort((a, b) => statsOf(b).totalPosts - statsOf(a).totalPosts || newestFirst(a, b));
    case 'relevance':
      return copy.sort((a, b) => statsOf(b).avgRelevance - statsOf(a).avgRelevance || newestFirst(a, b));
    case 'recent':
    case 'updated':
    default:
      return copy.sort(newestFirst);
  }
}

/** The run's moment as the web view's local date and time texts. */
export function formatRunDate(iso: string): string {
  const d = new Date(iso);
  return `${d.toLocaleDateString()} ${d.toLocaleTimeString()}`;
}
