// @vitest-environment node
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { start, type AccountServer } from '../../tests/fakes/accountServer.mjs';
import { ApiService } from './ApiService';
import { settlesAt, useDrivenClock } from '../clockTestKit';

let srv: AccountServer;
let api: ApiService;

beforeAll(async () => {
  srv = await start();
});
afterAll(() => srv.close());
beforeEach(() => {
  srv.resetRules();
  srv.clearRequests();
  api = new ApiService(srv.url);
});

describe('request shape', () => {
  it.each([
    {
      name: 'GET without token',
      call: () => api.get('app.bsky.feed.searchPosts?q=a'),
      token: null,
      method: 'GET',
      body: '',
      auth: undefined,
    },
    {
      name: 'POST without body',
      call: () => api.post('com.atproto.server.refreshSession', null),
      token: 'tok-1',
      method: 'POST',
      body: '',
      auth: 'Bearer tok-1',
    },
    {
      name: 'POST with body',
      call: () => api.post('com.atproto.server.createSession', { a: 1 }),
      token: null,
      method: 'POST',
      body: '{"a":1}',
      auth: undefined,
    },
    { name: 'empty token', call: () => api.get('app.bsky.feed.searchPosts?q=a'), token: '', method: 'GET', body: '', auth: undefined },
  ])('$name', async ({ call, token, method, body, auth }) => {
    srv.fail('*', { status: 200, body: { ok: true }, times: 1 });
    api.setAuthToken(token);
    await expect(call()).resolves.toEqual({ ok: true });
    const [req] = srv.requests.filter((r) => r.method !== 'OPTIONS');
    expect(req.method).toBe(method);
    expect(req.headers['content-type']).toBe('application/json');
    expect(req.headers.authorization).toBe(auth);
    expect(req.body).toBe(body);
  });

  it('takes a path starting with http as the whole address, unencoded', async () => {
    srv.fail('*', { status: 200, body: {}, times: 1 });
    await api.get(`${srv.url}/xrpc/app.bsky.feed.searchPosts?q=a+b&limit=2`);
    expect(srv.requests[0].path).toBe('/xrpc/app.bsky.feed.searchPosts');
    expect(srv.requests[0].rawQuery).toBe('q=a+b&limit=2');
  });
});

describe('answers and failures', () => {
  it.each([
    { name: '200 JSON', status: 200, body: { x: 1 }, ct: undefined, result: { x: 1 } },
    { name: '200 empty', status: 200, body: '', ct: undefined, result: null },
    { name: '200 not JSON', status: 200, body: '<html>ok</html>', ct: 'text/html', result: null },
    { name: '204 no content', status: 204, body: undefined, ct: undefined, result: null },
    {
      name: '401 with message',
      status: 401,
      body: { error: 'AuthenticationRequired', message: 'Invalid identifier or password' },
      ct: undefined,
      error: 'Authentication failed. Please login again.',
    },
    {
      name: '429 with message',
      status: 429,
      body: { error: 'RateLimitExceeded', message: 'Rate Limit Exceeded' },
      ct: undefined,
      error: 'Rate limited. Please wait before trying again.',
    },
    { name: '500 empty', status: 500, body: '', ct: undefined, error: 'HTTP 500' },
    { name: '502 HTML page', status: 502, body: '<html><h1>Bad Gateway</h1></html>', ct: 'text/html', error: 'HTTP 502' },
    {
      name: '400 with message',
      status: 400,
      body: { error: 'ExpiredToken', message: 'Token has expired' },
      ct: undefined,
      error: 'Token has expired',
    },
    { name: '400 with empty message', status: 400, body: { error: 'InvalidRequest', message: '' }, ct: undefined, error: 'HTTP 400' },
    { name: '400 with non-text message', status: 400, body: { message: 7 }, ct: undefined, error: 'HTTP 400' },
    {
      name: '500 with message',
      status: 500,
      body: { error: 'InternalServerError', message: 'Internal Server Error' },
      ct: undefined,
      error: 'Internal Server Error',
    },
  ])('$name', async ({ status, body, ct, result, error }) => {
    srv.fail('searchPosts', { status, body, ...(ct ? { contentType: ct } : {}), times: 1 });
    api.setAuthToken('tok');
    const call = api.get('app.bsky.feed.searchPosts?q=x');
    if (error) {
      // The status and the XRPC error name go with the message, for callers that tell refusals apart.
      const errorName = typeof body === 'object' && typeof body.error === 'string' ? body.error : null;
      await expect(call).rejects.toThrow(expect.objectContaining({ message: error, status, error: errorName }));
      await expect(call.catch(String)).resolves.toBe(`Error: ${error}`);
    } else await expect(call).resolves.toEqual(result);
    expect(api.getAuthToken()).toBe(status === 401 ? null : 'tok');
  });

  it('a 401 clears the token even for a request sent without one, and later requests go without', async () => {
    srv.fail('createSession', { status: 401, body: { message: 'x' }, times: 1 });
    await expect(api.post('com.atproto.server.createSession', {})).rejects.toThrow('Authentication failed. Please login again.');
    expect(api.getAuthToken()).toBeNull();

    srv.fail('searchPosts', { status: 401, times: 1 });
    srv.fail('searchPosts', { status: 200, body: {}, times: 1 });
    api.setAuthToken('a');
    const first = api.get('app.bsky.feed.searchPosts?q=1');
    await expect(first).rejects.toThrow('Authentication failed');
    await api.get('app.bsky.feed.searchPosts?q=2');
    expect(srv.requestsTo('searchPosts').map((r) => r.headers.authorization)).toEqual(['Bearer a', undefined]);
  });

  it('passes the platform failure through when nothing answers', async () => {
    const gone = await start();
    const url = gone.url;
    await gone.close();
    const err = await new ApiService(url).get('x').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(TypeError);
    expect((err as Error).message).not.toMatch(/^HTTP|timeout/);
  });
});

describe('deadline', () => {
  let clock: { restore: () => void };
  beforeEach(() => {
    clock = useDrivenClock(100);
  });
  afterEach(() => clock.restore());

  it.each([
    {
      name: 'head never comes, default deadline',
      part: 'head' as const,
      status: undefined,
      timeout: undefined,
      at: 60000,
      outcome: { error: 'Request timeout after 60000ms' },
    },
    {
      name: 'head never comes',
      part: 'head' as const,
      status: undefined,
      timeout: 30000,
      at: 30000,
      outcome: { error: 'Request timeout after 30000ms' },
    },
    { name: 'success body stalls', part: 'body' as const, status: 200, timeout: 30000, at: 30000, outcome: { result: null } },
    { name: 'error body stalls', part: 'body' as const, status: 400, timeout: 30000, at: 30000, outcome: { error: 'HTTP 400' } },
  ])('$name', async ({ part, status, timeout, at, outcome }) => {
    srv.stall('searchPosts', { part, times: 1 });
    // A canned answer, whose body the stall rule then cuts in half.
    if (status) srv.fail('searchPosts', { status, body: { message: 'never read whole', padding: 'x'.repeat(64) }, times: 1 });
    api.setAuthToken('tok');
    const call = api.get('app.bsky.feed.searchPosts?q=x', timeout ? { timeout } : {});
    const settled = settlesAt(call, at);
    if ('error' in outcome) await expect(settled).rejects.toThrow(expect.objectContaining({ message: outcome.error }));
    else await expect(settled).resolves.toBe(outcome.result);
  });
});
