// Search history: one group per query (trimmed, lower-cased), runs newest first.
// The groups are kept raw and never changed in place: a change puts a new object in the
// group's place, which is what the list follows. Months of runs, each with the author DIDs of
// a search, made deep reactive cost a dependency for every DID that the statistics read.
import { computed, markRaw, reactive, toRaw, toRef, toRefs } from 'vue';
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
  const times = new Map(groups.map((g) => [g, timeOf(g.lastUpdated)]));
  return groups.sort((a, b) => times.get(b)! - times.get(a)!);
}

/** Puts the changed group in the old one's place in the list; resolves to the one now there. */
function replaceGroup(old: HistoryGroup, changes: Partial<HistoryGroup>): HistoryGroup {
  const group = markRaw({ ...toRaw(old), ...changes });
  state.historyGroups[state.historyGroups.indexOf(old)] = group;
  return group;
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
      replaceGroup(filed, { keywords: record.keywords, firstRan: record.firstRan, runs: [...filed.runs, ...record.runs] });
    } else {
      state.historyGroups.push(markRaw(record));
    }
  }
  loaded = true;
  return null;
}

/**
 * Makes the runs of freshly read groups share one string per author DID. The engine reads each
 * occurrence back as a string of its own: a year of searches holds millions of them, most the
 * same few thousand authors, and every one is memory and work for the collector.
 */
function sharingAuthorDids(pool: Map<string, string>): (groups: HistoryGroup[]) => void {
  const shared = (did: string) => {
    const known = pool.get(did);
    if (known !== undefined) return known;
    pool.set(did, did);
    return did;
  };
  return (groups) => {
    for (const group of groups)
      for (const run of group.runs) if (Array.isArray(run.authorDids)) run.authorDids = run.authorDids.map(shared);
  };
}

const changeInTurn = (op: () => Promise<void>) => reportFailure(historyError, () => inTurn(op));

/** Whether two values hold the same JSON data: what storage gives back of a record stored as JSON. */
function sameData(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameData(a[i], b[i])) return false;
    return true;
  }
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = Object.keys(x);
  return keys.length === Object.keys(y).length && keys.every((key) => Object.hasOwn(y, key) && sameData(x[key], y[key]));
}

/**
 * Puts the group already held in the place of each group read back unchanged, so that the copy
 * just read dies young. Replacing the held groups by their copies left the whole history behind at
 * every visit of the History page, for the engine's rarest kind of collection to find.
 */
function keepingUnchanged(held: Map<string, HistoryGroup>, others: (groups: HistoryGroup[]) => void): (groups: HistoryGroup[]) => void {
  return (groups) => {
    const changed: HistoryGroup[] = [];
    groups.forEach((group, i) => {
      const same = held.get(group.id);
      if (same && sameData(same, group)) groups[i] = same;
      else changed.push(group);
    });
    others(changed);
  };
}

export async function loadHistory(): Promise<void> {
  state.historyError = null;
  await reportFailureQuietly(historyError, () =>
    inTurn(async () => {
      const held = new Map(toRaw(state.historyGroups).map((g) => [g.id, toRaw(g)]));
      const groups = await storageService.getAllHistory(keepingUnchanged(held, sharingAuthorDids(new Map())));
      state.historyGroups = byLastUpdated(groups.map((g) => markRaw(g)));
      loaded = true;
    }),
  );
}

export function addHistoryRun(query: string, topicText: string, run: SearchRun): Promise<void> {
  return changeInTurn(async () => {
    const unopened = await takeInStored();
    const id = query.trim().toLowerCase();
    const now = new Date().toISOString();
    const filed = state.historyGroups.find((g) => g.id === id);
    let group: HistoryGroup;
    if (filed) {
      group = replaceGroup(filed, { postSummary: topicText, lastUpdated: now, runs: [run, ...filed.runs] });
    } else {
      group = markRaw({ id, keywords: query, postSummary: topicText, runs: [run], firstRan: now, lastUpdated: now });
      state.historyGroups.push(group);
    }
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
    const runs = group.runs.filter((_, i) => i !== index);
    if (runs.length === 0) {
      state.historyGroups.splice(state.historyGroups.indexOf(group), 1);
      if (unopened) throw unopened;
      await storageService.deleteHistoryGroup(groupId);
    } else {
      const changed = replaceGroup(group, { runs, lastUpdated: new Date().toISOString() });
      if (unopened) throw unopened;
      await storageService.saveHistoryGroup(changed);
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
    const index = group ? group.runs.findIndex((r) => r.runId === runId) : -1;
    if (!group || index === -1) return;
    const run = group.runs[index];
    const keys = Object.keys(figures) as (keyof RunFigures)[];
    if (keys.every((key) => run[key] === figures[key])) return;
    const runs = [...group.runs];
    runs[index] = { ...run, ...figures };
    const changed = replaceGroup(group, { runs });
    if (unopened) throw unopened;
    await storageService.saveHistoryGroup(changed);
  });
}

const roundTenth = (x: number) => Math.round(x * 10) / 10;

// A group object never changes (see above), so its figures hold as long as it lives; without
// this a sort of a thousand groups would gather each one's author DIDs at every comparison.
const statsOfGroup = new WeakMap<HistoryGroup, GroupStats>();

export function getGroupStats(group: HistoryGroup): GroupStats {
  const raw = toRaw(group);
  let stats = statsOfGroup.get(raw);
  if (!stats) {
    stats = Object.freeze(statsOf(raw));
    statsOfGroup.set(raw, stats);
  }
  return stats;
}

function statsOf(group: HistoryGroup): GroupStats {
  let totalPosts = 0;
  let spamCount = 0;
  let relevance = 0;
  let likes = 0;
  let reposts = 0;
  let replies = 0;
  for (const run of group.runs) {
    totalPosts += run.totalPosts;
    spamCount += run.spamCount;
    relevance += run.totalRelevanceScore;
    likes += run.totalLikes;
    reposts += run.totalReposts;
    replies += run.totalReplies;
  }
  const per = (sum: number, round: (x: number) => number) => (totalPosts > 0 ? round(sum / totalPosts) : 0);
  // Gathering the author DIDs is most of the figures' cost, and only a drawn card reads it: a sort
  // of a thousand groups took 150 ms more with it.
  let authors: number | undefined;
  return {
    totalPosts,
    spamCount,
    get uniqueAuthors() {
      authors ??= new Set(group.runs.flatMap((run) => run.authorDids ?? [])).size;
      return authors;
    },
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
