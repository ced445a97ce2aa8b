// Search history: one group per query (trimmed, lower-cased), runs newest first.
import { computed, reactive, toRef, toRefs } from 'vue';
import { storageService } from '../services/StorageService';
import type { GroupStats, HistoryGroup, SearchRun } from '../types';
import { reportFailure, reportFailureQuietly } from './storeErrors';
import { takingTurns } from './storageTurns';

interface HistoryState {
  historyGroups: HistoryGroup[];
  historyError: string | null;
}

const state = reactive<HistoryState>({
  historyGroups: [],
  historyError: null,
});

const groupCount = computed(() => state.historyGroups.length);
const runCount = computed(() => state.historyGroups.reduce((sum, g) => sum + g.runs.length, 0));
const historyError = toRef(state, 'historyError');

function timeOf(iso: string): number {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? 0 : t;
}

/** Newest first; the sort is stable, so equal times keep their order. */
function byLastUpdated(groups: HistoryGroup[]): HistoryGroup[] {
  return groups.sort((a, b) => timeOf(b.lastUpdated) - timeOf(a.lastUpdated));
}

const inTurn = takingTurns();

// Before the first load the list is empty rather than the stored history, and
// a run filed then must join its stored group, not replace it.
let loaded = false;

/**
 * Takes the stored groups into the list once; a group filed while storage was
 * out of reach keeps its runs before the stored ones. Nothing may be stored
 * before that, or it would replace what storage holds: a failure to open comes
 * back as the answer, so that the change is still made in memory and then fails.
 */
async function takeInStored(): Promise<unknown> {
  if (loaded) return null;
  let stored: HistoryGroup[];
  try {
    stored = await storageService.getAllHistory();
  } catch (err) {
    return err;
  }
  for (const record of stored) {
    const filed = state.historyGroups.find((g) => g.id === record.id);
    if (filed) {
      filed.keywords = record.keywords;
      filed.firstRan = record.firstRan;
      filed.runs.push(...record.runs);
    } else {
      state.historyGroups.push(record);
    }
  }
  loaded = true;
  return null;
}

const changeInTurn = (op: () => Promise<void>) => reportFailure(historyError, () => inTurn(op));

export async function loadHistory(): Promise<void> {
  state.historyError = null;
  await reportFailureQuietly(historyError, () =>
    inTurn(async () => {
      const groups = await storageService.getAllHistory();
      state.historyGroups = byLastUpdated(groups);
      loaded = true;
    }),
  );
}

export function addHistoryRun(query: string, topicText: string, run: SearchRun): Promise<void> {
  return changeInTurn(async () => {
    const unopened = await takeInStored();
    const id = query.trim().toLowerCase();
    const now = new Date().toISOString();
    let group = state.historyGroups.find((g) => g.id === id);
    if (group) {
      group.postSummary = topicText;
      group.lastUpdated = now;
    } else {
      state.historyGroups.push({
        id,
        keywords: query,
        postSummary: topicText,
        runs: [],
        firstRan: now,
        lastUpdated: now,
      });
      group = state.historyGroups[state.historyGroups.length - 1];
    }
    group.runs.unshift(run);
    if (unopened) throw unopened;
    await storageService.saveHistoryGroup(group);
    byLastUpdated(state.historyGroups);
  });
}

export function removeHistoryRun(groupId: string, runId: string): Promise<void> {
  return changeInTurn(async () => {
    const unopened = await takeInStored();
    const group = state.historyGroups.find((g) => g.id === groupId);
    if (!group) throw new Error('Group not found');
    const index = group.runs.findIndex((r) => r.runId === runId);
    if (index === -1) throw new Error('Run not found');
    group.runs.splice(index, 1);
    if (group.runs.length === 0) {
      state.historyGroups.splice(state.historyGroups.indexOf(group), 1);
      if (unopened) throw unopened;
      await storageService.deleteHistoryGroup(groupId);
    } else {
      group.lastUpdated = new Date().toISOString();
      if (unopened) throw unopened;
      await storageService.saveHistoryGroup(group);
    }
  });
}

export function removeHistoryGroup(groupId: string): Promise<void> {
  return changeInTurn(async () => {
    const index = state.historyGroups.findIndex((g) => g.id === groupId);
    if (index === -1) throw new Error('Group not found');
    state.historyGroups.splice(index, 1);
    await storageService.deleteHistoryGroup(groupId);
  });
}

type RunFigures = Pick<SearchRun, 'relevantCount' | 'spamCount' | 'totalRelevanceScore' | 'postsScoredForRelevance'>;

/**
 * Gives a filed run the figures of its scores so far. A run deleted meanwhile
 * stays deleted, and unchanged figures are not stored again.
 */
export function updateRunFigures(query: string, runId: string, figures: RunFigures): Promise<void> {
  return changeInTurn(async () => {
    const unopened = await takeInStored();
    const id = query.trim().toLowerCase();
    const group = state.historyGroups.find((g) => g.id === id);
    const run = group?.runs.find((r) => r.runId === runId);
    if (!group || !run) return;
    const keys = Object.keys(figures) as (keyof RunFigures)[];
    if (keys.every((key) => run[key] === figures[key])) return;
    for (const key of keys) run[key] = figures[key];
    if (unopened) throw unopened;
    await storageService.saveHistoryGroup(group);
  });
}

const roundTenth = (x: number) => Math.round(x * 10) / 10;

export function getGroupStats(group: HistoryGroup): GroupStats {
  let totalPosts = 0;
  let spamCount = 0;
  let relevance = 0;
  let likes = 0;
  let reposts = 0;
  let replies = 0;
  const authors = new Set<string>();
  for (const run of group.runs) {
    totalPosts += run.totalPosts;
    spamCount += run.spamCount;
    relevance += run.totalRelevanceScore;
    likes += run.totalLikes;
    reposts += run.totalReposts;
    replies += run.totalReplies;
    for (const did of run.authorDids ?? []) authors.add(did);
  }
  const per = (sum: number, round: (x: number) => number) => (totalPosts > 0 ? round(sum / totalPosts) : 0);
  return {
    totalPosts,
    spamCount,
    uniqueAuthors: authors.size,
    avgRelevance: per(relevance, Math.round),
    avgLikes: per(likes, roundTenth),
    avgReposts: per(reposts, roundTenth),
    avgReplies: per(replies, roundTenth),
  };
}

export async function clearHistory(): Promise<void> {
  if (!window.confirm('Are you sure you want to permanently delete all search history? This cannot be undone.')) {
    return;
  }
  await changeInTurn(async () => {
    state.historyGroups = [];
    await storageService.clearAllHistory();
  });
}

export function clearHistoryError(): void {
  state.historyError = null;
}

export function useHistory() {
  return {
    ...toRefs(state),
    groupCount,
    runCount,
    loadHistory,
    addHistoryRun,
    removeHistoryRun,
    removeHistoryGroup,
    getGroupStats,
    clearHistory,
    clearHistoryError,
  };
}
