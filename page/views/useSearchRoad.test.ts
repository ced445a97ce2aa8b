import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope, watch } from 'vue';
import { freshStorage } from '../stores/storeTestKit';
import { connectModelServer, drive, useDrivenClock } from '../stores/scoringTestKit';
import { start as startAccountServer } from '../../tests/fakes/accountServer.mjs';
import { start as startModelServer } from '../../tests/fakes/modelServer.mjs';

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
  const [{ useSearchRoad }, search, settings, history, people] = await Promise.all([
    import('./useSearchRoad'),
    import('../stores/useSearch'),
    import('../stores/useSettings'),
    import('../stores/useHistory'),
    import('../stores/usePeople'),
  ]);
  await connectModelServer(model.port);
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
