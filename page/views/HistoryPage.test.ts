import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { freshStorage } from '../stores/storeTestKit';
import { useDrivenClock } from '../clockTestKit';
import { until } from '../components/screenTestKit';
import type { HistoryGroup, SearchRun } from '../types';

function run(runId: string, date: string): SearchRun {
  return {
    runId,
    date,
    limit: 25,
    totalPosts: 1,
    relevantCount: 1,
    spamCount: 0,
    totalRelevanceScore: 80,
    postsScoredForRelevance: 1,
    totalLikes: 0,
    totalReposts: 0,
    totalReplies: 0,
    authorDids: [],
  };
}

let clock: { restore: () => void };
beforeEach(() => {
  clock = useDrivenClock();
  freshStorage();
});
afterEach(() => {
  clock.restore();
  vi.restoreAllMocks();
});

describe('opening the page while a run is filed', () => {
  it('loses no run: the read from storage and the filing take turns', async () => {
    vi.resetModules();
    const { default: HistoryPage } = await import('./HistoryPage.vue');
    const { storageService } = await import('../services/StorageService');
    const { addHistoryRun } = await import('../stores/useHistory');
    await addHistoryRun('solar', '', run('r0', '2026-12-15T09:00:00.000Z'));

    // The page's read holds what storage held when it began (r0 only) until the test lets it answer.
    let readHeld = false;
    let answerRead!: () => void;
    const answered = new Promise<void>((resolve) => (answerRead = resolve));
    const read = storageService.getAllHistory.bind(storageService);
    vi.spyOn(storageService, 'getAllHistory').mockImplementationOnce(async () => {
      const held = await read();
      readHeld = true;
      await answered;
      return held;
    });
    const page = mount(HistoryPage);
    const filing = addHistoryRun('solar', '', run('r1', '2026-12-15T09:01:00.000Z'));
    await until(() => readHeld, "the page's read of the history");
    answerRead();
    await filing;
    await addHistoryRun('solar', '', run('r2', '2026-12-15T09:02:00.000Z'));
    await flushPromises();

    const stored = await storageService.getAllHistory();
    expect(stored.map((g) => g.runs.map((r) => r.runId))).toEqual([['r2', 'r1', 'r0']]);
    expect(page.findAll('[data-testid="history-run"]').map((row) => row.attributes('data-run-id'))).toEqual(['r2', 'r1', 'r0']);
  });
});

describe('a run row', () => {
  it('shows the run date as the local date text, a blank and the local time text', async () => {
    vi.resetModules();
    const { default: HistoryPage } = await import('./HistoryPage.vue');
    const { storageService } = await import('../services/StorageService');
    const dates = ['2026-12-15T09:05:07.000Z', '2026-07-01T21:45:00.000Z'];
    const group: HistoryGroup = {
      id: 'solar',
      keywords: 'solar',
      postSummary: '',
      runs: dates.map((date, i) => run(`run_${i}`, date)),
      firstRan: dates[1],
      lastUpdated: dates[0],
    };
    await storageService.saveHistoryGroup(group);
    const page = mount(HistoryPage);
    await until(() => page.find('[data-testid="run-date"]').exists(), 'the stored runs on the page');

    expect(page.findAll('[data-testid="run-date"]').map((p) => p.text())).toEqual(
      dates.map((iso) => `${new Date(iso).toLocaleDateString()} ${new Date(iso).toLocaleTimeString()}`),
    );
    expect(page.get('[data-testid="run-figures"]').text()).toBe('1 posts | 0 spam | 1 relevant');
  });
});

// The page as opened after a page load, on the groups storage holds.
async function openOn(groups: HistoryGroup[]) {
  vi.resetModules();
  const { default: HistoryPage } = await import('./HistoryPage.vue');
  const { storageService } = await import('../services/StorageService');
  for (const group of groups) await storageService.saveHistoryGroup(group);
  const page = mount(HistoryPage);
  const runs = groups.reduce((n, g) => n + g.runs.length, 0);
  await until(() => page.findAll('[data-testid="history-run"]').length === runs, 'the stored runs on the page');
  return { page, storageService };
}

function groupOf(id: string, lastUpdated: string, runs: SearchRun[], postSummary = ''): HistoryGroup {
  return { id, keywords: id, postSummary, runs, firstRan: runs.at(-1)?.date ?? lastUpdated, lastUpdated };
}

describe('the history list', () => {
  it('with no history shows zero counts, the sort bar and the empty card', async () => {
    const { page } = await openOn([]);
    expect(page.get('[data-testid="history-counts"]').text()).toBe('Groups: 0 | Runs: 0');
    const pills = page.findAll('[data-testid="history-sort"] button');
    expect(pills.map((p) => [p.text(), p.attributes('aria-pressed')])).toEqual([
      ['Recent', 'true'],
      ['Posts', 'false'],
      ['Score', 'false'],
      ['Updated', 'false'],
    ]);
    expect(
      page
        .get('[data-testid="history-empty"]')
        .findAll('p')
        .map((p) => p.text()),
    ).toEqual(['No search history yet', 'Run a search from the Search page to see history here']);
  });

  it("shows a group's figures, averages with one decimal, and its runs newest first", async () => {
    const runs = [
      {
        ...run('r1', '2026-12-15T10:00:00.000Z'),
        totalPosts: 3,
        spamCount: 1,
        relevantCount: 2,
        totalRelevanceScore: 200,
        totalLikes: 6,
        totalReposts: 1,
        authorDids: ['did:a', 'did:b'],
      },
      {
        ...run('r0', '2026-12-15T09:00:00.000Z'),
        totalPosts: 1,
        spamCount: 0,
        relevantCount: 1,
        totalRelevanceScore: 90,
        totalLikes: 2,
        totalReplies: 1,
        authorDids: ['did:a'],
      },
    ];
    const { page } = await openOn([
      groupOf('solar', '2026-12-15T10:00:00.000Z', runs, 'home storage'),
      groupOf('wind', '2026-12-14T10:00:00.000Z', [run('w0', '2026-12-14T10:00:00.000Z')]),
    ]);
    expect(page.get('[data-testid="history-counts"]').text()).toBe('Groups: 2 | Runs: 3');
    const [solar, wind] = page.findAll('[data-testid="history-group"]');
    expect(solar.get('[data-testid="group-keywords"]').text()).toBe('solar');
    expect(solar.get('[data-testid="group-summary"]').text()).toBe('home storage');
    expect(wind.find('[data-testid="group-summary"]').exists()).toBe(false);
    const stat = (name: string) => solar.get(`[data-stat="${name}"]`).text();
    // 4 posts: relevance 290 / 4 = 72.5 shows 73; likes 8 / 4, reposts 1 / 4, replies 1 / 4
    expect(['posts', 'relevance', 'spam', 'authors', 'likes', 'reposts', 'replies'].map(stat)).toEqual([
      '4',
      '73%',
      '1',
      '2',
      '2.0',
      '0.3',
      '0.3',
    ]);
    expect(solar.get('[data-testid="group-runs-heading"]').text()).toBe('Runs (2)');
    expect(solar.findAll('[data-testid="history-run"]').map((r) => r.attributes('data-run-id'))).toEqual(['r1', 'r0']);
    expect(solar.findAll('[data-testid="run-figures"]').map((f) => f.text())).toEqual([
      '3 posts | 1 spam | 2 relevant',
      '1 posts | 0 spam | 1 relevant',
    ]);
  });

  it('shows the history error with a Dismiss that clears it', async () => {
    const { page } = await openOn([]);
    const { useHistory } = await import('../stores/useHistory');
    useHistory().historyError.value = 'Run not found';
    await flushPromises();
    expect(page.get('[role="alert"]').text()).toBe('Run not found ✕');
    await page.get('[aria-label="Dismiss"]').trigger('click');
    expect(useHistory().historyError.value).toBeNull();
    expect(page.find('[role="alert"]').exists()).toBe(false);
  });

  it("clears an earlier visit's message on entry", async () => {
    vi.resetModules();
    const { useHistory } = await import('../stores/useHistory');
    useHistory().historyError.value = 'Run not found';
    const { default: HistoryPage } = await import('./HistoryPage.vue');
    const page = mount(HistoryPage);
    await flushPromises();
    expect(useHistory().historyError.value).toBeNull();
    expect(page.find('[role="alert"]').exists()).toBe(false);
  });

  it("shows each card's own figures under every pill", async () => {
    // Three orders: Recent a b c, Posts c b a (b 6, a 2), Score b a c.
    const figures = (id: string, date: string, totalPosts: number, totalRelevanceScore: number, spamCount: number, authors: number) =>
      groupOf(id, date, [
        {
          ...run(`${id}0`, date),
          totalPosts,
          totalRelevanceScore,
          spamCount,
          authorDids: Array.from({ length: authors }, (_, i) => `did:${id}${i}`),
        },
      ]);
    const { page } = await openOn([
      figures('a', '2026-12-15T10:00:00.000Z', 2, 120, 1, 1),
      figures('b', '2026-12-14T10:00:00.000Z', 6, 540, 0, 2),
      figures('c', '2026-12-13T10:00:00.000Z', 9, 90, 5, 3),
    ]);
    const shown = { a: ['2', '60%', '1', '1'], b: ['6', '90%', '0', '2'], c: ['9', '10%', '5', '3'] };
    const cards = () =>
      page
        .findAll('[data-testid="history-group"]')
        .map((card) => [
          card.get('[data-testid="group-keywords"]').text(),
          ...['posts', 'relevance', 'spam', 'authors'].map((stat) => card.get(`[data-stat="${stat}"]`).text()),
        ]);
    for (const [pill, order] of [
      ['posts', 'cba'],
      ['relevance', 'bac'],
      ['updated', 'abc'],
      ['recent', 'abc'],
    ] as const) {
      await page.get(`[data-testid="history-sort"] [data-sort="${pill}"]`).trigger('click');
      expect(cards(), pill).toEqual([...order].map((id) => [id, ...shown[id as keyof typeof shown]]));
    }
  });

  it('puts the groups in the order of the chosen pill and marks it', async () => {
    const { page } = await openOn([
      groupOf('newer', '2026-12-15T10:00:00.000Z', [{ ...run('n0', '2026-12-15T10:00:00.000Z'), totalPosts: 1 }]),
      groupOf('bigger', '2026-12-14T10:00:00.000Z', [{ ...run('b0', '2026-12-14T10:00:00.000Z'), totalPosts: 9 }]),
    ]);
    const order = () => page.findAll('[data-testid="group-keywords"]').map((k) => k.text());
    expect(order()).toEqual(['newer', 'bigger']);
    await page.get('[data-testid="history-sort"] [data-sort="posts"]').trigger('click');
    expect(order()).toEqual(['bigger', 'newer']);
    expect(page.get('[data-sort="posts"]').attributes('aria-pressed')).toBe('true');
  });
});

describe('deleting and running again', () => {
  afterEach(() => vi.unstubAllGlobals());

  const twoRuns = () => [
    groupOf('solar', '2026-12-15T10:00:00.000Z', [run('r1', '2026-12-15T10:00:00.000Z'), run('r0', '2026-12-15T09:00:00.000Z')]),
  ];

  it.each([
    // button, answer -> question, runs left on the page
    ['group-delete', false, 'Delete this search group and all its runs?', ['r1', 'r0']],
    ['group-delete', true, 'Delete this search group and all its runs?', []],
    ['run-delete', false, 'Delete this run?', ['r1', 'r0']],
    ['run-delete', true, 'Delete this run?', ['r0']],
  ])('%s answered %s asks %j and leaves the runs %j', async (button, answer, question, left) => {
    const { page, storageService } = await openOn(twoRuns());
    const asked: string[] = [];
    vi.stubGlobal('confirm', (message?: string) => (asked.push(String(message)), answer));
    await page.findAll(`[data-testid="${button}"]`)[0].trigger('click');
    const shown = () => page.findAll('[data-testid="history-run"]').map((r) => r.attributes('data-run-id'));
    await until(() => shown().length === left.length, 'the page after the deletion');
    await flushPromises();
    expect(asked).toEqual([question]);
    expect(shown()).toEqual(left);
    expect((await storageService.getAllHistory()).flatMap((g) => g.runs.map((r) => r.runId))).toEqual(left);
  });

  it.each([
    ['home storage', 'home storage'],
    ['', ''],
  ])('Re-run with the summary %j hands over the query and %j, then reloads the page at /', async (summary, handed) => {
    const { page } = await openOn([groupOf('Solar Roofs', '2026-12-15T10:00:00.000Z', [run('r0', '2026-12-15T10:00:00.000Z')], summary)]);
    const assign = vi.spyOn(window.location, 'assign').mockImplementation(() => {});
    sessionStorage.clear();
    await page.get('[data-testid="group-rerun"]').trigger('click');
    expect([sessionStorage.getItem('rerun_query'), sessionStorage.getItem('rerun_summary')]).toEqual(['Solar Roofs', handed]);
    expect(assign).toHaveBeenCalledExactlyOnceWith('/');
  });
});

describe('a change to a group', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('deleting one of its runs moves it to the top under Recent', async () => {
    const { page } = await openOn([
      groupOf('newer', '2026-12-15T10:00:00.000Z', [run('n0', '2026-12-15T10:00:00.000Z')]),
      groupOf('older', '2026-12-14T10:00:00.000Z', [run('o1', '2026-12-14T10:00:00.000Z'), run('o0', '2026-12-14T09:00:00.000Z')]),
    ]);
    vi.stubGlobal('confirm', () => true);
    const order = () => page.findAll('[data-testid="history-group"]').map((g) => g.attributes('data-group-id'));
    expect(order()).toEqual(['newer', 'older']);
    await page.get('[data-group-id="older"] [data-testid="run-delete"]').trigger('click');
    await until(() => order()[0] === 'older', 'the changed group at the top');
    expect(page.get('[data-group-id="older"] [data-testid="group-runs-heading"]').text()).toBe('Runs (1)');
  });
});
