import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { start as startProxy, type FetchProxy } from '../tests/fakes/fetchProxy.mjs';

const proxyBase = vi.hoisted(() => ({ url: '' }));
vi.mock('./config', async (original) => ({
  ...(await original<typeof import('./config')>()),
  get FETCH_PROXY_URL() {
    return proxyBase.url;
  },
}));

import { loadPageText } from './loadPageText';

let proxy: FetchProxy;
const realSetTimeout = globalThis.setTimeout;

beforeAll(async () => {
  proxy = await startProxy({ port: 0 });
  proxyBase.url = proxy.url;
});
afterAll(() => proxy.close());
afterEach(() => {
  vi.useRealTimers();
  proxy.restore();
  proxy.clearRequests();
});

async function failureOf(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    return (error as Error).message;
  }
  throw new Error('expected a failure');
}

describe('addresses refused before any request', () => {
  const parserMessage = (() => {
    try {
      new URL('just-a-word');
    } catch (error) {
      return (error as Error).message;
    }
    return '';
  })();

  it.each([
    ['just-a-word', parserMessage],
    ['ftp://example.com/file.txt', 'Only HTTP(S) URLs are allowed'],
    ['file:///etc/passwd', 'Only HTTP(S) URLs are allowed'],
    ['http://localhost:8080/page', 'Local/private domains are not allowed'],
    ['http://LOCALHOST/page', 'Local/private domains are not allowed'],
    ['http://127.0.0.1/', 'Local/private domains are not allowed'],
    ['http://2130706433/', 'Local/private domains are not allowed'], // parsed to 127.0.0.1
    ['http://0x7f.1/', 'Local/private domains are not allowed'],
    ['http://10.1.2.3/', 'Local/private domains are not allowed'],
    ['http://192.168.0.10:3000/', 'Local/private domains are not allowed'],
    ['http://172.16.0.1/', 'Local/private domains are not allowed'],
    ['http://172.31.255.255/', 'Local/private domains are not allowed'],
    ['http://172.160.4.4/', 'Local/private domains are not allowed'], // plain substring test
    ['https://web10.example.com/', 'Local/private domains are not allowed'],
    ['https://myINTERNALwiki.example/', 'Local/private domains are not allowed'],
    ['https://printer.local/', 'Local/private domains are not allowed'],
    ['https://api.corp.internal/', 'Local/private domains are not allowed'],
  ])('%s', async (address, message) => {
    expect(await failureOf(loadPageText(address))).toBe(message);
    expect(proxy.requests).toHaveLength(0);
  });

  it.each(['http://172.15.0.1/', 'http://172.32.0.1/', 'https://example.com:10443/'])('%s is let through to the proxy', async (address) => {
    // The fake proxy answers with the target's 404 page: the text of that page.
    expect(await loadPageText(address)).toContain('404 Not Found');
    expect(proxy.requestsTo('/get')).toHaveLength(1);
  });
});

describe('through the proxy', () => {
  it('sends the address as typed, encoded as one component, and answers the body text', async () => {
    const typed = 'https://Example.com/a b/../ü?x=1&y=(2)';
    proxy.setPage(
      typed,
      '<html><head><title>Not this</title></head><body><h1>Solar &amp; wind</h1><p>grid <b>storage</b></p></body></html>',
    );
    expect(await loadPageText(typed)).toBe('Solar & wind\n\ngrid storage');
    const [request] = proxy.requestsTo('/get');
    expect(request.rawQuery).toBe(`url=${encodeURIComponent(typed)}`);
  });

  it.each([
    ['a heading and a paragraph', '<h1>Home batteries</h1><p>Storing power</p>', 'Home batteries\n\nStoring power'],
    ['blocks', '<div>one</div><div>two</div><section>three</section>', 'one\ntwo\nthree'],
    ['line breaks', 'first<br>second<br/>third', 'first\nsecond\nthird'],
    ['list items', '<ul><li>solar</li><li>wind</li></ul><ol><li>tide</li></ol>', 'solar\nwind\ntide'],
    [
      'table cells and rows',
      '<table><tr><th>kind</th><th>cost</th></tr><tr><td>solar</td><td>low</td></tr></table>',
      'kind\tcost\nsolar\tlow',
    ],
    ['inline elements, which join words', 'grid <b>stor</b><i>age</i> and <a href="#">more</a>', 'grid storage and more'],
    [
      'white space of the source between and inside blocks',
      '\n  <p>\n  Storing   power\n  </p>\n  <p> at  home </p>\n',
      'Storing power\n\nat home',
    ],
    ['preformatted text, kept as it is', '<p>code:</p><pre>a  =  1\n  b</pre>', 'code:\n\na  =  1\n  b'],
    ['a paragraph after a break', 'top<br><p>para</p>', 'top\n\npara'],
    ['character references', '<p>Solar &amp; wind&nbsp;&lt;3</p>', 'Solar & wind\u00a0<3'],
  ])('separates words as the engine shows them: %s', async (_label, body, expected) => {
    proxy.setPage('https://example.com/blocks', `<html><head><title>No</title></head><body>${body}</body></html>`);
    expect(await loadPageText('https://example.com/blocks')).toBe(expected);
  });

  it('cuts the separated text, not the source, at 15000 units', async () => {
    proxy.setPage('https://example.com/cut', `<body>${'<p>ab</p>'.repeat(5000)}</body>`);
    const got = await loadPageText('https://example.com/cut');
    expect(got).toBe('ab\n\n'.repeat(3750));
  });

  it.each([
    ['shorter than the limit', 'abc', 'abc'],
    ['an empty body', '', ''],
    ['exactly at the limit', 'x'.repeat(15000), 'x'.repeat(15000)],
    // the emoji is two UTF-16 units: the cut keeps its first half only
    ['a character outside the BMP across the cut', 'a'.repeat(14999) + '😀tail', 'a'.repeat(14999) + '\ud83d'],
  ])('cuts the text at 15000 UTF-16 units: %s', async (_label, text, expected) => {
    proxy.setPage('https://example.com/long', `<html><body>${text}</body></html>`);
    const got = await loadPageText('https://example.com/long');
    expect(got.length).toBe(expected.length);
    expect(got).toBe(expected);
  });

  it('runs no script of the loaded page', async () => {
    proxy.setPage('https://example.com/s', '<body><script>globalThis.__ran = true</script>ok</body>');
    expect(await loadPageText('https://example.com/s')).toBe('globalThis.__ran = trueok');
    expect((globalThis as { __ran?: boolean }).__ran).toBeUndefined();
  });

  it.each([
    [
      'a target the proxy cannot reach (contents null)',
      () =>
        proxy.fail({
          status: 200,
          body: { contents: null, status: { url: 'https://example.com/missing', error: { code: 'ENOTFOUND' } } },
          contentType: 'application/json',
        }),
      'Could not fetch page contents',
    ],
    [
      'an error status with a JSON body',
      () => proxy.fail({ status: 500, body: { error: 'upstream' }, contentType: 'application/json' }),
      'Could not fetch page contents',
    ],
    [
      'empty contents',
      () => proxy.fail({ status: 200, body: { contents: '' }, contentType: 'application/json' }),
      'Could not fetch page contents',
    ],
  ])('%s', async (_label, arrange, message) => {
    arrange();
    expect(await failureOf(loadPageText('https://example.com/missing'))).toBe(message);
  });

  it('passes the JSON parser message on for an HTML error page', async () => {
    const html = '<html><body><h1>502 Bad Gateway</h1></body></html>';
    proxy.fail({ status: 502, body: html });
    let parserMessage = '';
    try {
      JSON.parse(html);
    } catch (error) {
      parserMessage = (error as Error).message;
    }
    expect(await failureOf(loadPageText('https://example.com/'))).toBe(parserMessage);
  });

  it('fails with the engine message when the proxy cannot be reached', async () => {
    await proxy.down();
    try {
      const message = await failureOf(loadPageText('https://example.com/'));
      expect(message).not.toBe('');
      expect(message).not.toBe('Request timeout - URL took too long to load');
    } finally {
      await proxy.up();
    }
  });
});

describe('the 10 s deadline covers only the answer head', () => {
  const realTurn = () => new Promise((resolve) => realSetTimeout(resolve, 5));

  async function settle<T>(promise: Promise<T>, stepMs: number, maxSteps: number): Promise<T | Error> {
    let outcome: { value: T | Error } | undefined;
    promise.then(
      (value) => (outcome = { value }),
      (error: Error) => (outcome = { value: error }),
    );
    for (let i = 0; i < maxSteps && !outcome; i++) {
      await vi.advanceTimersByTimeAsync(stepMs);
      await realTurn();
    }
    if (!outcome) throw new Error('did not settle');
    return outcome.value;
  }

  // Fake time is moved to just before and just after the deadline, the request having reached
  // the proxy first, so both a shorter and a longer deadline show.
  it.each([
    ['a head 9.9 s late is in time', 9_900, 'in time'],
    ['no head by 10 s times out then and not before', Infinity, 'Request timeout - URL took too long to load'],
  ])('%s', async (_label, headAfterMs, expected) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    proxy.setPage('https://example.com/late', '<body>in time</body>');
    proxy.stallHead(headAfterMs);
    let outcome: { value: string | Error } | undefined;
    loadPageText('https://example.com/late').then(
      (value) => (outcome = { value }),
      (error: Error) => (outcome = { value: error }),
    );
    while (proxy.requestsTo('/get').length === 0) await realTurn();
    const moveTo = async (ms: number, from: number) => {
      await vi.advanceTimersByTimeAsync(ms - from);
      for (let i = 0; i < 20 && !outcome; i++) await realTurn();
    };

    await moveTo(9_999, 0);
    if (headAfterMs > 10_000) expect(outcome).toBeUndefined();
    await moveTo(10_000, 9_999);
    expect(outcome).toBeDefined();
    const value = outcome!.value;
    expect(value instanceof Error ? value.message : value).toBe(expected);
  });

  it('reads a body to its end even when it takes longer than the deadline', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const text = 'z'.repeat(300);
    proxy.setPage('https://example.com/trickle', `<body>${text}</body>`);
    // about 8 pieces 3 s apart: well past 10 s after the head
    proxy.slowBody({ chunkBytes: 64, gapMs: 3000 });
    const outcome = await settle(loadPageText('https://example.com/trickle'), 1000, 60);
    expect(outcome).toBe(text);
  });
});
