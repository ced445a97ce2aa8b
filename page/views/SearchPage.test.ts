import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { appendKeyword, chunk, distinctAuthorDids } from './searchHelpers';
import SearchPage from './SearchPage.vue';
import { freshStorage } from '../stores/storeTestKit';
import { connectModelServer, useDrivenClock } from '../stores/scoringTestKit';
import { until } from '../components/screenTestKit';
import { start as startModelServer } from '../../tests/fakes/modelServer.mjs';
import { apiService } from '../services/ApiService';
import { endSessionRestore, useAuth } from '../stores/useAuth';
import { useSearch } from '../stores/useSearch';
import { useSettings } from '../stores/useSettings';

// The account server's address is read once when the client is built, so the fake starts first.
const account = await vi.hoisted(async () => {
  const fake = await import('../../tests/fakes/accountServer.mjs');
  return fake.start({ port: 0, requireAuth: false, posts: fake.makePosts(3, 2) });
});
vi.mock('../config', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../config')>()),
  ACCOUNT_SERVER_URL: account.url,
}));
afterAll(() => account.close());
// As once start-up has restored the sign-in, unless a case holds the restore back.
beforeEach(() => endSessionRestore());

describe('adding a suggested keyword', () => {
  it.each([
    ['', 'climate', 'climate'],
    ['   ', 'climate', 'climate'],
    ['  solar  ', 'climate', 'solar climate'],
    ['solar wind', 'climate', 'solar wind climate'],
    ['climate', 'climate', 'climate climate'],
  ])('%j + %j -> %j', (query, keyword, next) => {
    expect(appendKeyword(query, keyword)).toBe(next);
  });
});

describe('author harvest', () => {
  it('takes distinct non-empty author DIDs in order of first appearance, whatever the handles say', () => {
    const posts = [
      { author: { did: 'did:plc:b', handle: 'b.test' } },
      { author: { did: 'did:plc:x', handle: 'handle.invalid' } },
      { author: { did: 'did:plc:a', handle: 'a.test' } },
      { author: { did: 'did:plc:b', handle: 'b-renamed.test' } },
      { author: { did: 'did:plc:y', handle: 'handle.invalid' } },
      { author: { did: '', handle: 'nobody.test' } },
      { author: { handle: 'nodid.test' } },
      { author: {} },
      {},
      { author: { did: 'did:plc:c', handle: '' } },
    ];
    expect(distinctAuthorDids(posts)).toEqual(['did:plc:b', 'did:plc:x', 'did:plc:a', 'did:plc:y', 'did:plc:c']);
  });

  it.each([
    [0, []],
    [25, [25]],
    [26, [25, 1]],
    [51, [25, 25, 1]],
  ])('%d authors go out in lookups of %j', (count, sizes) => {
    const dids = Array.from({ length: count }, (_, i) => `did:plc:u${i}`);
    const chunks = chunk(dids, 25);
    expect(chunks.map((c) => c.length)).toEqual(sizes);
    expect(chunks.flat()).toEqual(dids);
  });
});

describe('what the query and the busy flags disable', () => {
  const search = useSearch();
  afterEach(() => {
    search.isSearching.value = false;
    search.isScoring.value = false;
    search.query.value = '';
  });

  async function openForm() {
    const wrapper = mount(SearchPage);
    await wrapper
      .findAll('button')
      .find((b) => b.text() === 'Paste Text')!
      .trigger('click');
    return wrapper;
  }
  const enabled = (el: { element: Element }) => !(el.element as HTMLButtonElement).disabled;

  it.each([
    // query, searching, scoring -> submit, keywords field, count buttons, text area enabled
    ['', false, false, [false, true, true, true]],
    ['   ', false, false, [true, true, true, true]],
    ['solar', false, false, [true, true, true, true]],
    ['solar', true, false, [false, false, false, false]],
    ['solar', false, true, [true, true, true, false]],
  ])('query %j, searching %s, scoring %s', async (query, searching, scoring, [submit, field, counts, area]) => {
    search.query.value = query;
    search.isSearching.value = searching;
    search.isScoring.value = scoring;
    const wrapper = await openForm();
    expect(enabled(wrapper.get('[data-testid="search-submit"]'))).toBe(submit);
    expect(enabled(wrapper.get('#search-query'))).toBe(field);
    const countButtons = wrapper.findAll('[data-testid="result-counts"] button');
    expect(countButtons.map((b) => b.text())).toEqual(['10', '25', '50', '100']);
    expect(countButtons.map(enabled)).toEqual([counts, counts, counts, counts]);
    expect(enabled(wrapper.get('textarea[aria-label="Context"]'))).toBe(area);
    wrapper.unmount();
  });

  it('marks the keywords field required: empty is invalid, blanks only are not', async () => {
    const wrapper = await openForm();
    const field = wrapper.get('#search-query');
    const input = field.element as HTMLInputElement;
    expect(input.checkValidity()).toBe(false);
    await field.setValue('   ');
    expect(input.checkValidity()).toBe(true);
    wrapper.unmount();
  });
});

describe('the error banner', () => {
  it("shows the search store's message with a Dismiss that clears it", async () => {
    const wrapper = mount(SearchPage);
    useSearch().searchError.value = 'Please enter a search query';
    await flushPromises();
    expect(wrapper.get('[role="alert"]').text()).toBe('Please enter a search query ✕');
    await wrapper.get('[aria-label="Dismiss"]').trigger('click');
    expect(useSearch().searchError.value).toBeNull();
    expect(wrapper.find('[role="alert"]').exists()).toBe(false);
    wrapper.unmount();
  });
});

describe('the scoring panel over two runs in one visit', () => {
  let model: Awaited<ReturnType<typeof startModelServer>>;
  let clock: { restore: () => void };
  beforeAll(async () => {
    model = await startModelServer({ port: 0, answer: () => '75' });
  });
  afterAll(() => model.close());
  beforeEach(async () => {
    clock = useDrivenClock();
    freshStorage();
    await connectModelServer(model.port);
    // Each score takes a second of fake time, so the start of a run stays on screen for a while.
    model.setDelay(1000);
  });
  afterEach(() => {
    model.setDelay(0);
    clock.restore();
    // Later cases run unscored, as before any model was chosen.
    useSettings().selectedModel.value = '';
    const search = useSearch();
    search.query.value = '';
    search.topicText.value = '';
    search.posts.value = [];
  });

  it('starts the second run at 0 of its posts, with an empty fill, until its first score', async () => {
    useSettings().selectedModel.value = 'llama3.2:latest';
    const search = useSearch();
    search.query.value = 'solar';
    search.topicText.value = 'home storage';
    const page = mount(SearchPage);
    const panel = () => page.find('[data-testid="scoring-panel"]');
    const shown = () => [
      panel().get('[data-testid="scoring-figures"]').text(),
      (panel().get('[data-testid="scoring-fill"]').element as HTMLElement).style.width,
    ];

    await page.get('form').trigger('submit');
    await until(() => panel().exists() && shown()[0] === '2 / 3', 'the first run at its second score', 30_000);
    expect(shown()).toEqual(['2 / 3', '67%']);
    await until(() => !panel().exists(), 'the end of the first run', 30_000);
    expect(search.postScores.value.size).toBe(3);

    await page.get('form').trigger('submit');
    await until(() => panel().exists(), 'the second run', 30_000);
    expect(shown()).toEqual(['0 / 3', '0%']);
    await until(() => shown()[0] !== '0 / 3', "the second run's first score", 30_000);
    expect(shown()).toEqual(['1 / 3', '33%']);
    await until(() => !panel().exists(), 'the end of the second run', 30_000);
    page.unmount();
  });
});

describe('searching while start-up restores the sign-in', () => {
  // Runs the page against the loopback account server; only the waiting uses fake time.
  const realImmediate = globalThis.setImmediate;
  const realTurns = async (n = 20) => {
    for (let i = 0; i < n; i++) await new Promise<void>((resolve) => realImmediate(resolve));
  };
  const searches = () => account.requestsTo('app.bsky.feed.searchPosts');

  beforeEach(() => {
    freshStorage();
    account.clearRequests();
    sessionStorage.clear();
    useAuth().session.value = null;
    useAuth().restoreEnded.value = false;
    apiService.setAuthToken(null);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  // Real turns only: fake time stands still, so a search that is not due yet stays unsent.
  async function searchSent(): Promise<boolean> {
    for (let i = 0; i < 500 && searches().length === 0; i++) await new Promise((resolve) => realImmediate(resolve));
    return searches().length === 1;
  }

  async function advance(ms: number) {
    for (let t = 0; t < ms; t += 10) {
      await vi.advanceTimersByTimeAsync(10);
      await realTurns(2);
    }
  }

  const SESSION = { accessJwt: 'access-1', refreshJwt: 'refresh-1', handle: 'me.test', did: 'did:plc:me' };

  const submit = (wrapper: ReturnType<typeof mount>) => wrapper.get('[data-testid="search-submit"]');
  const busyButton = (wrapper: ReturnType<typeof mount>) => [
    submit(wrapper).text(),
    (submit(wrapper).element as HTMLButtonElement).disabled,
  ];

  it.each([
    ['a Re-run, with the sign-in it brought back', 'rerun', SESSION, 'Bearer access-1', '25'],
    ['a Re-run, signed out when it brought none back', 'rerun', null, undefined, '25'],
    ['a submitted search, with the sign-in it brought back', 'submit', SESSION, 'Bearer access-1', '10'],
    ['a submitted search, signed out when it brought none back', 'submit', null, undefined, '10'],
  ])(
    '%s: waits for the restore however long it runs, showing a busy button, then searches once',
    async (_case, how, session, authorization, limit) => {
      if (how === 'rerun') {
        sessionStorage.setItem('rerun_query', 'solar');
        sessionStorage.setItem('rerun_summary', 'home storage');
      }
      const page = mount(SearchPage);
      if (how === 'submit') {
        useSearch().query.value = 'solar';
        await page.get('[data-testid="result-counts"] button').trigger('click');
        await page.get('form').trigger('submit');
      }
      // A model server that is off holds the restore back for its connection test's 5 s.
      await advance(6000);
      expect(searches()).toHaveLength(0);
      expect(busyButton(page)).toEqual(['Searching...', true]);
      expect(page.find('[data-testid="no-posts"]').exists()).toBe(false);
      expect(useSearch().query.value).toBe('solar');
      if (how === 'rerun') {
        expect(useSearch().topicText.value).toBe('home storage');
        expect(sessionStorage.getItem('rerun_query')).toBeNull();
        expect(sessionStorage.getItem('rerun_summary')).toBeNull();
      }

      // The busy button sends no second search.
      (submit(page).element as HTMLButtonElement).click();
      await advance(100);
      if (session) {
        useAuth().session.value = session;
        apiService.setAuthToken(session.accessJwt);
      }
      endSessionRestore();
      expect(await searchSent()).toBe(true);
      expect(searches()[0].query.get('q')).toBe('solar');
      expect(searches()[0].query.get('limit')).toBe(limit);
      expect(searches()[0].headers.authorization).toBe(authorization);
      await realTurns(50);
      expect(searches()).toHaveLength(1);
      page.unmount();
    },
  );

  it('goes on when the page is left before the restore ends', async () => {
    sessionStorage.setItem('rerun_query', 'tidal');
    mount(SearchPage).unmount();
    await advance(100);
    endSessionRestore();
    expect(await searchSent()).toBe(true);
    expect(searches()[0].query.get('q')).toBe('tidal');
  });

  it('searches at once when the restore ended before the page opened', async () => {
    sessionStorage.setItem('rerun_query', 'wind');
    endSessionRestore();
    const wrapper = mount(SearchPage);
    expect(await searchSent()).toBe(true);
    expect(useSearch().topicText.value).toBe('');
    wrapper.unmount();
  });

  it('leaves sessionStorage alone without a re-run query', async () => {
    sessionStorage.setItem('rerun_query', '');
    sessionStorage.setItem('rerun_summary', 'kept');
    const wrapper = mount(SearchPage);
    await advance(1100);
    expect(searches()).toHaveLength(0);
    expect(sessionStorage.getItem('rerun_summary')).toBe('kept');
    expect(sessionStorage.getItem('rerun_query')).toBe('');
    wrapper.unmount();
  });
});

describe('the form on the loopback servers', () => {
  let model: Awaited<ReturnType<typeof startModelServer>>;
  let clock: { restore: () => void };
  const search = useSearch();
  const searches = () => account.requestsTo('app.bsky.feed.searchPosts');
  const button = (page: ReturnType<typeof mount>, text: string) => page.findAll('button').find((b) => b.text() === text);
  const searchEnded = () => until(() => !search.isSearching.value && !search.isScoring.value, 'the search road never ended', 30_000);

  beforeAll(async () => {
    // Each post gets its own relevance, so every band of the badge shows.
    const scores: Record<string, string> = { 'Post 0 ': '85', 'Post 1 ': '45', 'Post 2 ': '12' };
    model = await startModelServer({
      port: 0,
      answer: ({ prompt }) => Object.entries(scores).find(([text]) => prompt.includes(text))?.[1] ?? '50',
    });
  });
  afterAll(() => model.close());
  beforeEach(async () => {
    clock = useDrivenClock();
    freshStorage();
    account.clearRequests();
    await connectModelServer(model.port);
    search.query.value = 'solar';
  });
  afterEach(() => {
    clock.restore();
    useSettings().selectedModel.value = '';
    search.query.value = '';
    search.topicText.value = '';
    search.posts.value = [];
    search.clearSearchError();
  });

  it('asks for 25 posts until another count is chosen', async () => {
    const page = mount(SearchPage);
    const pressed = () => page.findAll('[data-testid="result-counts"] [aria-pressed="true"]').map((b) => b.text());
    expect(pressed()).toEqual(['25']);
    await page.get('form').trigger('submit');
    await searchEnded();
    await button(page, '10')!.trigger('click');
    expect(pressed()).toEqual(['10']);
    await page.get('form').trigger('submit');
    await searchEnded();
    expect(searches().map((r) => r.query.get('limit'))).toEqual(['25', '10']);
    page.unmount();
  });

  it.each([
    // the wizard buttons pressed in turn, none of which may submit the search
    [['Paste Text', 'Back']],
    [['Load from URL', 'Back']],
    [['Paste Text', 'Back', 'Load from URL', 'Back', 'Paste Text']],
  ])('the wizard buttons %j send no search', async (presses) => {
    const page = mount(SearchPage, { attachTo: document.body });
    for (const text of presses) {
      (button(page, text)!.element as HTMLButtonElement).click();
      await flushPromises();
    }
    for (let i = 0; i < 20; i++) await flushPromises();
    expect(searches()).toHaveLength(0);
    expect(search.isSearching.value).toBe(false);
    page.unmount();
  });

  it("clears an earlier visit's message on entry", async () => {
    search.searchError.value = 'Search failed: an old one';
    const page = mount(SearchPage);
    await flushPromises();
    expect(search.searchError.value).toBeNull();
    expect(page.find('[data-testid="search-error"]').exists()).toBe(false);
    page.unmount();
  });

  it("puts each post's score on its card as the scoring run gives it", async () => {
    useSettings().selectedModel.value = 'llama3.2:latest';
    search.topicText.value = 'home storage';
    const page = mount(SearchPage);
    expect(page.get('[data-testid="search-submit"]').text()).toBe('Search & Score');
    await page.get('form').trigger('submit');
    await until(() => search.postScores.value.size === 3 && !search.isScoring.value, 'the scoring run never scored every post', 30_000);
    const cards = page
      .findAll('[data-testid="results"] .post-card')
      .map((card) => [
        card.get('[data-testid="post-text"]').text(),
        card.find('[data-testid="score-row"] span').exists() ? card.get('[data-testid="score-row"] span').text() : null,
        card.find('[data-testid="score-row"] span').exists() ? card.get('[data-testid="score-row"] span').classes() : null,
      ]);
    expect(cards).toEqual([
      ['Post 0 about testing', '85% Relevant', ['badge', 'badge-success']],
      ['Post 1 about testing', '45% Relevant', ['badge', 'badge-danger']],
      ['Post 2 about testing', 'SPAM', ['badge', 'badge-danger']],
    ]);
    page.unmount();
  });
});
