// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_ACCOUNT, makePosts, start, type AccountServer } from '../../tests/fakes/accountServer.mjs';
import { ApiService } from './ApiService';
import { BlueskyService, type SessionStore } from './BlueskyService';
import { debugService } from '../DebugService';
import { settlesAt, useDrivenClock } from '../clockTestKit';
import type { Session } from '../types';

/** The local store's session slot; each operation can be made to fail. */
class MemoryStore implements SessionStore {
  session: Session | null = null;
  failSave = false;
  failGet = false;
  failClear = false;
  saves = 0;
  async saveSession(s: Session) {
    if (this.failSave) throw new Error('Failed to save session');
    this.saves += 1;
    this.session = JSON.parse(JSON.stringify(s));
  }
  async getSession() {
    if (this.failGet) throw new Error('disk gone');
    return this.session;
  }
  async clearSession() {
    if (this.failClear) throw new Error('disk gone');
    this.session = null;
  }
}

let srv: AccountServer;
let api: ApiService;
let store: MemoryStore;
let bsky: BlueskyService;
const { handle, password } = DEFAULT_ACCOUNT;

beforeAll(async () => {
  srv = await start();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
});
afterAll(() => srv.close());
beforeEach(() => {
  srv.resetRules();
  srv.clearRequests();
  api = new ApiService(srv.url);
  store = new MemoryStore();
  bsky = new BlueskyService(api, store);
});

/** 200 answers that hold no usable session: [name, set-up] for the given method. */
function answersWithoutASession(method: string): Array<[string, () => void]> {
  const answer = (body: unknown) => () => srv.fail(method, { status: 200, body });
  const session = { accessJwt: 'a.b.c', refreshJwt: 'd.e.f', did: 'did:plc:someone', handle: 'someone.bsky.social' };
  const without = (field: keyof typeof session) => Object.fromEntries(Object.entries(session).filter(([key]) => key !== field));
  return [
    ['{}', answer({})],
    ['[]', answer([])],
    ['no refreshJwt', answer(without('refreshJwt'))],
    ['no accessJwt', answer(without('accessJwt'))],
    ['no handle', answer(without('handle'))],
    ['no did', answer(without('did'))],
    ['an empty handle', answer({ ...session, handle: '' })],
    ['a number for the refreshJwt', answer({ ...session, refreshJwt: 7 })],
  ];
}

describe('createSession', () => {
  it('stores the whole answer and sets the access token', async () => {
    const session = await bsky.createSession(handle, password);
    expect(session).toMatchObject({
      handle,
      did: expect.stringMatching(/^did:plc:/),
      email: DEFAULT_ACCOUNT.email,
      didDoc: expect.any(Object),
    });
    expect(store.session).toEqual(session);
    expect(api.getAuthToken()).toBe(session.accessJwt);
    expect(srv.tokenKind(session.accessJwt)).toBe('access');
    expect(srv.requestsTo('createSession')[0].json).toEqual({ identifier: handle, password });
  });

  it.each([
    {
      name: 'wrong password',
      setup: () => undefined,
      pw: 'wrong',
      error: 'Login failed: Authentication failed. Please login again.',
      token: null,
    },
    {
      name: 'server error page',
      setup: () => srv.fail('createSession', { status: 500, body: '<html>oops</html>', contentType: 'text/html' }),
      pw: password,
      error: 'Login failed: HTTP 500',
      token: 'old',
    },
    {
      name: 'success without body',
      setup: () => srv.fail('createSession', { status: 200, body: '' }),
      pw: password,
      error: 'Login failed: Empty response from server',
      token: 'old',
    },
    {
      name: 'session not storable',
      setup: () => (store.failSave = true),
      pw: password,
      error: 'Login failed: Failed to save session',
      token: 'old',
    },
    ...answersWithoutASession('createSession').map(([name, setup]) => ({
      name: `success answering ${name}`,
      setup,
      pw: password,
      error: 'Login failed: Empty response from server',
      token: 'old',
    })),
  ])('$name', async ({ setup, pw, error, token }) => {
    setup();
    api.setAuthToken('old');
    await expect(bsky.createSession(handle, pw)).rejects.toThrow(new Error(error));
    expect(api.getAuthToken()).toBe(token);
    expect(store.session).toBeNull();
  });
});

describe('refreshSession', () => {
  it('two overlapping calls share one exchange and its outcome; a later call starts anew', async () => {
    const exchanges = vi.spyOn(bsky as unknown as { _performRefresh: (s: unknown) => Promise<unknown> }, '_performRefresh');
    const first = srv.issueSession();
    const [a, b] = await Promise.all([bsky.refreshSession(first), bsky.refreshSession({ ...first, refreshJwt: 'ignored' })]);
    expect(a).toBe(b);
    expect(srv.requestsTo('refreshSession')).toHaveLength(1);
    expect(srv.requestsTo('refreshSession')[0].headers.authorization).toBe(`Bearer ${first.refreshJwt}`);
    expect(srv.requestsTo('refreshSession')[0].body).toBe('');
    expect(api.getAuthToken()).toBe(a.accessJwt);
    expect(store.session).toEqual(a);

    srv.fail('refreshSession', { status: 400, body: { error: 'ExpiredToken', message: 'Token has been revoked' } });
    const failed = await Promise.allSettled([bsky.refreshSession(a), bsky.refreshSession(a)]);
    expect(failed.map((r) => r.status === 'rejected' && (r.reason as Error).message)).toEqual([
      'Session refresh failed. Please login again.',
      'Session refresh failed. Please login again.',
    ]);
    expect(srv.requestsTo('refreshSession')).toHaveLength(2);
    await expect(bsky.refreshSession(a)).rejects.toThrow();
    expect(srv.requestsTo('refreshSession')).toHaveLength(3);
    expect(exchanges).toHaveBeenCalledTimes(3);
  });

  it.each([
    {
      name: 'refresh token refused',
      setup: () => srv.fail('refreshSession', { status: 400, body: { error: 'ExpiredToken', message: 'x' } }),
      token: 'unchanged',
    },
    { name: '401 answer', setup: () => srv.fail('refreshSession', { status: 401 }), token: 'none' },
    { name: 'storing fails', setup: () => (store.failSave = true), token: 'new access' },
  ])('token after a failed refresh: $name', async ({ setup, token }) => {
    const session = srv.issueSession();
    api.setAuthToken(session.accessJwt);
    setup();
    await expect(bsky.refreshSession(session)).rejects.toThrow(new Error('Session refresh failed. Please login again.'));
    const now = api.getAuthToken();
    if (token === 'unchanged') expect(now).toBe(session.accessJwt);
    else if (token === 'none') expect(now).toBeNull();
    else {
      expect(now).not.toBe(session.accessJwt);
      expect(srv.tokenKind(now ?? '')).toBe('access');
    }
  });

  it('lends the refresh token to the refresh alone: a request sent meanwhile carries the access token', async () => {
    srv.scriptPosts(2, 2);
    const session = srv.issueSession();
    api.setAuthToken(session.accessJwt);
    const refreshed = bsky.refreshSession(session);
    const [search, lookup] = await Promise.all([bsky.searchPosts('solar'), bsky.getProfiles(['author0.bsky.social'])]);
    const next = await refreshed;
    expect([search.posts.length, lookup.length]).toEqual([2, 1]);
    const bearers = (method: string) => srv.requestsTo(method).map((r) => r.headers.authorization);
    expect(bearers('refreshSession')).toEqual([`Bearer ${session.refreshJwt}`]);
    expect([...bearers('searchPosts'), ...bearers('getProfiles')]).toEqual([`Bearer ${session.accessJwt}`, `Bearer ${session.accessJwt}`]);
    expect(api.getAuthToken()).toBe(next.accessJwt);
  });
});

describe('restoreSession and logout', () => {
  it('without a stored session answers none and leaves the token', async () => {
    api.setAuthToken('keep');
    await expect(bsky.restoreSession()).resolves.toEqual({ session: null, refused: false });
    expect(api.getAuthToken()).toBe('keep');
    expect(srv.requests).toHaveLength(0);
  });

  it('refreshes a stored session once and stores the new one', async () => {
    const stored = srv.issueSession();
    store.session = stored;
    const { session: restored, refused } = await bsky.restoreSession();
    expect(refused).toBe(false);
    expect(restored?.accessJwt).not.toBe(stored.accessJwt);
    expect(api.getAuthToken()).toBe(restored?.accessJwt);
    expect(store.session).toEqual(restored);
    expect(srv.requestsTo('refreshSession')).toHaveLength(1);
  });

  // Refused: the sign-in is over, and the stored session goes. Anything else may pass, as when
  // starting offline: the stored session stays, and so does its access token.
  it.each([
    { name: 'revoked refresh token (400 ExpiredToken)', setup: () => srv.expireRefreshTokens(), refused: true },
    {
      name: '400 InvalidToken',
      setup: () => srv.fail('refreshSession', { status: 400, body: { error: 'InvalidToken', message: 'Invalid token' } }),
      refused: true,
    },
    { name: '401', setup: () => srv.fail('refreshSession', { status: 401, body: { error: 'AuthMissing' } }), refused: true },
    {
      name: '400 of another kind',
      setup: () => srv.fail('refreshSession', { status: 400, body: { error: 'InvalidRequest', message: 'x' } }),
      refused: false,
    },
    { name: '500', setup: () => srv.fail('refreshSession', { status: 500 }), refused: false },
    {
      name: '503 HTML page',
      setup: () => srv.fail('refreshSession', { status: 503, body: '<html/>', contentType: 'text/html' }),
      refused: false,
    },
    { name: '429', setup: () => srv.rateLimit('refreshSession'), refused: false },
    { name: 'a success without a body', setup: () => srv.fail('refreshSession', { status: 200, body: '' }), refused: false },
    ...answersWithoutASession('refreshSession').map(([name, setup]) => ({ name: `a success answering ${name}`, setup, refused: false })),
    { name: 'no answer (connection refused)', setup: () => srv.down(), refused: false },
  ])('a refresh failing with $name: refused $refused', async ({ setup, refused }) => {
    const stored = srv.issueSession();
    store.session = stored;
    setup();
    try {
      const outcome = await bsky.restoreSession();
      if (refused) {
        expect(outcome).toEqual({ session: null, refused: true });
        expect([store.session, api.getAuthToken()]).toEqual([null, null]);
      } else {
        expect(outcome).toEqual({ session: stored, refused: false });
        expect([store.session, api.getAuthToken()]).toEqual([stored, stored.accessJwt]);
      }
    } finally {
      srv.up();
    }
  });

  it('a refresh that times out keeps the stored session', async () => {
    const clock = useDrivenClock(100);
    try {
      const stored = srv.issueSession();
      store.session = stored;
      srv.stall('refreshSession', { part: 'head' });
      expect(await settlesAt(bsky.restoreSession(), 30000)).toEqual({ session: stored, refused: false });
      expect(store.session).toEqual(stored);
    } finally {
      clock.restore();
    }
  });

  /** Starts a restore whose refresh the server holds, once that refresh has reached it. */
  async function restoreHeld(): Promise<{ restoring: Promise<unknown> }> {
    store.session = srv.issueSession();
    srv.stall('refreshSession', { times: 1 });
    const restoring = bsky.restoreSession();
    while (srv.stalledCount() === 0) await new Promise((turn) => setTimeout(turn, 2));
    return { restoring };
  }

  it.each([
    { name: 'a sign-out', act: () => bsky.logout(), stored: 'none' },
    { name: 'a sign-in', act: () => bsky.createSession(handle, password), stored: 'the sign-in' },
  ])('$name while the refresh runs wins over the restore, whose answer is neither stored nor lent', async ({ act, stored }) => {
    const { restoring } = await restoreHeld();
    const mine = await act();
    const saves = store.saves;
    srv.releaseStalls();
    await expect(restoring).resolves.toEqual({ session: null, refused: false });
    expect(srv.requestsTo('refreshSession')).toHaveLength(1);
    expect(store.saves).toBe(saves);
    if (stored === 'none') expect([store.session, api.getAuthToken()]).toEqual([null, null]);
    else expect([store.session, api.getAuthToken()]).toEqual([mine, (mine as Session).accessJwt]);
  });

  it('a refusal that answers after a sign-out and a new sign-in removes nothing', async () => {
    const { restoring } = await restoreHeld();
    srv.expireRefreshTokens();
    await bsky.logout();
    const mine = await bsky.createSession(handle, password);
    srv.releaseStalls();
    await expect(restoring).resolves.toEqual({ session: null, refused: false });
    expect([store.session, api.getAuthToken()]).toEqual([mine, mine.accessJwt]);
  });

  it('answers none when the store cannot be read', async () => {
    store.failGet = true;
    await expect(bsky.restoreSession()).resolves.toEqual({ session: null, refused: false });
    expect(console.error).toHaveBeenCalledWith('Failed to restore session:', expect.any(Error));
  });

  it.each([false, true])('logout clears the token (store fails: %s)', async (fails) => {
    store.session = srv.issueSession();
    store.failClear = fails;
    api.setAuthToken('t');
    await expect(bsky.logout()).resolves.toBeUndefined();
    expect(api.getAuthToken()).toBeNull();
    expect(store.session === null).toBe(!fails);
  });
});

describe('getProfiles', () => {
  beforeEach(() => {
    srv.scriptPosts(30, 30);
    api.setAuthToken(srv.issueSession().accessJwt);
  });
  const handles = (n: number) => Array.from({ length: n }, (_, i) => `author${i}.bsky.social`);

  it.each([
    { n: 0, profiles: 0, requests: 0 },
    { n: 1, profiles: 1, requests: 1 },
    { n: 25, profiles: 25, requests: 1 },
  ])('$n actors', async ({ n, profiles, requests }) => {
    const got = await bsky.getProfiles(handles(n));
    expect(got).toHaveLength(profiles);
    expect(srv.requestsTo('getProfiles')).toHaveLength(requests);
    if (requests) {
      expect(srv.requestsTo('getProfiles')[0].query.getAll('actors')).toEqual(handles(n));
      expect(got.map((p) => p.handle)).toEqual(handles(n));
    }
  });

  it('refuses 26 actors without a request', async () => {
    await expect(bsky.getProfiles(handles(26))).rejects.toThrow(new Error('Cannot fetch more than 25 profiles at once'));
    expect(srv.requests).toHaveLength(0);
  });

  it.each([
    { name: 'server error', setup: () => srv.fail('getProfiles', { status: 500 }) },
    { name: 'no profiles member', setup: () => srv.fail('getProfiles', { status: 200, body: {} }) },
    { name: 'unparsable body', setup: () => srv.fail('getProfiles', { status: 200, body: 'nope' }) },
  ])('gives an empty list on $name', async ({ setup }) => {
    setup();
    await expect(bsky.getProfiles(handles(2))).resolves.toEqual([]);
  });
});

describe('searchPosts', () => {
  beforeEach(() => {
    srv.scriptPosts(40, 4);
    api.setAuthToken(srv.issueSession().accessJwt);
    debugService.logs.length = 0;
  });

  it.each([
    { q: 'café au lait', limit: undefined, cursor: undefined, raw: 'q=caf%C3%A9+au+lait&limit=25&sort=latest' },
    { q: ' #tag & más ', limit: 10, cursor: '10', raw: 'q=+%23tag+%26+m%C3%A1s+&limit=10&sort=latest&cursor=10' },
    { q: 'a+b=c', limit: 5, cursor: '', raw: 'q=a%2Bb%3Dc&limit=5&sort=latest' },
    { q: '日本', limit: 3, cursor: undefined, raw: 'q=%E6%97%A5%E6%9C%AC&limit=3&sort=latest' },
  ])('sends $raw', async ({ q, limit, cursor, raw }) => {
    const result = await bsky.searchPosts(q, limit, cursor);
    expect(srv.requestsTo('searchPosts')[0].rawQuery).toBe(raw);
    expect(result.posts).toHaveLength(limit ?? 25);
    expect(result.hitsTotal).toBe(40);
    const [asked, done] = debugService.logs.filter((e) => e.source === 'BlueskyService');
    expect(asked).toMatchObject({ level: 'api', message: 'searchPosts' });
    expect(asked.data).toEqual(cursor === undefined ? { query: q, limit: limit ?? 25 } : { query: q, limit, cursor });
    expect(done).toMatchObject({ level: 'api', message: 'searchPosts success', data: { posts: limit ?? 25, hasCursor: true } });
  });

  it('an answer without posts gives an empty list and counts 0', async () => {
    srv.fail('searchPosts', { status: 200, body: { hitsTotal: 0 } });
    await expect(bsky.searchPosts('x')).resolves.toEqual({ posts: [], hitsTotal: 0 });
    expect(debugService.logs.at(-1)).toMatchObject({ message: 'searchPosts success', data: { posts: 0, hasCursor: false } });
  });

  describe('entries of an answer that are not posts', () => {
    const [first, second] = makePosts(2, 2);
    const without = (key: string, from: object) => Object.fromEntries(Object.entries(from).filter(([k]) => k !== key));
    // Each odd post has a uri of its own, so it is judged by its own fault and not left out as a repeat of the first.
    let made = 0;
    const odd = (changes: object, leftOut?: string) => {
      const post: Record<string, unknown> = { ...first, uri: `${first.uri}${++made}`, ...changes };
      if (leftOut) delete post[leftOut];
      return post;
    };
    const withAuthor = (author: unknown) => odd({ author });
    it.each<[string, boolean, unknown]>([
      ['null', false, null],
      ['a number', false, 7],
      ['a text', false, first.uri],
      ['a list', false, [first]],
      ['an empty object', false, {}],
      ['a post without uri', false, without('uri', first)],
      ['a post whose uri is a number', false, { ...first, uri: 5 }],
      ['a post without record', false, odd({}, 'record')],
      ['a post whose record is null', false, odd({ record: null })],
      ['a post whose record is a text', false, odd({ record: 'hello' })],
      ['a post whose record is a list', false, odd({ record: [first.record] })],
      ['a post without author', false, odd({}, 'author')],
      ['a post whose author is null', false, withAuthor(null)],
      ['a post whose author has no did', false, withAuthor(without('did', first.author))],
      ['a post whose author has no handle', false, withAuthor(without('handle', first.author))],
      ['a post whose author did is a number', false, withAuthor({ ...first.author, did: 1 })],
      ['a post whose author handle is a number', false, withAuthor({ ...first.author, handle: 1 })],
      ['a post that repeats the first one’s uri', false, { ...second, uri: first.uri }],
      ['a post whose record has no text', true, odd({ record: {} })],
      [
        'a post whose other members are odd',
        true,
        odd({
          author: { did: 'did:plc:odd', handle: 'odd.test', displayName: 5, avatar: {} },
          record: { text: 42 },
          indexedAt: null,
          likeCount: '12',
        }),
      ],
    ])('%s, kept: %s', async (_name, kept, entry) => {
      srv.setPosts([first, entry, second]);
      const { posts } = await bsky.searchPosts('x');
      expect(posts).toEqual(kept ? [first, entry, second] : [first, second]);
      const logged = debugService.logs.at(-1);
      expect(logged).toMatchObject({ message: 'searchPosts success' });
      expect(logged?.data).toEqual({ posts: posts.length, hasCursor: false, ...(kept ? {} : { leftOut: 1 }) });
    });

    it('an answer of none but such entries is one of no posts', async () => {
      srv.setPosts([null, without('author', first), without('record', first)]);
      await expect(bsky.searchPosts('x')).resolves.toEqual({ posts: [], hitsTotal: 3 });
      expect(debugService.logs.at(-1)?.data).toEqual({ posts: 0, hasCursor: false, leftOut: 3 });
    });
  });

  it.each([
    { name: '429', setup: () => srv.rateLimit('searchPosts'), error: 'Search failed: Rate limited. Please wait before trying again.' },
    { name: 'expired access token', setup: () => srv.expireAccessTokens(), error: 'Search failed: Token has expired' },
    { name: 'no token', setup: () => api.setAuthToken(null), error: 'Search failed: Authentication failed. Please login again.' },
    {
      name: 'HTML error page',
      setup: () => srv.fail('searchPosts', { status: 502, body: '<html></html>', contentType: 'text/html' }),
      error: 'Search failed: HTTP 502',
    },
    {
      name: 'unparsable success',
      setup: () => srv.fail('searchPosts', { status: 200, body: 'x' }),
      error: 'Search failed: Empty response from server',
    },
  ])('fails on $name', async ({ setup, error }) => {
    setup();
    await expect(bsky.searchPosts('my query')).rejects.toThrow(new Error(error));
    const entry = debugService.logs.at(-1);
    expect(entry).toMatchObject({
      level: 'error',
      source: 'BlueskyService',
      message: `searchPosts failed: Error: ${error.slice('Search failed: '.length)}`,
      data: { query: 'my query' },
    });
  });

  it('a network failure names its own kind in the log', async () => {
    const gone = await start();
    const dead = new BlueskyService(new ApiService(gone.url), store);
    await gone.close();
    const err = (await dead.searchPosts('q').catch((e: unknown) => e)) as Error;
    expect(err.message).toMatch(/^Search failed: /);
    expect(debugService.logs.at(-1)?.message).toMatch(/^searchPosts failed: TypeError: /);
  });

  it.each<{ method: string; call: () => Promise<unknown>; outcome: unknown }>([
    {
      method: 'createSession',
      call: () => bsky.createSession(handle, password),
      outcome: new Error('Login failed: Request timeout after 30000ms'),
    },
    {
      method: 'refreshSession',
      call: () => bsky.refreshSession({ accessJwt: 'a', refreshJwt: 'r', handle, did: 'd' }),
      outcome: new Error('Session refresh failed. Please login again.'),
    },
    { method: 'getProfiles', call: () => bsky.getProfiles(['someone.test']), outcome: [] },
    { method: 'searchPosts', call: () => bsky.searchPosts('slow'), outcome: new Error('Search failed: Request timeout after 30000ms') },
  ])('the deadline of $method is 30 s', async ({ method, call, outcome }) => {
    const clock = useDrivenClock(100);
    try {
      srv.stall(method, { part: 'head' });
      expect(
        await settlesAt(
          call().catch((e: Error) => e),
          30000,
        ),
      ).toEqual(outcome);
    } finally {
      clock.restore();
    }
  });
});
