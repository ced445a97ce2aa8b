import { toRaw } from 'vue';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { databaseOutOfReach, databaseWith, freshStorage, newerDatabase, storedRecords } from './storeTestKit';
import type { GroupStats, HistoryGroup, SearchRun } from '../types';

type Store = typeof import('./useHistory');

// Each test gets its own module state, as after a page load.
async function load(): Promise<Store> {
  vi.resetModules();
  return import('./useHistory');
}

function run(runId: string, over: Partial<SearchRun> = {}): SearchRun {
  return {
    runId,
    date: '2026-12-15T10:00:00.000Z',
    limit: 25,
    totalPosts: 0,
    relevantCount: 0,
    spamCount: 0,
    totalRelevanceScore: 0,
    postsScoredForRelevance: 0,
    totalLikes: 0,
    totalReposts: 0,
    totalReplies: 0,
    authorDids: [],
    ...over,
  };
}

function group(runs: SearchRun[]): HistoryGroup {
  return { id: 'g', keywords: 'g', postSummary: '', runs, firstRan: '', lastUpdated: '' };
}

let clock = Date.parse('2026-12-15T10:00:00.000Z');
function tick(ms = 1000): void {
  clock += ms;
  vi.setSystemTime(clock);
}

beforeEach(() => {
  freshStorage();
  vi.useFakeTimers({ toFake: ['Date'] });
  tick();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('getGroupStats', () => {
  it.each([
    ['no runs', [], { totalPosts: 0, spamCount: 0, uniqueAuthors: 0, avgRelevance: 0, avgLikes: 0, avgReposts: 0, avgReplies: 0 }],
    [
      '10 and 15 posts with 300 and 0 relevance',
      [run('a', { totalPosts: 10, totalRelevanceScore: 300 }), run('b', { totalPosts: 15 })],
      { totalPosts: 25, avgRelevance: 12 },
    ],
    ['one like over four posts', [run('a', { totalPosts: 4, totalLikes: 1 })], { avgLikes: 0.3 }],
    [
      'halves go upward',
      [run('a', { totalPosts: 2, totalRelevanceScore: 25, totalReposts: 3, totalReplies: 1 })],
      { avgRelevance: 13, avgReposts: 1.5, avgReplies: 0.5 },
    ],
    ['three of twenty rounds to 0.2', [run('a', { totalPosts: 20, totalLikes: 3 })], { avgLikes: 0.2 }],
    [
      'runs of failed searches carry spam without posts',
      [run('a', { spamCount: 2, totalRelevanceScore: 90, totalLikes: 4 }), run('b', { spamCount: 1 })],
      { totalPosts: 0, spamCount: 3, uniqueAuthors: 0, avgRelevance: 0, avgLikes: 0 },
    ],
    [
      'authors are counted once over all runs',
      [run('a', { totalPosts: 3, authorDids: ['d1', 'd2'] }), run('b', { totalPosts: 2, authorDids: ['d2', 'd3'] })],
      { uniqueAuthors: 3 },
    ],
  ])('%s', async (_name, runs, expected) => {
    const { getGroupStats } = await load();
    expect(getGroupStats(group(runs))).toMatchObject(expected);
  });
});

describe('adding runs', () => {
  it('files runs of one query in one group, newest first, and keeps the first spelling', async () => {
    const h = await load();
    await h.addHistoryRun('Rust Async', 'topic one', run('run_1'));
    const firstRan = h.useHistory().historyGroups.value[0].firstRan;
    tick();
    await h.addHistoryRun('  rust async ', 'topic two', run('run_2'));
    tick();
    await h.addHistoryRun('other', '', run('run_3'));
    tick();
    await h.addHistoryRun('RUST ASYNC', '', run('run_4'));

    const { historyGroups, groupCount, runCount } = h.useHistory();
    expect(historyGroups.value.map((g) => g.id)).toEqual(['rust async', 'other']);
    const g = historyGroups.value[0];
    expect(g).toMatchObject({ keywords: 'Rust Async', postSummary: '', firstRan, lastUpdated: new Date(clock).toISOString() });
    expect(g.runs.map((r) => r.runId)).toEqual(['run_4', 'run_2', 'run_1']);
    expect([groupCount.value, runCount.value]).toEqual([2, 4]);

    const stored = await storedRecords<HistoryGroup>('history');
    expect(stored.find((s) => s.id === 'rust async')?.runs.map((r) => r.runId)).toEqual(['run_4', 'run_2', 'run_1']);

    // After a restart the groups come back newest first.
    const again = await load();
    await again.loadHistory();
    expect(again.useHistory().historyGroups.value.map((x) => x.id)).toEqual(['rust async', 'other']);
  });

  it('files a run made before the first load into its stored group', async () => {
    const stored = {
      ...group([run('run_1')]),
      id: 'rust',
      keywords: 'Rust',
      postSummary: 'stored topic',
      firstRan: '2026-12-01T00:00:00.000Z',
    };
    // A new page: the search comes back before the history has been loaded.
    const h = await load();
    const { storageService } = await import('../services/StorageService');
    await storageService.saveHistoryGroup(stored);
    await h.addHistoryRun('rust', 'new topic', run('run_2'));
    const expected = {
      ...stored,
      postSummary: 'new topic',
      lastUpdated: new Date(clock).toISOString(),
      runs: [run('run_2'), run('run_1')],
    };
    expect(h.useHistory().historyGroups.value).toEqual([expected]);
    expect(await storedRecords<HistoryGroup>('history')).toEqual([expected]);
  });

  it('keeps the stored order for groups updated at the same time', async () => {
    const h = await load();
    await h.addHistoryRun('b', '', run('1'));
    await h.addHistoryRun('a', '', run('2'));
    await h.addHistoryRun('c', '', run('3'));
    const again = await load();
    await again.loadHistory();
    expect(again.useHistory().historyGroups.value.map((g) => g.id)).toEqual(['a', 'b', 'c']);
  });
});

describe('the figures of a group follow its changes', () => {
  const posts = (s: GroupStats) => s.totalPosts;
  const authors = (s: GroupStats) => s.uniqueAuthors;
  const spam = (s: GroupStats) => s.spamCount;
  it.each([
    // change, figure read, before -> after
    ['a run added', (h: Store) => h.addHistoryRun('q', '', run('r2', { totalPosts: 5, authorDids: ['d3'] })), [posts, authors], [9, 3]],
    ['a run removed', (h: Store) => h.removeHistoryRun('q', 'r1'), [posts, authors], [3, 1]],
    [
      'scores arriving',
      (h: Store) => h.updateRunFigures('q', 'r1', { relevantCount: 1, spamCount: 2, totalRelevanceScore: 0, postsScoredForRelevance: 1 }),
      [posts, spam],
      [4, 2],
    ],
  ])('%s, also once they were asked for', async (_name, change, read, expected) => {
    const h = await load();
    await h.addHistoryRun('q', '', run('r0', { totalPosts: 3, authorDids: ['d1'] }));
    await h.addHistoryRun('q', '', run('r1', { totalPosts: 1, authorDids: ['d1', 'd2'] }));
    const shown = () => read.map((figure) => figure(h.getGroupStats(h.useHistory().historyGroups.value[0])));
    expect(shown()).toEqual([4, read[1] === spam ? 0 : 2]);
    await change(h);
    expect(shown()).toEqual(expected);
  });

  it('a load gives back the author DIDs as stored', async () => {
    const h = await load();
    await h.addHistoryRun('a', '', run('r0', { authorDids: ['d1', 'd2'] }));
    tick();
    await h.addHistoryRun('b', '', run('r1', { authorDids: ['d2', 'd3'] }));
    await h.addHistoryRun('b', '', run('r2', { authorDids: ['d3', 'd1', 'd2'] }));
    const again = await load();
    await again.loadHistory();
    const loaded = again.useHistory().historyGroups.value;
    expect(loaded.map((g) => g.runs.map((r) => r.authorDids))).toEqual([
      [
        ['d3', 'd1', 'd2'],
        ['d2', 'd3'],
      ],
      [['d1', 'd2']],
    ]);
    expect(loaded.map((g) => again.getGroupStats(g).uniqueAuthors)).toEqual([3, 2]);
  });
});

describe('a load', () => {
  it('keeps each group it holds that storage holds unchanged, and takes the stored record of the others', async () => {
    const h = await load();
    // More groups than one read of storage takes.
    const ids = Array.from({ length: 25 }, (_, i) => `g${String(i).padStart(2, '0')}`);
    for (const id of ids) {
      tick();
      await h.addHistoryRun(id, 'topic', run(`r_${id}`, { totalPosts: 2, authorDids: ['d1', `d_${id}`] }));
    }
    const held = () => new Map(h.useHistory().historyGroups.value.map((g) => [g.id, toRaw(g)]));
    const before = held();
    const { storageService } = await import('../services/StorageService');
    // Storage changed behind memory, memory ahead of storage (as after a failed save), a group gone.
    await storageService.saveHistoryGroup({ ...before.get('g03')!, postSummary: 'stored elsewhere' });
    before.get('g21')!.runs[0].totalPosts = 7;
    await storageService.deleteHistoryGroup('g10');

    await h.loadHistory();
    const after = held();
    expect([...after.keys()]).toEqual(ids.filter((id) => id !== 'g10').reverse());
    for (const id of after.keys()) {
      if (id === 'g03' || id === 'g21') expect(after.get(id), id).not.toBe(before.get(id));
      else expect(after.get(id), id).toBe(before.get(id));
    }
    expect(after.get('g03')!.postSummary).toBe('stored elsewhere');
    expect(after.get('g21')!.runs[0].totalPosts).toBe(2);
    expect(h.getGroupStats(after.get('g21')!)).toMatchObject({ totalPosts: 2, uniqueAuthors: 2 });
  });

  it.each([
    ['a member more in memory', (g: HistoryGroup) => Object.assign(g, { extra: 1 })],
    ['a member less in memory', (g: HistoryGroup) => delete (g as Partial<HistoryGroup>).postSummary],
    [
      'an empty member in place of another',
      (g: HistoryGroup) => {
        delete (g as Partial<HistoryGroup>).postSummary;
        Object.assign(g, { extra: undefined });
      },
    ],
    ['a run more in memory', (g: HistoryGroup) => g.runs.push(run('r_more'))],
    ['an author less in memory', (g: HistoryGroup) => g.runs[0].authorDids.pop()],
    ['an author in another place', (g: HistoryGroup) => g.runs[0].authorDids.reverse()],
    ['a number as text', (g: HistoryGroup) => Object.assign(g.runs[0], { limit: '25' })],
    ['the runs as an object', (g: HistoryGroup) => Object.assign(g, { runs: { ...g.runs } })],
  ])('takes the stored record for %s', async (_name, change) => {
    const h = await load();
    await h.addHistoryRun('q', 'topic', run('r1', { authorDids: ['d1', 'd2'] }));
    const mine = toRaw(h.useHistory().historyGroups.value[0]);
    change(mine);
    await h.loadHistory();
    const loaded = h.useHistory().historyGroups.value[0];
    expect(loaded).not.toBe(mine);
    expect(loaded).toEqual((await storedRecords<HistoryGroup>('history'))[0]);
  });
});

describe('removing runs and groups', () => {
  it('removes the newest of two runs with the same id, then the group with its last run', async () => {
    const h = await load();
    await h.addHistoryRun('q', '', run('dup', { totalPosts: 1 }));
    tick();
    await h.addHistoryRun('q', '', run('dup', { totalPosts: 2 }));
    await h.removeHistoryRun('q', 'dup');
    const { historyGroups } = h.useHistory();
    expect(historyGroups.value[0].runs.map((r) => r.totalPosts)).toEqual([1]);
    expect((await storedRecords<HistoryGroup>('history'))[0].runs).toHaveLength(1);

    await h.removeHistoryRun('q', 'dup');
    expect(historyGroups.value).toEqual([]);
    expect(await storedRecords('history')).toEqual([]);
  });

  it('updates a group on removal without moving it until the next load', async () => {
    const h = await load();
    await h.addHistoryRun('old', '', run('r1'));
    await h.addHistoryRun('old', '', run('r2'));
    tick();
    await h.addHistoryRun('new', '', run('r3'));
    tick();
    await h.removeHistoryRun('old', 'r1');
    const { historyGroups } = h.useHistory();
    expect(historyGroups.value.map((g) => g.id)).toEqual(['new', 'old']);
    expect(historyGroups.value[1].lastUpdated).toBe(new Date(clock).toISOString());
    await h.loadHistory();
    expect(historyGroups.value.map((g) => g.id)).toEqual(['old', 'new']);
  });

  it.each([
    ['an unknown group', (h: Store) => h.removeHistoryRun('nope', 'r1'), 'Group not found'],
    ['an unknown run', (h: Store) => h.removeHistoryRun('q', 'nope'), 'Run not found'],
    ['an unknown group as a whole', (h: Store) => h.removeHistoryGroup('nope'), 'Group not found'],
  ])('refuses %s', async (_name, act, message) => {
    const h = await load();
    await h.addHistoryRun('q', '', run('r1'));
    await expect(act(h)).rejects.toThrow(message);
    expect(h.useHistory().historyError.value).toBe(message);
    expect(h.useHistory().runCount.value).toBe(1);
  });

  it('removes a whole group from memory and storage', async () => {
    const h = await load();
    await h.addHistoryRun('q', '', run('r1'));
    await h.addHistoryRun('p', '', run('r2'));
    await h.removeHistoryGroup('q');
    expect(h.useHistory().historyGroups.value.map((g) => g.id)).toEqual(['p']);
    expect((await storedRecords<HistoryGroup>('history')).map((g) => g.id)).toEqual(['p']);
  });
});

describe('clearing', () => {
  it.each([
    [false, ['q']],
    [true, []],
  ])('with the answer %s', async (answer, left) => {
    const h = await load();
    await h.addHistoryRun('q', '', run('r1'));
    const confirm = vi.fn(() => answer);
    vi.stubGlobal('confirm', confirm);
    await h.clearHistory();
    expect(confirm).toHaveBeenCalledWith('Are you sure you want to permanently delete all search history? This cannot be undone.');
    expect(h.useHistory().historyGroups.value.map((g) => g.id)).toEqual(left);
    expect((await storedRecords<HistoryGroup>('history')).map((g) => g.id)).toEqual(left);
    expect(h.useHistory().historyError.value).toBeNull();
  });
});

describe('storage out of reach, then back', () => {
  const stored: HistoryGroup = {
    ...group([run('run_1')]),
    id: 'rust',
    keywords: 'Rust',
    postSummary: 'stored topic',
    firstRan: '2026-12-01T00:00:00.000Z',
    lastUpdated: '2026-12-01T00:00:00.000Z',
  };

  const figures = { relevantCount: 3, spamCount: 0, totalRelevanceScore: 270, postsScoredForRelevance: 3 };

  it.each([
    ['filing another run', (h: Store) => h.addHistoryRun('rust', 'back', run('run_4')), ['run_4', 'run_3', 'run_2', 'run_1'], 'back', true],
    ['removing a run filed meanwhile', (h: Store) => h.removeHistoryRun('rust', 'run_2'), ['run_3', 'run_1'], 'topic 3', true],
    [
      'the figures of a run filed meanwhile',
      (h: Store) => h.updateRunFigures('rust', 'run_2', figures),
      ['run_3', 'run_2', 'run_1'],
      'topic 3',
      false,
    ],
  ])('keeps the stored runs behind those filed meanwhile: %s', async (_name, act, runIds, postSummary, updates) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    // Stored by an earlier page; this one cannot open the database at first.
    await load();
    await (await import('../services/StorageService')).storageService.saveHistoryGroup(stored);
    const putBack = await databaseOutOfReach();
    const h = await load();
    tick();
    await expect(h.addHistoryRun('RUST', 'topic 2', run('run_2'))).rejects.toThrow('Storage initialization failed');
    tick();
    await expect(h.addHistoryRun('rust', 'topic 3', run('run_3'))).rejects.toThrow('Storage initialization failed');
    const filed = clock;
    putBack();
    tick();
    await act(h);
    const { historyGroups } = h.useHistory();
    const runs = runIds.map((id) => (updates ? run(id) : run(id, id === 'run_2' ? figures : {})));
    expect(historyGroups.value).toEqual([{ ...stored, postSummary, lastUpdated: new Date(updates ? clock : filed).toISOString(), runs }]);
    expect(await storedRecords<HistoryGroup>('history')).toEqual(historyGroups.value);
  });

  it.each([
    ['filing a run', (h: Store) => h.addHistoryRun('rust', '', run('run_3'))],
    ['the figures of a run', (h: Store) => h.updateRunFigures('rust', 'run_2', figures)],
  ])('stores nothing over the stored group when the database opens between the read and the save: %s', async (_name, act) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await load();
    await (await import('../services/StorageService')).storageService.saveHistoryGroup(stored);
    const putBack = await databaseOutOfReach();
    const h = await load();
    await expect(h.addHistoryRun('rust', '', run('run_2'))).rejects.toThrow('Storage initialization failed');
    const { storageService } = await import('../services/StorageService');
    const read = storageService.getAllHistory.bind(storageService);
    vi.spyOn(storageService, 'getAllHistory').mockImplementationOnce(async () => {
      try {
        return await read();
      } finally {
        putBack();
      }
    });
    await expect(act(h)).rejects.toThrow('Storage initialization failed');
    putBack();
    expect(await storedRecords<HistoryGroup>('history')).toEqual([stored]);
  });
});

describe('loads and changes take turns', () => {
  it.each([
    ['a filed run', (h: Store) => h.addHistoryRun('q', '', run('r2')), ['r2', 'r1', 'r0']],
    ['a removed run', (h: Store) => h.removeHistoryRun('q', 'r1'), ['r0']],
  ])('a load started right after %s keeps it', async (_name, change, runIds) => {
    const h = await load();
    await h.addHistoryRun('q', '', run('r0'));
    await h.addHistoryRun('q', '', run('r1'));
    await h.loadHistory();
    const changed = change(h);
    await h.loadHistory();
    await changed;
    const { historyGroups } = h.useHistory();
    expect(historyGroups.value.map((g) => g.runs.map((r) => r.runId))).toEqual([runIds]);
    expect(await storedRecords<HistoryGroup>('history')).toEqual(historyGroups.value);
  });
});

describe('storage failures', () => {
  it('a database that cannot be opened reaches the error text; only the load keeps quiet', async () => {
    await newerDatabase();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.stubGlobal('confirm', () => true);
    const h = await load();
    const { historyGroups, historyError } = h.useHistory();

    await h.loadHistory();
    expect(historyError.value).toBe('Storage initialization failed');
    expect(historyGroups.value).toEqual([]);

    await expect(h.addHistoryRun('Q', 't', run('r1'))).rejects.toThrow('Storage initialization failed');
    // The run stays in memory although it could not be stored.
    expect(historyGroups.value.map((g) => [g.id, g.runs.length])).toEqual([['q', 1]]);

    h.clearHistoryError();
    tick();
    await expect(h.addHistoryRun('q', 't', run('r2'))).rejects.toThrow('Storage initialization failed');
    await expect(h.removeHistoryRun('q', 'r2')).rejects.toThrow('Storage initialization failed');
    await expect(h.removeHistoryGroup('q')).rejects.toThrow('Storage initialization failed');
    expect(historyGroups.value).toEqual([]);
    await h.addHistoryRun('x', '', run('r3')).catch(() => {});
    await expect(h.clearHistory()).rejects.toThrow('Storage initialization failed');
    expect(historyGroups.value).toEqual([]);
    expect(historyError.value).toBe('Storage initialization failed');
  });

  it('a failed save leaves the new group at the end, unsorted', async () => {
    await databaseWith(['people']);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const h = await load();
    const { historyGroups, historyError } = h.useHistory();
    // Groups already in memory (the history store itself is missing, so none can be stored).
    historyGroups.value = [{ ...group([run('r0')]), id: 'older', lastUpdated: '2026-12-01T00:00:00.000Z' }];
    await expect(h.addHistoryRun('newer', '', run('r1'))).rejects.toThrow('Failed to save history');
    expect(historyError.value).toBe('Failed to save history');
    expect(historyGroups.value.map((g) => g.id)).toEqual(['older', 'newer']);
  });
});

describe('the figures of a filed run', () => {
  const figures = { relevantCount: 3, spamCount: 1, totalRelevanceScore: 260, postsScoredForRelevance: 4 };

  it('go to the run of the query, in memory and storage; nothing else of the history changes', async () => {
    const h = await load();
    await h.addHistoryRun('Solar', 't', run('r1', { totalPosts: 4 }));
    tick();
    await h.addHistoryRun('solar', 't', run('r2', { totalPosts: 4 }));
    tick();
    await h.addHistoryRun('wind', '', run('r3'));
    const before = structuredClone(await storedRecords<HistoryGroup>('history'));
    tick();
    await h.updateRunFigures('  SOLAR ', 'r1', figures);

    const { historyGroups, historyError } = h.useHistory();
    // Stored in key order; in memory the newest group first, and lastUpdated stays.
    const [solarBefore, wind] = before;
    const solarAfter = { ...solarBefore, runs: [solarBefore.runs[0], { ...solarBefore.runs[1], ...figures }] };
    expect(await storedRecords<HistoryGroup>('history')).toEqual([solarAfter, wind]);
    expect(historyGroups.value).toEqual([wind, solarAfter]);
    expect(historyError.value).toBeNull();
    const solar = historyGroups.value.find((g) => g.id === 'solar')!;
    expect(h.getGroupStats(solar)).toMatchObject({ totalPosts: 8, spamCount: 1, avgRelevance: 33 });
  });

  it.each([
    ['a run deleted meanwhile', (h: Store) => h.removeHistoryRun('q', 'r2')],
    ['a group deleted meanwhile', (h: Store) => h.removeHistoryGroup('q')],
  ])('leave %s deleted, without a word', async (_name, remove) => {
    const h = await load();
    await h.addHistoryRun('q', '', run('r1'));
    await h.addHistoryRun('q', '', run('r2'));
    await remove(h);
    const stored = await storedRecords<HistoryGroup>('history');
    await h.updateRunFigures('q', 'r2', figures);
    expect(await storedRecords<HistoryGroup>('history')).toEqual(stored);
    expect(h.useHistory().runCount.value).toBe(stored.length ? 1 : 0);
    expect(h.useHistory().historyError.value).toBeNull();
  });

  it('that arrive while a load reads wait for it, so the loaded record takes them', async () => {
    const h = await load();
    await h.addHistoryRun('q', '', run('r1'));
    const { storageService } = await import('../services/StorageService');
    const read = storageService.getAllHistory.bind(storageService);
    let updating: Promise<void> | undefined;
    vi.spyOn(storageService, 'getAllHistory').mockImplementationOnce(async () => {
      const groups = await read();
      updating = h.updateRunFigures('q', 'r1', figures);
      return groups;
    });
    await h.loadHistory();
    await updating;
    expect(h.useHistory().historyGroups.value[0].runs[0]).toEqual({ ...run('r1'), ...figures });
    expect((await storedRecords<HistoryGroup>('history'))[0].runs[0]).toEqual({ ...run('r1'), ...figures });
  });

  it('that cannot be stored report the failure; figures the run already has are not stored again', async () => {
    await databaseWith(['people']);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const h = await load();
    await h.addHistoryRun('q', '', run('r1')).catch(() => {});
    h.clearHistoryError();
    await h.updateRunFigures('q', 'r1', { relevantCount: 0, spamCount: 0, totalRelevanceScore: 0, postsScoredForRelevance: 0 });
    expect(h.useHistory().historyError.value).toBeNull();
    await expect(h.updateRunFigures('q', 'r1', figures)).rejects.toThrow('Failed to save history');
    expect(h.useHistory().historyError.value).toBe('Failed to save history');
    // Memory keeps them, as for every change that could not be stored.
    expect(h.useHistory().historyGroups.value[0].runs[0]).toMatchObject(figures);
  });
});
