import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshStorage } from './storeTestKit';
import { connectModelServer, drive, settlesAt, useDrivenClock } from './scoringTestKit';
import { start as startModelServer } from '../../tests/fakes/modelServer.mjs';
import { makePosts, start as startAccountServer } from '../../tests/fakes/accountServer.mjs';
import type { Post } from '../types';

// The account server's address is fixed at build time; here it is the loopback fake.
const target = vi.hoisted(() => ({ url: 'http://127.0.0.1:9' }));
vi.mock('../config', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../config')>()),
  get ACCOUNT_SERVER_URL() {
    return target.url;
  },
}));

type Store = typeof import('./useSearch');

const TIMED_OUT = 'Scoring failed: Generation timeout - Ollama is responding slowly. Check if model is loaded or try a lighter model.';

async function load(): Promise<Store> {
  vi.resetModules();
  return import('./useSearch');
}

function post(uri: string, over: Partial<Post> = {}): Post {
  return {
    uri,
    author: { did: `did:${uri}`, handle: `${uri}.test` },
    record: { text: uri },
    indexedAt: '2026-12-15T10:00:00.000Z',
    ...over,
  };
}

// Restored after each test, so that a failed one leaves no fake clock to the next.
let clock: { restore: () => void } | undefined;

beforeEach(() => {
  freshStorage();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  clock?.restore();
  clock = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('buildRunRecord', () => {
  it.each([
    ['no posts', [], { totalPosts: 0, authorDids: [], totalLikes: 0, totalReposts: 0, totalReplies: 0 }, undefined, undefined],
    [
      'posts out of order, shared authors, missing counts',
      [
        post('b', { indexedAt: '2026-12-15T12:30:00+02:00', likeCount: 2, repostCount: 1, replyCount: 4 }),
        post('a', { author: { did: 'did:x', handle: 'x' }, indexedAt: '2026-12-14T08:00:00Z', likeCount: 3 }),
        post('c', { author: { did: 'did:b', handle: 'b' }, indexedAt: '2026-12-16T00:00:00.250Z' }),
      ],
      { totalPosts: 3, authorDids: ['did:b', 'did:x'], totalLikes: 5, totalReposts: 1, totalReplies: 4 },
      '2026-12-14T08:00:00.000Z',
      '2026-12-16T00:00:00.250Z',
    ],
    ['equal dates', [post('a'), post('b')], { totalPosts: 2 }, '2026-12-15T10:00:00.000Z', '2026-12-15T10:00:00.000Z'],
    [
      'an unreadable date is left out',
      [post('a', { indexedAt: 'garbage' }), post('b')],
      { totalPosts: 2 },
      '2026-12-15T10:00:00.000Z',
      '2026-12-15T10:00:00.000Z',
    ],
    [
      'dates and counts of other types are left out',
      [
        post('a', { indexedAt: null as unknown as string, likeCount: '12' as unknown as number }),
        post('b', { indexedAt: 5 as unknown as string, repostCount: null as unknown as number }),
        post('c', { indexedAt: {} as unknown as string, replyCount: 3 }),
        post('d'),
      ],
      { totalPosts: 4, totalLikes: 0, totalReposts: 0, totalReplies: 3 },
      '2026-12-15T10:00:00.000Z',
      '2026-12-15T10:00:00.000Z',
    ],
    ['only unreadable dates', [post('a', { indexedAt: null as unknown as string })], { totalPosts: 1 }, undefined, undefined],
  ])('%s', async (_name, posts, expected, first, last) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.parse('2026-12-15T11:22:33.444Z'));
    const s = await load();
    const store = s.useSearch();
    store.posts.value = posts;
    const run = s.buildRunRecord();
    expect(run).toMatchObject({
      runId: 'run_' + Date.parse('2026-12-15T11:22:33.444Z'),
      date: '2026-12-15T11:22:33.444Z',
      limit: 25,
      relevantCount: 0,
      spamCount: 0,
      totalRelevanceScore: 0,
      postsScoredForRelevance: 0,
      ...expected,
    });
    expect(run.firstPostDate).toBe(first);
    expect(run.lastPostDate).toBe(last);
    expect('firstPostDate' in run).toBe(first !== undefined);
  });
});

describe('the figures of a run record', () => {
  const score = (relevance: number) => ({ isSpam: relevance < 30, relevance });
  it.each([
    ['nothing scored', ['a', 'b'], {}, [0, 0, 0, 0]],
    // 60 is neither relevant nor spam, 61 relevant, 29 and 0 spam.
    ['scores of every kind', ['a', 'b', 'c', 'd', 'e'], { a: 60, b: 61, c: 29, d: 0 }, [1, 2, 150, 4]],
    ['a score of a post no longer listed', ['a'], { a: 90, gone: 80 }, [1, 0, 90, 1]],
    ['no posts, as after a failed search', [], { a: 90, b: 10 }, [0, 0, 0, 0]],
    ['a post listed twice', ['a', 'a'], { a: 70 }, [1, 0, 70, 1]],
  ])('%s', async (_name, uris, scores, [relevantCount, spamCount, totalRelevanceScore, postsScoredForRelevance]) => {
    const s = await load();
    const store = s.useSearch();
    store.posts.value = uris.map((u) => post(u));
    for (const [u, r] of Object.entries(scores)) store.postScores.value.set(u, score(r));
    // The store's own counters take no part.
    store.relevantCount.value = 7;
    store.spamCount.value = 7;
    store.totalRelevanceScore.value = 700;
    expect(s.buildRunRecord()).toMatchObject({ relevantCount, spamCount, totalRelevanceScore, postsScoredForRelevance });
    expect(s.currentList().figures()).toEqual({ relevantCount, spamCount, totalRelevanceScore, postsScoredForRelevance });
  });
});

describe('against the account server and the model server', () => {
  let account: Awaited<ReturnType<typeof startAccountServer>>;
  let model: Awaited<ReturnType<typeof startModelServer>>;
  const all = makePosts(13, 4);

  beforeEach(async () => {
    account = await startAccountServer({ port: 0, requireAuth: false });
    account.setPosts(all);
    // "first" finds posts 0-6, "second" posts 2, 7 and 8, "every" all of them, "none" nothing.
    const found: Record<string, number[]> = {
      first: [0, 1, 2, 3, 4, 5, 6],
      second: [2, 7, 8],
      every: all.map((_, i) => i),
      none: [],
    };
    account.setFilter((p: Post, q: string) => (found[q.trim()] ?? []).includes(all.indexOf(p)));
    target.url = account.url;
    // The fake, like Ollama, generates only with the models it lists.
    model = await startModelServer({ port: 0, models: [{ name: 'm' }, { name: 'llama3.2:latest' }] });
  });
  afterEach(async () => {
    await account.close();
    await model.close();
  });

  interface Seen {
    index: number;
    topic: string;
    at: number;
  }
  // Answers by post index; `seen` keeps every scoring request the model server got.
  function scoreBy(answer: (index: number, topic: string, nth: number) => string | object): Seen[] {
    const seen: Seen[] = [];
    model.setAnswer((r: { prompt: string }) => {
      const index = Number(/Post: "Post (\d+) /.exec(r.prompt)?.[1] ?? -1);
      const topic = /^Topic: (.*)$/m.exec(r.prompt)?.[1] ?? '';
      seen.push({ index, topic, at: Date.now() });
      return answer(index, topic, seen.filter((x) => x.index === index).length);
    });
    return seen;
  }

  async function ready(): Promise<Store> {
    const s = await load();
    await connectModelServer(model.port);
    return s;
  }

  const uri = (i: number) => all[i].uri;

  it('searches: a blank query sends nothing, an answer replaces posts and scores, a failure empties posts only', async () => {
    const s = await ready();
    const store = s.useSearch();
    expect(await s.runSearch('first', 50)).toBe(true);
    expect(store.posts.value.map((p) => p.uri)).toEqual([0, 1, 2, 3, 4, 5, 6].map(uri));
    expect(account.requestsTo('searchPosts')[0].query.get('limit')).toBe('50');

    store.postScores.value.set(uri(0), { isSpam: false, relevance: 80 });
    store.relevantCount.value = 1;
    store.totalRelevanceScore.value = 80;
    expect(await s.runSearch('   ')).toBe(false);
    expect(store.searchError.value).toBe('Please enter a search query');
    expect(account.requestsTo('searchPosts')).toHaveLength(1);
    expect([store.query.value, store.posts.value.length, store.postScores.value.size]).toEqual(['first', 7, 1]);

    account.fail('searchPosts', { status: 500, body: { error: 'InternalServerError', message: 'boom' }, times: 1 });
    expect(await s.runSearch('second')).toBe(false);
    expect([store.searchError.value, store.query.value, store.posts.value, store.isSearching.value]).toEqual([
      'Search failed: boom',
      'second',
      [],
      false,
    ]);
    // The scores and counters of the earlier search stay, but a run of the failed one has none of them.
    expect([store.postScores.value.size, store.relevantCount.value, store.totalRelevanceScore.value]).toEqual([1, 1, 80]);
    const run = s.buildRunRecord();
    expect(run).toMatchObject({
      totalPosts: 0,
      authorDids: [],
      relevantCount: 0,
      spamCount: 0,
      totalRelevanceScore: 0,
      postsScoredForRelevance: 0,
    });
    expect('firstPostDate' in run).toBe(false);

    // Answered with nothing found is still an answer.
    expect(await s.runSearch('none')).toBe(true);
    expect([
      store.searchError.value,
      store.posts.value,
      store.postScores.value.size,
      store.relevantCount.value,
      store.totalRelevanceScore.value,
    ]).toEqual([null, [], 0, 0, 0]);
    await s.scoreAllPosts('topic', 'm');
    expect(store.searchError.value).toBe('No posts to score');
  });

  it.each([
    ['settles', (go: () => void) => go()],
    ['fails', (_go: () => void, fail: () => void) => fail()],
  ])('a search held until its wait ends is busy from the start and goes when the wait %s', async (_how, end) => {
    const s = await ready();
    const store = s.useSearch();
    store.searchError.value = 'Search failed: an older one';
    let go!: () => void;
    let fail!: () => void;
    const wait = new Promise<void>((resolve, reject) => ((go = resolve), (fail = () => reject(new Error('gone')))));
    const searched = s.runSearch('first', 10, wait);
    // Turns of the event loop, enough for a search sent at once to reach the server.
    for (let i = 0; i < 200 && account.requestsTo('searchPosts').length === 0; i++) await new Promise((resolve) => setImmediate(resolve));
    expect([store.isSearching.value, store.searchError.value, account.requestsTo('searchPosts').length]).toEqual([true, null, 0]);
    end(go, fail);
    expect(await searched).toBe(true);
    expect([store.isSearching.value, store.posts.value.length, account.requestsTo('searchPosts').length]).toEqual([false, 7, 1]);
  });

  it('refuses a blank query at once, without waiting for the wait it is given', async () => {
    const s = await ready();
    const store = s.useSearch();
    const turns = async () => {
      for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
      return 'still waiting';
    };
    expect(await Promise.race([s.runSearch('   ', 25, new Promise(() => {})), turns()])).toBe(false);
    expect([store.searchError.value, store.isSearching.value]).toEqual(['Please enter a search query', false]);
  });

  it('scores in slices of five with retries, counts the scores, and forgets the skipped posts at the end', async () => {
    const answers: Record<number, string> = { 0: '60', 1: '61', 2: '29', 3: '0', 4: '100', 5: 'none', 6: '45' };
    let fixed = false;
    const seen = scoreBy((i) => (i === 5 && fixed ? '75' : answers[i]));
    const s = await ready();
    const store = s.useSearch();
    await s.runSearch('first');
    clock = useDrivenClock();
    const flags: boolean[] = [];
    await drive(s.scoreAllPosts('rust compilers', 'llama3.2:latest'), () => flags.push(store.isScoring.value));

    expect(seen.map((x) => x.index)).toEqual([0, 1, 2, 3, 4, 5, 5, 5, 6]);
    const gap = (i: number) => seen[i].at - seen[i - 1].at;
    expect(gap(1)).toBeLessThan(300); // no pause inside a slice
    expect(gap(5)).toBeGreaterThanOrEqual(500);
    expect(gap(5)).toBeLessThan(800);
    expect(gap(6)).toBeGreaterThanOrEqual(1000);
    expect(gap(6)).toBeLessThan(1300);
    expect(gap(7)).toBeGreaterThanOrEqual(2000);
    expect(gap(7)).toBeLessThan(2300);
    expect(gap(8)).toBeLessThan(300); // no wait after the third failure
    expect(console.warn).toHaveBeenCalledWith(`Failed to score post ${uri(5)} after 3 attempts`);
    expect(model.generateRequests().every((r) => r.json.options.num_ctx === 2048 && r.json.model === 'llama3.2:latest')).toBe(true);
    expect(new Set(seen.map((x) => x.topic))).toEqual(new Set(['rust compilers']));

    expect(flags.every(Boolean)).toBe(true);
    expect([store.isScoring.value, store.searchError.value]).toEqual([
      false,
      '1 of 7 posts could not be scored: Scoring failed: Invalid score returned',
    ]);
    expect([store.relevantCount.value, store.spamCount.value, store.totalRelevanceScore.value]).toEqual([2, 2, 295]);
    expect(store.postScores.value.get(uri(0))).toEqual({ isSpam: false, relevance: 60 });
    expect(store.postScores.value.get(uri(3))).toEqual({ isSpam: true, relevance: 0 });
    expect(store.postScores.value.has(uri(5))).toBe(false);

    // A later run tries the skipped post again, and counts only what it set out to score.
    await drive(s.scoreAllPosts('rust compilers', 'llama3.2:latest'));
    expect(store.searchError.value).toBe('1 of 1 posts could not be scored: Scoring failed: Invalid score returned');
    fixed = true;
    await drive(s.scoreAllPosts('rust compilers', 'llama3.2:latest'));
    expect(store.postScores.value.get(uri(5))).toEqual({ isSpam: false, relevance: 75 });
    expect(store.searchError.value).toBeNull();
    await drive(s.scoreAllPosts('rust compilers', 'llama3.2:latest'));
    expect(store.searchError.value).toBe('All posts already scored');
    expect(store.isScoring.value).toBe(false);
  });

  it('takes every slice after the first at five too, the remainder last, with no pause after it', async () => {
    const seen = scoreBy(() => '70');
    const s = await ready();
    await s.runSearch('every');
    clock = useDrivenClock();
    await drive(s.scoreAllPosts('topic', 'm'));
    const ended = Date.now();
    // Post indices in the order asked, cut where a pause of 500 ms or more came between two requests.
    const slices: number[][] = [];
    seen.forEach((x, i) => {
      if (i === 0 || x.at - seen[i - 1].at >= 500) slices.push([]);
      slices[slices.length - 1].push(x.index);
    });
    const indices = all.map((_, i) => i);
    expect(slices).toEqual([indices.slice(0, 5), indices.slice(5, 10), indices.slice(10)]);
    expect(ended - seen[seen.length - 1].at).toBeLessThan(300);
    expect(s.useSearch().postScores.value.size).toBe(13);
  });

  it('gives up an attempt still unanswered after 60 s and tries again, and takes an answer that comes at 59.5 s', async () => {
    // Post 2's first attempt never answers; post 7's answer takes 59.5 s.
    const answers: Record<number, string> = { 2: '70', 7: '80', 8: '20' };
    const seen = scoreBy((i, _topic, nth) => ({
      text: answers[i],
      stallHead: i === 2 && nth === 1,
      headDelayMs: i === 7 ? 59_500 : 0,
    }));
    const s = await ready();
    const store = s.useSearch();
    await s.runSearch('second');
    clock = useDrivenClock();
    const errors = new Set<string | null>();
    await drive(s.scoreAllPosts('topic', 'm'), () => errors.add(store.searchError.value));
    expect(seen.map((x) => x.index)).toEqual([2, 2, 7, 8]);
    // The deadline, then the wait of 1 s before the second attempt; the server sees a request a step after it is sent.
    const retry = seen[1].at - seen[0].at;
    expect(retry).toBeGreaterThan(60_950);
    expect(retry).toBeLessThan(61_300);
    expect(errors).toContain(TIMED_OUT);
    expect([...store.postScores.value]).toEqual([
      [uri(2), { isSpam: false, relevance: 70 }],
      [uri(7), { isSpam: false, relevance: 80 }],
      [uri(8), { isSpam: true, relevance: 20 }],
    ]);
    expect(store.searchError.value).toBeNull();
  });

  it('gives a single post scoring asked without a time-out 300 s', async () => {
    scoreBy(() => ({ text: '70', stallHead: true }));
    const s = await ready();
    clock = useDrivenClock(100);
    expect(await settlesAt(s.scorePost(uri(0), 'text', 'topic', 'm'), 300_000)).toBeNull();
    expect(s.useSearch().searchError.value).toBe(TIMED_OUT);
  });

  it.each([
    // Post 2 is in flight, and is in the new list too.
    ['while a request is in flight', 2, '90', () => true, 'second', [0, 1, 2, 2, 7, 8], [2, 7, 8], null],
    // Post 3, only in the old list, waits to be tried again.
    [
      'while a post waits for its next attempt',
      3,
      'not a score',
      (error: string | null) => !!error?.startsWith('Scoring failed: '),
      'second',
      [0, 1, 2, 3, 2, 7, 8],
      [2, 7, 8],
      null,
    ],
    // The first slice is done and the run waits before the next one; old posts 5 and 6 must not follow.
    [
      'during the pause between slices',
      4,
      '20',
      (_error: string | null, scored: number) => scored === 5,
      'second',
      [0, 1, 2, 3, 4, 2, 7, 8],
      [2, 7, 8],
      null,
    ],
    // A failed search empties the list: post 1's answer and the rest of the slice go nowhere,
    // and the end of the run leaves the search's message standing.
    ['by a failed search while a request is in flight', 1, '90', () => true, 'fails', [0, 1], [0], 'Search failed: boom'],
  ])(
    'takes the pending posts from a list replaced %s; the old slice scores nowhere',
    async (_name, first, firstAnswer, searchWhen, query, asked, scored, message) => {
      const seen = scoreBy((i, _t, nth) => ({ text: i === first && nth === 1 ? firstAnswer : '20', headDelayMs: 100 }));
      const s = await ready();
      const store = s.useSearch();
      await s.runSearch('first');
      clock = useDrivenClock();
      let searched = false;
      await drive(s.scoreAllPosts('topic', 'm'), () => {
        if (!searched && seen.at(-1)?.index === first && searchWhen(store.searchError.value, store.postScores.value.size)) {
          searched = true;
          if (query === 'fails')
            account.fail('searchPosts', { status: 500, body: { error: 'InternalServerError', message: 'boom' }, times: 1 });
          void s.runSearch(query);
        }
      });
      expect(seen.map((x) => x.index)).toEqual(asked);
      expect(store.posts.value.map((p) => p.uri)).toEqual(query === 'fails' ? [] : [2, 7, 8].map(uri));
      expect([...store.postScores.value.keys()].sort()).toEqual(scored.map(uri).sort());
      expect([...store.postScores.value.values()].map((x) => x.relevance)).toEqual(scored.map(() => 20));
      expect([store.spamCount.value, store.totalRelevanceScore.value, store.relevantCount.value]).toEqual([
        scored.length,
        20 * scored.length,
        0,
      ]);
      expect([store.isScoring.value, store.searchError.value]).toEqual([false, message]);
      expect(console.warn).not.toHaveBeenCalled();
    },
  );

  it.each([
    ['while its request is in flight', () => true, ['0:old', '1:old']],
    // The old run went on with the new list and its old topic before the new run came.
    ['after it scored a post of the new list', (scored: number) => scored === 1, ['0:old', '1:old', '2:old']],
  ])(
    'a new search run replaces the old one %s: no old-topic score stays, the flag holds until both end',
    async (_name, startWhen, expected) => {
      const seen = scoreBy((_i, topic) => ({ text: topic === 'old' ? '99' : '40', headDelayMs: 100 }));
      const s = await ready();
      const store = s.useSearch();
      await s.runSearch('first');
      clock = useDrivenClock();
      let searched = false;
      let second: Promise<void> | undefined;
      const flags: boolean[] = [];
      const first = s.scoreAllPosts('old', 'm');
      let done = false;
      const both = (async () => {
        await first;
        while (!second) await new Promise<void>((r) => setTimeout(r, 5));
        await second;
        done = true;
      })();
      await drive(both, () => {
        if (!done) flags.push(store.isScoring.value);
        if (!searched && seen.length === 2) {
          searched = true;
          void s.runSearch('second');
        }
        const answered = store.posts.value.length === 3;
        if (!second && answered && startWhen(store.postScores.value.size)) second = s.scoreAllPosts('new', 'm');
      });
      const asked = seen.map((x) => `${x.index}:${x.topic}`);
      expect(asked.slice(0, expected.length)).toEqual(expected);
      expect(asked.filter((x) => x.endsWith(':new'))).toEqual(['2:new', '7:new', '8:new']);
      expect([...store.postScores.value.keys()].sort()).toEqual([2, 7, 8].map(uri).sort());
      expect([...store.postScores.value.values()]).toEqual([40, 40, 40].map((relevance) => ({ isSpam: false, relevance })));
      expect([store.totalRelevanceScore.value, store.relevantCount.value, store.spamCount.value]).toEqual([120, 0, 0]);
      expect(flags.every(Boolean)).toBe(true);
      expect([store.isScoring.value, store.searchError.value]).toEqual([false, null]);
    },
  );

  it('a model server that dies mid-run: every remaining post takes three attempts and the run ends', async () => {
    const seen = scoreBy(() => '70');
    const s = await ready();
    const store = s.useSearch();
    await s.runSearch('first');
    model.goDownAfter(2);
    clock = useDrivenClock();
    await drive(s.scoreAllPosts('topic', 'm'));
    expect(seen.map((x) => x.index)).toEqual([0, 1]);
    expect(store.postScores.value.size).toBe(2);
    for (const i of [2, 3, 4, 5, 6]) expect(console.warn).toHaveBeenCalledWith(`Failed to score post ${uri(i)} after 3 attempts`);
    expect(store.isScoring.value).toBe(false);
    expect(store.searchError.value).toMatch(/^5 of 7 posts could not be scored: Scoring failed: Generation failed: \S/);
  });

  describe('the banner at the end of a run', () => {
    const KEYWORDS_FAILED = 'Keyword extraction failed: Generation failed: Ollama error: Internal Server Error';
    // Scoring requests answer 20 after 100 ms; keyword requests fail.
    const scoreOrFailKeywords = (i: number) =>
      i === -1 ? { status: 500, statusText: 'Internal Server Error' } : { text: '20', headDelayMs: 100 };

    it.each([
      ['a keyword failure', false, null],
      ['a page-load failure', false, null],
      ['a keyword failure', true, KEYWORDS_FAILED],
      ['a page-load failure', true, 'Failed to load from URL: Request timeout - URL took too long to load'],
    ])('%s set during the run, list replaced first: %s, leaves %j', async (what, replaced, left) => {
      scoreBy(scoreOrFailKeywords);
      const s = await ready();
      const store = s.useSearch();
      await s.runSearch('first');
      clock = useDrivenClock();
      let searched = false;
      let said = false;
      const shown = new Set<string | null>();
      await drive(s.scoreAllPosts('topic', 'm'), () => {
        if (replaced && !searched && store.postScores.value.size === 2) {
          searched = true;
          void s.runSearch('second');
        }
        const listReady = replaced ? store.posts.value.length === 3 : store.postScores.value.size === 2;
        if (!said && listReady) {
          said = true;
          // What the Search page does beside a run.
          if (what === 'a keyword failure') void s.suggestKeywords('some text', 'm');
          else store.searchError.value = 'Failed to load from URL: Request timeout - URL took too long to load';
        }
        shown.add(store.searchError.value);
      });
      expect(said).toBe(true);
      expect(shown).toContain(
        what === 'a keyword failure' ? KEYWORDS_FAILED : 'Failed to load from URL: Request timeout - URL took too long to load',
      );
      expect(store.postScores.value.size).toBe(replaced ? 3 : 7);
      expect([store.isScoring.value, store.searchError.value]).toEqual([false, left]);
    });

    it("a replaced run's end leaves the newer run's message, and an old list's failure never shows", async () => {
      // The old run's second post fails slowly, after the new search; the new run's posts never score.
      scoreBy((i, topic) =>
        topic === 'old' ? { text: i === 1 ? 'no score' : '20', headDelayMs: i === 1 ? 300 : 0 } : { text: 'no score' },
      );
      const s = await ready();
      const store = s.useSearch();
      await s.runSearch('first');
      clock = useDrivenClock();
      let searched = false;
      let second: Promise<void> | undefined;
      let atFirstEnd: string | null | undefined;
      const afterSearch = new Set<string | null>();
      const first = s.scoreAllPosts('old', 'm').then(() => void (atFirstEnd = store.searchError.value));
      await drive(first, () => {
        if (!searched && store.postScores.value.size === 1) {
          searched = true;
          void s.runSearch('second');
        }
        if (searched && store.posts.value.length === 3) {
          if (!second) second = s.scoreAllPosts('new', 'm');
          afterSearch.add(store.searchError.value);
        }
      });
      expect([...afterSearch].some((m) => m?.startsWith('Scoring failed: '))).toBe(true);
      // The old run's failure came after the new search: what shows is only ever the new run's.
      expect(model.generateRequests().filter((r) => r.json.prompt.includes('Topic: old'))).toHaveLength(2);
      expect(atFirstEnd).toBe('Scoring failed: Invalid score returned');
      await drive(second!);
      expect(store.searchError.value).toBe('3 of 3 posts could not be scored: Scoring failed: Invalid score returned');
    });

    it('a failure of an old list’s attempt does not show once a search has replaced the list', async () => {
      const seen = scoreBy((i) => (i === 1 ? { status: 500, statusText: 'Internal Server Error', headDelayMs: 300 } : '20'));
      const s = await ready();
      const store = s.useSearch();
      await s.runSearch('first');
      clock = useDrivenClock();
      let searched = false;
      const afterSearch = new Set<string | null>();
      await drive(s.scoreAllPosts('topic', 'm'), () => {
        if (!searched && store.postScores.value.size === 1) {
          searched = true;
          void s.runSearch('second');
        }
        if (searched && store.posts.value.length === 3) afterSearch.add(store.searchError.value);
      });
      expect(seen.map((x) => x.index)).toEqual([0, 1, 2, 7, 8]);
      expect(afterSearch).toEqual(new Set([null]));
      expect([...store.postScores.value.keys()].sort()).toEqual([2, 7, 8].map(uri).sort());
    });
  });

  it('refuses scoring, suggestions and drafts without a connected model server', async () => {
    const s = await load();
    const store = s.useSearch();
    await s.runSearch('first');
    await s.scoreAllPosts('topic', 'm');
    expect([store.searchError.value, store.isScoring.value]).toEqual(['Ollama is not available. Cannot score posts.', false]);
    expect(await s.suggestKeywords('text', 'm')).toEqual([]);
    expect(store.searchError.value).toBe('Ollama is not available. Please configure AI settings.');
    await expect(s.draftReply('post', 'voice', 'm')).rejects.toThrow('Ollama is not available');
    expect(store.searchError.value).toBe('Ollama is not available. Please configure AI settings.');
    expect(model.generateRequests()).toHaveLength(0);
  });

  it('suggests keywords and drafts replies; failures keep the earlier suggestions and reach the draft caller', async () => {
    const s = await ready();
    const store = s.useSearch();
    model.setAnswer(() => ' rust, async ,, tokio, ');
    expect(await s.suggestKeywords('some text', 'm')).toEqual(['rust', 'async', 'tokio']);
    expect(store.suggestedKeywords.value).toEqual(['rust', 'async', 'tokio']);

    model.setAnswer(() => ({ status: 500, statusText: 'Internal Server Error' }));
    expect(await s.suggestKeywords('other', 'm')).toEqual([]);
    expect(store.searchError.value).toBe('Keyword extraction failed: Generation failed: Ollama error: Internal Server Error');
    expect(store.suggestedKeywords.value).toEqual(['rust', 'async', 'tokio']);

    model.setAnswer(() => '\n  Great point!  \n');
    expect(await s.draftReply('post', 'warm', 'm')).toBe('Great point!');
    model.setAnswer(() => ({ status: 404, statusText: 'Not Found' }));
    await expect(s.draftReply('post', 'warm', 'm')).rejects.toThrow('Reply generation failed: Generation failed: Ollama error: Not Found');
    expect(store.searchError.value).toBe('Reply generation failed: Generation failed: Ollama error: Not Found');
  });
});
