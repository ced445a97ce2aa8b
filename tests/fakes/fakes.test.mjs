// The fakes must answer as the real peers do: the account server's answers are
// validated against the network's published lexicon documents.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import * as account from './accountServer.mjs';
import * as model from './modelServer.mjs';
import * as proxy from './fetchProxy.mjs';

const require = createRequire(import.meta.url);
const { Lexicons } = require('@atproto/lexicon');
const { schemas } = require('@atproto/api/dist/client/lexicons.js');
const lex = new Lexicons(schemas);

const json = async (res) => ({ status: res.status, headers: res.headers, body: await res.json() });

describe('account server', () => {
  let srv;
  before(async () => {
    srv = await account.start();
    srv.scriptPosts(30, 7);
  });
  after(() => srv.close());

  const xrpcOn = (server, method, { query = '', body, token, headers = {} } = {}) =>
    fetch(`${server.url}/xrpc/${method}${query ? `?${query}` : ''}`, {
      method: body === undefined && !method.includes('Session') ? 'GET' : 'POST',
      headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}), ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  const xrpc = (method, options) => xrpcOn(srv, method, options);

  const signIn = async () =>
    (
      await json(
        await xrpc('com.atproto.server.createSession', {
          body: { identifier: account.DEFAULT_ACCOUNT.handle, password: account.DEFAULT_ACCOUNT.password },
        }),
      )
    ).body;

  test('answers validate against the lexicons', async () => {
    const session = await signIn();
    lex.assertValidXrpcOutput('com.atproto.server.createSession', session);

    const refreshed = await json(await xrpc('com.atproto.server.refreshSession', { token: session.refreshJwt }));
    assert.equal(refreshed.status, 200);
    lex.assertValidXrpcOutput('com.atproto.server.refreshSession', refreshed.body);

    const search = await json(
      await xrpc('app.bsky.feed.searchPosts', { query: 'q=testing&limit=10&sort=latest', token: session.accessJwt }),
    );
    assert.equal(search.status, 200);
    assert.equal(search.body.posts.length, 10);
    assert.equal(search.body.cursor, '10');
    lex.assertValidXrpcOutput('app.bsky.feed.searchPosts', search.body);
    for (const p of search.body.posts) lex.assertValidRecord('app.bsky.feed.post', p.record);

    const actors = [...new Set(srv.posts.map((p) => p.author.handle))];
    assert.equal(actors.length, 7);
    const qs = actors.map((a) => `actors=${encodeURIComponent(a)}`).join('&');
    const profiles = await json(await xrpc('app.bsky.actor.getProfiles', { query: qs, token: session.accessJwt }));
    assert.equal(profiles.body.profiles.length, 7);
    lex.assertValidXrpcOutput('app.bsky.actor.getProfiles', profiles.body);
  });

  test('error answers', async () => {
    const session = await signIn();
    const cases = [
      [
        'wrong password',
        () => xrpc('com.atproto.server.createSession', { body: { identifier: account.DEFAULT_ACCOUNT.handle, password: 'nope' } }),
        401,
        'AuthenticationRequired',
      ],
      ['no token', () => xrpc('app.bsky.feed.searchPosts', { query: 'q=x' }), 401, 'AuthMissing'],
      ['refresh with access token', () => xrpc('com.atproto.server.refreshSession', { token: session.accessJwt }), 400, 'InvalidToken'],
      [
        '26 actors',
        () =>
          xrpc('app.bsky.actor.getProfiles', {
            query: Array.from({ length: 26 }, (_, i) => `actors=a${i}.bsky.social`).join('&'),
            token: session.accessJwt,
          }),
        400,
        'InvalidRequest',
      ],
    ];
    for (const [name, call, status, error] of cases) {
      const r = await json(await call());
      assert.equal(r.status, status, name);
      assert.equal(r.body.error, error, name);
      assert.equal(typeof r.body.message, 'string', name);
    }

    srv.expireAccessTokens();
    const expired = await json(await xrpc('app.bsky.feed.searchPosts', { query: 'q=x', token: session.accessJwt }));
    assert.deepEqual([expired.status, expired.body.error], [400, 'ExpiredToken']);
    srv.expireRefreshTokens();
    const noRefresh = await json(await xrpc('com.atproto.server.refreshSession', { token: session.refreshJwt }));
    assert.deepEqual([noRefresh.status, noRefresh.body.error], [400, 'ExpiredToken']);

    srv.rateLimit('searchPosts', { times: 1 });
    const fresh = await signIn();
    const limited = await xrpc('app.bsky.feed.searchPosts', { query: 'q=x', token: fresh.accessJwt });
    assert.equal(limited.status, 429);
    assert.equal(limited.headers.get('ratelimit-remaining'), '0');
    assert.equal((await xrpc('app.bsky.feed.searchPosts', { query: 'q=x', token: fresh.accessJwt })).status, 200);
  });

  test('a search checks its query and its limit', async () => {
    const session = await signIn();
    const search = async (query) => json(await xrpc('app.bsky.feed.searchPosts', { query, token: session.accessJwt }));
    // [query, status, posts on the page (for a 200) or a word of the message (for a 400)]
    const cases = [
      ['limit=10', 400, /"q"/],
      ['q=x&limit=0', 400, /limit/],
      ['q=x&limit=-1', 400, /limit/],
      ['q=x&limit=101', 400, /limit/],
      ['q=x&limit=2.5', 400, /limit/],
      ['q=x&limit=ten', 400, /limit/],
      ['q=x&limit=', 400, /limit/],
      ['q=x&limit=1', 200, 1],
      ['q=x&limit=100', 200, 30],
      ['q=x', 200, 25],
    ];
    for (const [query, status, expected] of cases) {
      const r = await search(query);
      assert.equal(r.status, status, query);
      if (status === 200) {
        assert.equal(r.body.posts.length, expected, query);
      } else {
        assert.equal(r.body.error, 'InvalidRequest', query);
        assert.match(r.body.message, expected, query);
      }
    }
  });

  test('a stalled answer is held until released, then answers as it would have', async () => {
    const { refreshJwt } = srv.issueSession();
    srv.stall('refreshSession', { times: 1 });
    try {
      let answered = false;
      const pending = xrpc('com.atproto.server.refreshSession', { token: refreshJwt }).then((res) => {
        answered = true;
        return json(res);
      });
      while (srv.stalledCount() === 0) await new Promise((r) => setTimeout(r, 5));
      await new Promise((r) => setTimeout(r, 50));
      assert.equal(answered, false, 'the answer came while held');
      srv.releaseStalls();
      const refreshed = await pending;
      assert.equal(refreshed.status, 200);
      assert.equal(srv.tokenKind(refreshed.body.accessJwt), 'access');
      assert.equal(srv.stalledCount(), 0);
    } finally {
      srv.resetRules();
    }
  });

  test('a used refresh token refreshes up to the millisecond before its grace period ends', async () => {
    let clock = Date.parse('2026-12-15T09:00:00.000Z');
    const driven = await account.start({ now: () => clock });
    const refresh = async (token) => json(await xrpcOn(driven, 'com.atproto.server.refreshSession', { token }));
    try {
      // [second use, from the end of the grace period; status; error]
      const cases = [
        [-1, 200, undefined],
        [0, 400, 'ExpiredToken'],
        [1, 400, 'ExpiredToken'],
      ];
      for (const [fromEnd, status, error] of cases) {
        const { refreshJwt } = driven.issueSession();
        const firstUse = clock;
        assert.equal((await refresh(refreshJwt)).status, 200, `first use (${fromEnd})`);
        clock = firstUse + account.REFRESH_GRACE_MS + fromEnd;
        const again = await refresh(refreshJwt);
        assert.deepEqual(
          [again.status, again.body.error, again.body.message],
          [status, error, error ? 'Token has been revoked' : undefined],
          `${fromEnd} ms from the end`,
        );
      }
    } finally {
      await driven.close();
    }
  });

  test("tokens run out on the server's clock: access after its lifetime, a used refresh token after its grace period", async () => {
    const session = await signIn();
    const search = (token) => xrpc('app.bsky.feed.searchPosts', { query: 'q=x', token });
    const refresh = async (token) => json(await xrpc('com.atproto.server.refreshSession', { token }));
    const failure = (r) => [r.status, r.body.error, r.body.message];

    srv.advanceClock(account.ACCESS_TOKEN_LIFETIME_MS - 1000);
    assert.equal((await search(session.accessJwt)).status, 200);
    srv.advanceClock(1000);
    assert.deepEqual(failure(await json(await search(session.accessJwt))), [400, 'ExpiredToken', 'Token has expired']);

    // Its refresh token still works, and works again within the grace period after its first use.
    const first = await refresh(session.refreshJwt);
    assert.equal(first.status, 200);
    assert.equal((await search(first.body.accessJwt)).status, 200);
    srv.advanceClock(account.REFRESH_GRACE_MS - 1000);
    assert.equal((await refresh(session.refreshJwt)).status, 200);
    srv.advanceClock(1000);
    assert.deepEqual(failure(await refresh(session.refreshJwt)), [400, 'ExpiredToken', 'Token has been revoked']);
    // The token handed out at its first use has not been used: it refreshes.
    assert.equal((await refresh(first.body.refreshJwt)).status, 200);
  });

  test('a profile lookup resolves DIDs and handles, never "handle.invalid", and leaves out what it cannot resolve', async () => {
    const session = await signIn();
    const [known] = account.makeAuthors(1, { prefix: 'known' });
    const unverified = ['ghost1', 'ghost2'].map((name) => ({ did: account.didFor(name), handle: account.INVALID_HANDLE }));
    srv.addProfiles([known, ...unverified]);
    const lookup = async (actors) => {
      const query = actors.map((a) => `actors=${encodeURIComponent(a)}`).join('&');
      const r = await json(await xrpc('app.bsky.actor.getProfiles', { query, token: session.accessJwt }));
      assert.equal(r.status, 200, actors.join(' '));
      lex.assertValidXrpcOutput('app.bsky.actor.getProfiles', r.body);
      return r.body.profiles.map((p) => [p.did, p.handle]);
    };
    // [actors asked, [did, handle] of the profiles answered]
    const cases = [
      [[unverified[1].did, unverified[0].did], [unverified[1], unverified[0]].map((u) => [u.did, 'handle.invalid'])],
      [['handle.invalid'], []],
      [['HANDLE.INVALID', known.did], [[known.did, known.handle]]],
      [
        [known.handle.toUpperCase(), 'nobody.bsky.social', unverified[0].did],
        [
          [known.did, known.handle],
          [unverified[0].did, 'handle.invalid'],
        ],
      ],
    ];
    for (const [actors, answered] of cases) assert.deepEqual(await lookup(actors), answered, actors.join(' '));
  });

  test('CORS preflight for the page origin', async () => {
    const r = await fetch(`${srv.url}/xrpc/app.bsky.feed.searchPosts?q=x`, {
      method: 'OPTIONS',
      headers: {
        Origin: 'app://localhost',
        'Access-Control-Request-Method': 'GET',
        'Access-Control-Request-Headers': 'authorization,content-type',
      },
    });
    assert.equal(r.status, 204);
    assert.equal(r.headers.get('access-control-allow-origin'), 'app://localhost');
    assert.match(r.headers.get('access-control-allow-headers'), /authorization/);
  });
});

describe('model server', () => {
  let srv;
  before(async () => {
    srv = await model.start({ answer: (r) => ({ text: `Hi ${r.model} ünï`, chunkBytes: 3 }) });
  });
  after(() => srv.close());

  test('a held model list answers once released, and a later one is not held', async () => {
    srv.holdTags();
    let answered = false;
    const pending = fetch(`${srv.url}/api/tags`).then((r) => {
      answered = true;
      return r.json();
    });
    while (srv.heldTagsCount() === 0) await new Promise((r) => setTimeout(r, 5));
    await new Promise((r) => setTimeout(r, 50));
    assert.equal(answered, false, 'the list came while held');
    srv.releaseTags();
    assert.ok((await pending).models.length > 0);
    assert.ok((await (await fetch(`${srv.url}/api/tags`)).json()).models.length > 0);
    assert.equal(srv.heldTagsCount(), 0);
    srv.clearRequests();
  });

  test('streams NDJSON whose pieces join to the answer', async () => {
    const r = await fetch(`${srv.url}/api/generate`, {
      method: 'POST',
      body: JSON.stringify({ model: 'qwen2.5:0.5b', prompt: 'p', stream: true }),
    });
    assert.equal(r.headers.get('content-type'), 'application/x-ndjson');
    const lines = (await r.text())
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l));
    assert.equal(lines.map((l) => l.response).join(''), 'Hi qwen2.5:0.5b ünï');
    assert.equal(lines.at(-1).done, true);
  });

  test('a generation for a model it does not list answers 404 as Ollama does', async () => {
    const generate = (name) =>
      fetch(`${srv.url}/api/generate`, { method: 'POST', body: JSON.stringify({ model: name, prompt: 'p', stream: true }) });
    const refused = await generate('mistral');
    assert.equal(refused.status, 404);
    assert.deepEqual(await refused.json(), { error: "model 'mistral' not found" });
    // A name without a tag means its ":latest".
    assert.equal((await generate('llama3.2')).status, 200);
    srv.setModels([{ name: 'mistral:latest' }]);
    assert.equal((await generate('mistral')).status, 200);
    assert.equal((await generate('llama3.2:latest')).status, 404);
    srv.setModels(model.DEFAULT_MODELS);
  });

  test('CORS as a stock Ollama', async () => {
    const cases = [
      ['app://localhost', 200],
      ['http://localhost:5173', 200],
      ['http://127.0.0.1', 200],
      ['https://evil.example', 403],
      [undefined, 200],
    ];
    for (const [origin, status] of cases) {
      const r = await fetch(`${srv.url}/api/tags`, { headers: origin ? { Origin: origin } : {} });
      assert.equal(r.status, status, String(origin));
      if (status === 200 && origin) assert.equal(r.headers.get('access-control-allow-origin'), origin);
    }
    assert.deepEqual(
      srv.requestsTo('/api/tags').map((q) => q.origin),
      ['app://localhost', 'http://localhost:5173', 'http://127.0.0.1', 'https://evil.example', undefined],
    );
  });
});

describe('fetch proxy', () => {
  test('scripted page and error page', async () => {
    const srv = await proxy.start({ pages: { 'https://example.org/a b': '<p>hello</p>' } });
    try {
      const ok = await json(
        await fetch(`${srv.url}/get?url=${encodeURIComponent('https://example.org/a b')}`, { headers: { Origin: 'app://localhost' } }),
      );
      assert.equal(ok.body.contents, '<p>hello</p>');
      assert.equal(ok.body.status.http_code, 200);
      assert.equal(ok.headers.get('access-control-allow-origin'), 'app://localhost');
      // The target's own error pages come through as contents, with their status.
      srv.setPage('https://example.org/gone', { html: '<h1>Gone</h1>', httpCode: 410 });
      const gone = await json(await fetch(`${srv.url}/get?url=${encodeURIComponent('https://example.org/gone')}`));
      assert.deepEqual([gone.status, gone.body.contents, gone.body.status.http_code], [200, '<h1>Gone</h1>', 410]);
      const unknown = await json(await fetch(`${srv.url}/get?url=${encodeURIComponent('https://example.org/nothing')}`));
      assert.deepEqual([unknown.body.contents, unknown.body.status.http_code], [proxy.NOT_FOUND_PAGE, 404]);
      assert.deepEqual(Object.keys(unknown.body.status), ['url', 'content_type', 'http_code', 'response_time', 'content_length']);

      srv.fail();
      const bad = await fetch(`${srv.url}/get?url=x`);
      assert.equal(bad.status, 502);
      assert.match(await bad.text(), /<html>/);
    } finally {
      await srv.close();
    }
  });
});
