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
