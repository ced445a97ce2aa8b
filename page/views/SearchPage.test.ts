import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mount } from '@vue/test-utils';
import { appendKeyword, chunk, distinctHandles } from './searchHelpers';
import SearchPage from './SearchPage.vue';
import { freshStorage } from '../stores/storeTestKit';
import { useAuth } from '../stores/useAuth';
import { useSearch } from '../stores/useSearch';

// The account server's address is read once when the client is built, so the fake starts first.
const account = await vi.hoisted(async () => {
  const fake = await import('../../tests/fakes/accountServer.mjs');
  return fake.start({ port: 0, requireAuth: false, posts: fake.makePosts(3, 2) });
});
vi.mock('../config', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../config')>()),
  ACCOUNT_SERVER_URL: account.url,
}));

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
  it('takes distinct non-empty handles in order of first appearance', () => {
    const posts = [
      { author: { handle: 'b.test' } },
      { author: { handle: 'a.test' } },
      { author: { handle: 'b.test' } },
      { author: { handle: '' } },
      { author: {} },
      { author: { handle: 'c.test' } },
    ];
    expect(distinctHandles(posts)).toEqual(['b.test', 'a.test', 'c.test']);
  });

  it.each([
    [0, []],
    [25, [25]],
    [26, [25, 1]],
    [51, [25, 25, 1]],
  ])('%d handles go out in lookups of %j', (count, sizes) => {
    const handles = Array.from({ length: count }, (_, i) => `u${i}.test`);
    const chunks = chunk(handles, 25);
    expect(chunks.map((c) => c.length)).toEqual(sizes);
    expect(chunks.flat()).toEqual(handles);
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

describe('the re-run hand-off on entry', () => {
  // Runs the page against the loopback account server; only the 50 ms polls use fake time.
  const realImmediate = globalThis.setImmediate;
  const realTurns = async (n = 20) => {
    for (let i = 0; i < n; i++) await new Promise<void>((resolve) => realImmediate(resolve));
  };
  const searches = () => account.requestsTo('app.bsky.feed.searchPosts');

  afterAll(() => account.close());
  beforeEach(() => {
    freshStorage();
    account.clearRequests();
    sessionStorage.clear();
    useAuth().session.value = null;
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

  it('waits at most 20 x 50 ms for the restored sign-in, then searches 25 anyway', async () => {
    sessionStorage.setItem('rerun_query', 'solar');
    sessionStorage.setItem('rerun_summary', 'home storage');
    const wrapper = mount(SearchPage);
    await advance(950);
    expect(searches()).toHaveLength(0);
    expect(useSearch().query.value).toBe('solar');
    expect(useSearch().topicText.value).toBe('home storage');
    expect(sessionStorage.getItem('rerun_query')).toBeNull();
    expect(sessionStorage.getItem('rerun_summary')).toBeNull();

    await advance(100);
    expect(await searchSent()).toBe(true);
    expect(searches()[0].query.get('q')).toBe('solar');
    expect(searches()[0].query.get('limit')).toBe('25');
    wrapper.unmount();
  });

  it('searches at the next look once the sign-in is restored', async () => {
    sessionStorage.setItem('rerun_query', 'wind');
    const wrapper = mount(SearchPage);
    await advance(120);
    expect(searches()).toHaveLength(0);
    useAuth().session.value = { accessJwt: 'a', refreshJwt: 'r', handle: 'me.test', did: 'did:plc:me' };
    await advance(60);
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
