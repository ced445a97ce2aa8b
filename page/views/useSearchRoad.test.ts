import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope, watch } from 'vue';
import { databaseOutOfReach, freshStorage, storedRecords } from '../stores/storeTestKit';
import { connectModelServer, drive, useDrivenClock } from '../stores/scoringTestKit';
import { advance } from '../clockTestKit';
import { makeAuthors, makePosts, start as startAccountServer } from '../../tests/fakes/accountServer.mjs';
import { start as startModelServer } from '../../tests/fakes/modelServer.mjs';
import type { HistoryGroup, Post, SearchRun } from '../types';

// The account server's address is fixed at build time; here it is the loopback fake.
const target = vi.hoisted(() => ({ url: 'http://127.0.0.1:9' }));
vi.mock('../config', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../config')>()),
  get ACCOUNT_SERVER_URL() {
    return target.url;
  },
}));

type AccountServer = Awaited<ReturnType<typeof startAccountServer>>;
type ModelServer = Awaited<ReturnType<typeof startModelServer>>;
let account: AccountServer;
let model: ModelServer;
let clock: { restore: () => void } | undefined;

beforeAll(async () => {
  account = await startAccountServer({ port: 0, requireAuth: false });
  target.url = account.url;
  // The fake, like Ollama, generates only with the models it lists.
  model = await startModelServer({ port: 0, models: [{ name: 'llama3.2:latest' }, { name: 'phi3:mini' }] });
});
afterAll(async () => {
  await account.close();
  await model.close();
});
beforeEach(() => {
  freshStorage();
  account.clearRequests();
  model.clearRequests();
  model.setAnswer(() => '75');
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  clock?.restore();
  clock = undefined;
  vi.restoreAllMocks();
});

// Fresh stores for each case, as after a page load; the road lives in an effect scope as in a page.
async function openRoad() {
  vi.resetModules();
  const [{ useSearchRoad }, auth, search, settings, history, people] = await Promise.all([
    import('./useSearchRoad'),
    import('../stores/useAuth'),
    import('../stores/useSearch'),
    import('../stores/useSettings'),
    import('../stores/useHistory'),
    import('../stores/usePeople'),
  ]);
  await connectModelServer(model.port);
  // As once start-up has restored the sign-in; the wait for it is the Search page's to test.
  auth.endSessionRestore();
  const scope = effectScope();
  const road = scope.run(() => useSearchRoad())!;
  clock = useDrivenClock();
  return {
    road,
    scope,
    search: search.useSearch(),
    settings: settings.useSettings(),
    history: history.useHistory(),
    people: people.usePeople(),
  };
}

/** Settles once `done()` holds, looking again every 5 ms of the page's time. */
function until(done: () => boolean): Promise<void> {
  return new Promise((resolve) => {
    const look = () => (done() ? resolve() : setTimeout(look, 5));
    look();
  });
}

const storedRuns = async (id: string) => (await storedRecords<HistoryGroup>('history')).find((g) => g.id === id)?.runs ?? [];
const lookups = () => account.requestsTo('app.bsky.actor.getProfiles').map((r) => r.query.getAll('actors').length);

describe('the search road', () => {
  it('ends at a blank query: the refusal stays, and no lookup, run or scoring follows', async () => {
    const { road, search, settings, history } = await openRoad();
    account.scriptPosts(3, 3);
    search.query.value = 'solar';
    await drive(road.runRoad(25));
    expect(history.runCount.value).toBe(1);

    account.clearRequests();
    settings.selectedModel.value = 'llama3.2:latest';
    search.topicText.value = 'home storage';
    search.query.value = '   ';
    await drive(road.runRoad(25));
    expect(search.searchError.value).toBe('Please enter a search query');
    expect(account.requests.filter((r) => r.method !== 'OPTIONS')).toEqual([]);
    expect(history.runCount.value).toBe(1);
    expect(model.generateRequests()).toEqual([]);
    expect(search.posts.value).toHaveLength(3);
  });

  const SERVER_ERROR = { status: 500, body: { error: 'InternalServerError', message: 'boom' }, times: 1 };
  it.each([
    ['answers 500', () => account.fail('searchPosts', SERVER_ERROR), /^Search failed: boom$/],
    [
      'refuses the token',
      () => account.fail('searchPosts', { status: 401, body: { error: 'AuthMissing', message: 'no' }, times: 1 }),
      /^Search failed: Authentication failed\. Please login again\.$/,
    ],
    ['cannot be reached', () => account.down(), /^Search failed: \S/],
  ])('a search the account server %s files no run, looks nobody up and scores nothing', async (_how, fail, message) => {
    const { road, search, settings, history } = await openRoad();
    account.scriptPosts(3, 3);
    settings.selectedModel.value = 'llama3.2:latest';
    search.query.value = 'solar';
    await drive(road.runRoad(25));
    const filed = JSON.stringify(history.historyGroups.value);
    account.clearRequests();
    model.clearRequests();
    fail();
    try {
      search.topicText.value = 'home storage';
      await drive(road.runRoad(25));
    } finally {
      await account.up();
    }
    expect(search.searchError.value).toMatch(message);
    expect(search.posts.value).toEqual([]);
    expect(history.runCount.value).toBe(1);
    expect(JSON.stringify(history.historyGroups.value)).toBe(filed);
    expect(await storedRuns('solar')).toHaveLength(1);
    expect(account.requestsTo('app.bsky.actor.getProfiles')).toEqual([]);
    expect(model.generateRequests()).toEqual([]);
  });

  it('files the run of a search answered with no posts', async () => {
    const { road, search, history } = await openRoad();
    account.setPosts([]);
    search.query.value = 'solar';
    await drive(road.runRoad(25));
    expect(search.searchError.value).toBeNull();
    expect((await storedRuns('solar')).map((r) => r.totalPosts)).toEqual([0]);
    expect(history.runCount.value).toBe(1);
  });

  it.each([
    [1, [1], []],
    [25, [25], []],
    [26, [25, 1], ['Loading author profiles 1/2...', 'Loading author profiles 2/2...']],
  ])('%d distinct authors are looked up in chunks of %j, with the loading lines %j', async (authors, sizes, lines) => {
    const { road, scope, search, people } = await openRoad();
    account.scriptPosts(authors, authors);
    const shown: string[] = [];
    scope.run(() => watch(search.searchError, (text) => void (text && shown.push(text)), { flush: 'sync' }));
    search.query.value = 'solar';
    await drive(road.runRoad(50));
    expect(lookups()).toEqual(sizes);
    expect(shown).toEqual(lines);
    expect(search.searchError.value).toBeNull();
    expect(people.peopleCount.value).toBe(authors);
  });

  it('looks the authors up by DID, so those marked "handle.invalid" and those renamed since reach People', async () => {
    const { road, search, people } = await openRoad();
    // 27 authors, three of them (one in the second lookup) marked as the network marks an unverified handle.
    const authors = makeAuthors(27, { prefix: 'grower' }).map((a, j) => (j % 13 === 0 ? { ...a, handle: 'handle.invalid' } : a));
    account.addProfiles(authors);
    // The first two authors post again after the others.
    account.setPosts(makePosts(29, 27, { authors }));
    const actorsAsked = () => account.requestsTo('app.bsky.actor.getProfiles').map((r) => r.query.getAll('actors'));
    const dids = authors.map((a) => a.did);
    search.query.value = 'solar';
    await drive(road.runRoad(50));
    expect(actorsAsked()).toEqual([dids.slice(0, 25), dids.slice(25)]);
    expect(people.people.value.map((p) => [p.did, p.handle])).toEqual(authors.map((a) => [a.did, a.handle]));

    // One author takes a new handle; the search answer still shows the old one.
    account.clearRequests();
    account.addProfiles([{ ...authors[1], handle: 'grower1.example' }]);
    await drive(road.runRoad(50));
    expect(actorsAsked()).toEqual([dids.slice(0, 25), dids.slice(25)]);
    expect(people.people.value[1].handle).toBe('grower1.example');
  });

  it.each([
    // topic, scoring model, default model, the model of every scoring request
    ['home storage', 'phi3:mini', 'llama3.2:latest', 'phi3:mini'],
    ['home storage', 'phi3:mini', '', 'phi3:mini'],
    ['home storage', '', 'llama3.2:latest', 'llama3.2:latest'],
    ['home storage', '', '', null],
    ['   ', 'phi3:mini', 'llama3.2:latest', null],
  ])('topic %j, scoring model %j, default model %j: scored with %j', async (topic, scoring, general, used) => {
    const { road, search, settings, history } = await openRoad();
    account.scriptPosts(3, 3);
    settings.scoringModel.value = scoring;
    settings.selectedModel.value = general;
    search.topicText.value = topic;
    search.query.value = 'solar';
    await drive(road.runRoad(25));
    const models = model.generateRequests().map((r) => r.json.model);
    expect(models).toEqual(used ? [used, used, used] : []);
    expect(search.postScores.value.size).toBe(used ? 3 : 0);
    // Unscored or scored, the run is filed and the road shows no message of its own.
    expect(history.runCount.value).toBe(1);
    expect(search.searchError.value).toBeNull();
  });
});

describe('an answer with entries that are not posts', () => {
  const [first, second] = makePosts(2, 2, { text: (i) => `good ${i}` });
  const { author: _author, ...noAuthor } = { ...first, uri: `${first.uri}a`, record: { text: 'no author' } };
  const { record: _record, ...noRecord } = { ...first, uri: `${first.uri}r` };
  const { uri: _uri, ...noUri } = { ...second, record: { text: 'no uri' } };
  const repeated = { ...second, record: { text: 'repeated' } };

  it.each([
    ['among posts', [null, noRecord, first, noAuthor, noUri, second, repeated], [first, second]],
    ['and nothing else', [null, noAuthor, noRecord, noUri], []],
  ])('%s: only the posts are listed, scored, counted and harvested', async (_name, entries, listed) => {
    account.setPosts(entries);
    const { road, search, settings, history, people } = await openRoad();
    settings.scoringModel.value = 'llama3.2:latest';
    search.topicText.value = 'home storage';
    search.query.value = 'good';
    await drive(road.runRoad(25));
    expect(search.posts.value).toEqual(listed);
    const texts = model.generateRequests().map((r) => /Post: "([^"]*)"/.exec(r.json.prompt)?.[1]);
    expect(texts).toEqual(listed.map((p) => p.record.text));
    expect(lookups()).toEqual(listed.length ? [listed.length] : []);
    expect(people.people.value.map((p) => p.did).sort()).toEqual(listed.map((p) => p.author.did).sort());
    const [run] = history.historyGroups.value[0].runs;
    expect([run.totalPosts, run.postsScoredForRelevance, run.totalRelevanceScore]).toEqual([
      listed.length,
      listed.length,
      75 * listed.length,
    ]);
    expect(run.authorDids).toEqual(listed.map((p) => p.author.did));
    // With none left it is a search of no results: nothing to score, and nothing to say.
    expect([search.searchError.value, search.isScoring.value]).toEqual([null, false]);
  });
});

describe("the history run's figures", () => {
  const MODEL = 'llama3.2:latest';
  const figuresOf = (r: SearchRun | undefined) => r && [r.relevantCount, r.spamCount, r.totalRelevanceScore, r.postsScoredForRelevance];

  // "solar" finds posts "solar 0" to "solar 3", "wind" posts "wind 0" and "wind 1".
  beforeEach(() => {
    account.setPosts([
      ...makePosts(4, 4, { text: (i) => `solar ${i}` }),
      ...makePosts(2, 2, { text: (i) => `wind ${i}`, start: Date.parse('2026-12-14T09:00:00.000Z') }),
    ]);
    account.addProfiles(makeAuthors(4));
    account.setFilter((post: Post, q: string) => (post.record?.text ?? '').startsWith(q.trim().toLowerCase() + ' '));
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => {
    account.setFilter(undefined);
    account.resetRules();
  });

  // Answers by the post's text; `asked` keeps the texts in the order the server got them.
  function answerBy(answer: (text: string) => string | object | Promise<string | object>): string[] {
    const asked: string[] = [];
    model.setAnswer((r: { prompt: string }) => {
      const text = /Post: "([^"]*)"/.exec(r.prompt)?.[1] ?? '';
      asked.push(text);
      return answer(text);
    });
    return asked;
  }

  async function scoredRoad(query: string, topic = 'home storage') {
    const opened = await openRoad();
    opened.settings.scoringModel.value = MODEL;
    opened.search.topicText.value = topic;
    opened.search.query.value = query;
    return opened;
  }

  it('files the run before scoring with no figures, then gives it those of its posts, skipped ones left out', async () => {
    const answers: Record<string, string> = { 'solar 0': '90', 'solar 1': '20', 'solar 2': '65', 'solar 3': 'not a score' };
    let filedAtFirstRequest: unknown;
    const asked = answerBy(async (text) => {
      if (asked.length === 1) filedAtFirstRequest = figuresOf((await storedRuns('solar'))[0]);
      return answers[text];
    });
    const { road, search, history } = await scoredRoad('Solar');
    await drive(road.runRoad(25));

    expect(filedAtFirstRequest).toEqual([0, 0, 0, 0]);
    const run = history.historyGroups.value[0].runs[0];
    expect(figuresOf(run)).toEqual([2, 1, 175, 3]);
    expect(figuresOf((await storedRuns('solar'))[0])).toEqual([2, 1, 175, 3]);
    expect(history.getGroupStats(history.historyGroups.value[0])).toMatchObject({ totalPosts: 4, spamCount: 1, avgRelevance: 44 });
    expect(search.searchError.value).toBe('1 of 4 posts could not be scored: Scoring failed: Invalid score returned');
  });

  it('a re-run from History is one more search: a run of its own with figures of its own', async () => {
    answerBy(() => '70');
    const { road, history } = await scoredRoad('solar');
    await drive(road.runRoad(25));
    answerBy((text) => (text === 'solar 0' ? '10' : '70'));
    sessionStorage.setItem('rerun_query', 'solar');
    sessionStorage.setItem('rerun_summary', 'home storage');
    await drive(road.enter());
    expect(history.historyGroups.value[0].runs.map(figuresOf)).toEqual([
      [3, 1, 220, 4],
      [4, 0, 280, 4],
    ]);
    expect((await storedRuns('solar')).map(figuresOf)).toEqual([
      [3, 1, 220, 4],
      [4, 0, 280, 4],
    ]);
  });

  // Scores that count as relevant move every figure; low ones leave the relevant count at 0.
  it.each([
    ['relevant', '90', [2, 0, 180, 2], [3, 0, 270, 3], [3, 5, 320, 8]],
    ['low', '40', [0, 0, 80, 2], [0, 0, 120, 3], [0, 5, 170, 8]],
  ])(
    'stores the figures as %s scores land, a second behind at most and once a second at most, so a run cut short keeps them',
    async (_kind, score, afterTwo, afterThree, atEnd) => {
      account.setPosts(makePosts(8, 4, { text: (i) => `solar ${i}` }));
      // Three posts get the score, 700 ms apart; each of the others takes 5 s.
      const asked = answerBy((text) =>
        ['solar 0', 'solar 1', 'solar 2'].includes(text) ? { text: score, headDelayMs: 700 } : { text: '10', headDelayMs: 5000 },
      );
      const { road, scope, search } = await scoredRoad('solar');
      const { storageService } = await import('../services/StorageService');
      const saves: { at: number; figures: unknown }[] = [];
      const save = storageService.saveHistoryGroup.bind(storageService);
      vi.spyOn(storageService, 'saveHistoryGroup').mockImplementation((group) => {
        saves.push({ at: Date.now(), figures: figuresOf(group.runs[0]) });
        return save(group);
      });
      const landed: number[] = [];
      scope.run(() =>
        watch(
          () => search.postScores.value.size,
          () => landed.push(Date.now()),
          { flush: 'sync' },
        ),
      );
      const ran = road.runRoad(25);
      await drive(until(() => asked.length === 4));
      await advance(1100);

      // Cut short here, as by a reload: storage holds the three scores while the fourth is on its way.
      expect(search.isScoring.value).toBe(true);
      expect(landed).toHaveLength(3);
      expect(figuresOf((await storedRuns('solar'))[0])).toEqual(afterThree);
      expect(saves.map((x) => x.figures)).toEqual([[0, 0, 0, 0], afterTwo, afterThree]);
      const [, ...followed] = saves.map((x) => x.at);
      expect(followed[0] - landed[0]).toBeLessThanOrEqual(1050);
      expect(followed[1] - landed[2]).toBeLessThanOrEqual(1050);
      expect(followed[1] - followed[0]).toBeGreaterThanOrEqual(1000);

      // The end of the run still stores its last figures.
      await drive(ran);
      expect(figuresOf((await storedRuns('solar'))[0])).toEqual(atEnd);
    },
  );

  it('keeps the stored runs of the group when storage is out of reach as the run is filed and back before its scoring ends', async () => {
    const older: SearchRun = {
      runId: 'run_1',
      date: '2026-12-01T00:00:00.000Z',
      limit: 25,
      totalPosts: 4,
      relevantCount: 2,
      spamCount: 1,
      totalRelevanceScore: 200,
      postsScoredForRelevance: 4,
      totalLikes: 0,
      totalReposts: 0,
      totalReplies: 0,
      authorDids: [],
    };
    answerBy(() => ({ text: '90', headDelayMs: 300 }));
    // Stored by an earlier page.
    vi.resetModules();
    const { storageService: earlier } = await import('../services/StorageService');
    await earlier.saveHistoryGroup({
      id: 'solar',
      keywords: 'Solar',
      postSummary: 'old topic',
      runs: [older],
      firstRan: older.date,
      lastUpdated: older.date,
    });
    const putBack = await databaseOutOfReach();
    const { road, search, history } = await scoredRoad('solar');
    await drive(road.runRoad(25), () => {
      if (search.postScores.value.size === 1) putBack();
    });
    const runs = await storedRuns('solar');
    expect(runs.map((r) => r.runId)).toEqual([history.historyGroups.value[0].runs[0].runId, 'run_1']);
    expect(runs.map(figuresOf)).toEqual([[4, 0, 360, 4], figuresOf(older)]);
    expect(history.historyGroups.value[0].runs).toEqual(runs);
  });

  it('gives a run whose posts a new search replaced the figures they had then, at that moment', async () => {
    // Each answer takes a while, so a search can come while one is on the way.
    let firstRunAtWind: unknown;
    const asked = answerBy(async (text) => {
      if (text === 'wind 0' && firstRunAtWind === undefined) firstRunAtWind = figuresOf((await storedRuns('solar'))[0]);
      return { text: text.startsWith('wind') ? '40' : '95', headDelayMs: 200 };
    });
    const { road, search, history } = await scoredRoad('solar');
    let second: Promise<void> | undefined;
    const first = road.runRoad(25);
    await drive(first, () => {
      // While the second post's answer is on the way: the same road with other keywords.
      if (!second && asked.length === 2) {
        search.query.value = 'wind';
        second = road.runRoad(25);
      }
    });
    await drive(second!);
    // solar 1's answer came after the new list and went nowhere.
    expect(asked).toEqual(['solar 0', 'solar 1', 'wind 0', 'wind 1']);
    expect(firstRunAtWind).toEqual([1, 0, 95, 1]);
    const groups = Object.fromEntries(history.historyGroups.value.map((g) => [g.id, g.runs.map(figuresOf)]));
    expect(groups).toEqual({ solar: [[1, 0, 95, 1]], wind: [[0, 0, 80, 2]] });
    expect((await storedRuns('solar')).map(figuresOf)).toEqual([[1, 0, 95, 1]]);
    expect((await storedRuns('wind')).map(figuresOf)).toEqual([[0, 0, 80, 2]]);
  });
});
