import { describe, expect, it } from 'vitest';
import { getGroupStats } from '../stores/useHistory';
import type { HistoryGroup, SearchRun } from '../types';
import { formatRunDate, sortHistoryGroups, type HistorySortKey } from './historySort';

function run(totalPosts: number, totalRelevanceScore: number): SearchRun {
  return {
    runId: `run_${totalPosts}_${totalRelevanceScore}`,
    date: '2026-12-01T09:00:00.000Z',
    limit: 25,
    totalPosts,
    relevantCount: 0,
    spamCount: 0,
    totalRelevanceScore,
    postsScoredForRelevance: totalPosts,
    totalLikes: 0,
    totalReposts: 0,
    totalReplies: 0,
    authorDids: [],
  };
}

function group(id: string, lastUpdated: string, runs: SearchRun[]): HistoryGroup {
  return { id, keywords: id, postSummary: '', runs, firstRan: lastUpdated, lastUpdated };
}

// In the store's order. a and b average 72.4 and 71.6, both shown as 72;
// d's time is b's moment written with an offset, so the two are equal in time.
const groups: HistoryGroup[] = [
  group('a', '2026-12-01T10:00:00.000Z', [run(10, 724)]),
  group('b', '2026-12-01T12:00:00.000Z', [run(4, 286), run(6, 430)]),
  group('c', '2026-12-01T11:00:00.000Z', [run(20, 400)]),
  group('d', '2026-12-01T13:00:00+01:00', [run(10, 0)]),
  group('e', '2026-12-01T09:00:00.000Z', [run(0, 0)]),
];

describe('history sort orders', () => {
  it.each<[HistorySortKey, string[]]>([
    ['recent', ['b', 'd', 'c', 'a', 'e']],
    ['updated', ['b', 'd', 'c', 'a', 'e']],
    // 10 posts each for a, b, d: newest first, and b before d by the store's order
    ['posts', ['c', 'b', 'd', 'a', 'e']],
    // 72 = 72 falls back to time (b newer than a); 0 = 0 likewise (d newer than e)
    ['relevance', ['b', 'a', 'c', 'd', 'e']],
  ])('%s gives %j and leaves the store list alone', (key, expected) => {
    const before = groups.map((g) => g.id);
    const sorted = sortHistoryGroups(groups, key, getGroupStats);
    expect(sorted.map((g) => g.id)).toEqual(expected);
    expect(groups.map((g) => g.id)).toEqual(before);
  });

  it('shows the rounded figures it sorts by', () => {
    expect([groups[0], groups[1]].map((g) => getGroupStats(g).avgRelevance)).toEqual([72, 72]);
  });
});

describe('a run date', () => {
  it.each(['2026-12-15T09:05:07.000Z', '2026-07-01T21:45:00.000Z', '2026-03-29T01:30:00.000Z', '1999-12-31T23:59:59.999Z', 'not a date'])(
    '%s reads as the local date text, a blank and the local time text',
    (iso) => {
      const d = new Date(iso);
      expect(formatRunDate(iso)).toBe(`${d.toLocaleDateString()} ${d.toLocaleTimeString()}`);
    },
  );
});
