import { progressPercent } from '../format';
import type { ScoringProgress } from '../types';

export type PeopleSortKey = 'compatibility' | 'followers' | 'posts' | 'newest';

export const PEOPLE_SORT_PILLS: ReadonlyArray<{ key: PeopleSortKey; label: string }> = [
  { key: 'compatibility', label: 'Score' },
  { key: 'followers', label: 'Popular' },
  { key: 'posts', label: 'Posts' },
  { key: 'newest', label: 'New' },
];

/** The record for a new count, or null when the store is between runs (total 0). */
export function progressFrom(scoredSoFar: number, scoreTotal: number): ScoringProgress | null {
  if (scoreTotal <= 0) return null;
  return { processed: scoredSoFar, total: scoreTotal, percent: progressPercent(scoredSoFar, scoreTotal) };
}

/** What the panel shows; without a record the run is at its start: 0 of the store's total. */
export function progressDisplay(
  record: ScoringProgress | null,
  scoreTotal: number,
): { text: string; percent: number } {
  if (!record) return { text: `0 / ${scoreTotal}`, percent: 0 };
  return { text: `${record.processed} / ${record.total}`, percent: record.percent };
}
