import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { start as startProxy, type FetchProxy } from '../tests/fakes/fetchProxy.mjs';

const proxyBase = vi.hoisted(() => ({ url: '' }));
vi.mock('./config', async (original) => ({
  ...(await original<typeof import('./config')>()),
  get FETCH_PROXY_URL() {
    return proxyBase.url;
  },
}));

import { bodyText, loadPageText, pageText } from './loadPageText';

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
    // The fake proxy hands on the target's 404 for an address it does not have.
    expect(await failureOf(loadPageText(address))).toBe('the page answered 404');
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
    [
      'elements inside preformatted text, which keep its lines and indentation',
      '<pre><code>def f():\n    <span class="k">return</span>  1\n\n\t<b>x</b></code></pre>after',
      'def f():\n    return  1\n\n\tx\nafter',
    ],
    ['text after preformatted text, whose white space shrinks again', '<pre>a  =  1</pre>then   more\n  text', 'a  =  1\nthen more text'],
    [
      'a heading of each level followed by inline text',
      '<h1>Energy</h1>at home<h2>Introduction</h2>Solar <b>panels</b><h3>c</h3>d<h4>e</h4>f<h5>g</h5>h<h6>i</h6>j',
      'Energy\nat home\nIntroduction\nSolar panels\nc\nd\ne\nf\ng\nh\ni\nj',
    ],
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
    expect(await loadPageText('https://example.com/s')).toBe('ok');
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

  it.each([
    // the site's status as the proxy reports it -> the failure, or null when the page is read
    [404, 'the page answered 404'],
    [400, 'the page answered 400'],
    [410, 'the page answered 410'],
    [503, 'the page answered 503'],
    [200, null],
    [399, null],
    ['404', null],
    [null, null],
  ])('a site that answered %j: %j', async (httpCode, failure) => {
    const address = 'https://example.com/status';
    proxy.fail({
      status: 200,
      body: { contents: '<h1>404 Not Found</h1><p>nginx</p>', status: { url: address, http_code: httpCode } },
      contentType: 'application/json',
    });
    const outcome = loadPageText(address);
    if (failure === null) expect(await outcome).toBe('404 Not Found\n\nnginx');
    else expect(await failureOf(outcome)).toBe(failure);
  });

  it.each([
    ['no status member', { contents: '<p>kept</p>' }],
    ['a status that is no record', { contents: '<p>kept</p>', status: 'fine' }],
    ['a status without its code', { contents: '<p>kept</p>', status: { url: 'https://example.com/' } }],
  ])('an answer with %s is read as its contents', async (_label, body) => {
    proxy.fail({ status: 200, body, contentType: 'application/json' });
    expect(await loadPageText('https://example.com/')).toBe('kept');
  });

  it('fails for the status before it looks at the contents', async () => {
    proxy.fail({ status: 200, body: { contents: '', status: { http_code: 500 } }, contentType: 'application/json' });
    expect(await failureOf(loadPageText('https://example.com/'))).toBe('the page answered 500');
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

const body = (html: string) => new DOMParser().parseFromString(html, 'text/html').body;

describe('what the engine never shows gives no text', () => {
  it.each([
    ['scripts and styles', 'a<script>var tracker = 1;</script>b<style>p { color: red }</style>c', 'abc'],
    [
      'a script in a paragraph of its own',
      '<p>one</p><script type="application/ld+json">{"@type":"Article"}</script><p>two</p>',
      'one\n\ntwo',
    ],
    ['a template', 'a<template><p>card</p></template>b', 'ab'],
    // parsed as elements here, scripting being off in a parsed document
    ['noscript', '<p>one</p><noscript><p>Please enable JavaScript</p></noscript><p>two</p>', 'one\n\ntwo'],
    ['raw markup in noembed and noframes', 'a<noembed><b>x</b></noembed>b<noframes><p>y</p></noframes>c', 'abc'],
    ["a title in the body and an icon's tooltip", 'a<title>Tab</title>b<svg><title>Copy</title><path d="M0 0"/></svg>c', 'abc'],
    ['the options of a datalist', 'a<datalist><option>one</option></datalist>b', 'ab'],
    ['hidden elements', '<p>one</p><div hidden><p>Cookie settings</p></div><p>two <span hidden>(beta)</span>three</p>', 'one\n\ntwo three'],
    ['a closed dialog, and an open one', 'a<dialog><p>Search the docs</p></dialog>b<dialog open>c</dialog>d', 'ab\nc\nd'],
  ])('%s', (_label, html, expected) => {
    expect(pageText(html)).toBe(expected);
  });
});

describe("a control's words stand apart from their neighbours", () => {
  it.each([
    ['a label, a field and a button', '<label>Name</label><input><button>Click</button>', 'Name Click'],
    ['blanks of the source beside them, not doubled', 'a <button> b </button> c', 'a b c'],
    ['two buttons', '<button>one</button><button>two</button>', 'one two'],
    ['a button alone on its line', '<p>x</p><p><button>Go</button></p><p>y</p>', 'x\n\nGo\n\ny'],
    ['a select, with its chosen option', 'x<select><option>one</option><option selected>two</option></select>y', 'x two y'],
    ['a select choosing its first option itself', 'x<select><option>  one\n  more </option><option>two</option></select>y', 'x one more y'],
    ['an option with a label', '<select><option label="Short">A much longer text</option></select>', 'Short'],
    ['a list box with nothing chosen', 'x<select multiple><option>a</option><option>b</option></select>y', 'x y'],
    [
      'a list box with two chosen',
      '<select multiple><option selected>a</option><option>b</option><option selected>c</option></select>',
      'a c',
    ],
    ['a textarea, which keeps its lines', 'Note<textarea>line 1\n  line 2</textarea>end', 'Note line 1\n  line 2 end'],
    ['words after a textarea, whose white space shrinks again', '<textarea>a  b</textarea>then   more\n  text', 'a  b then more text'],
    ['a select in an SVG drawing, which is no control', 'a<svg><select>s</select></svg>b', 'a s b'],
  ])('%s', (_label, html, expected) => {
    expect(pageText(html)).toBe(expected);
  });
});

// Pages of every piece that holds a blank or a break back, in random order and depth.
function generatedPage(seed: number): string {
  let state = seed;
  const next = (n: number) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return (state >>> 16) % n;
  };
  const leaves = [
    'word',
    ' spaced  out ',
    '  ',
    '\n',
    'a&nbsp;b',
    '<br>',
    '<br> ',
    '<b>bold</b> ',
    '<pre>  kept  \n\n</pre>',
    '<pre>x\n  </pre>',
    '<button>Go</button>',
    '<select><option>one</option></select>',
    '<textarea> t </textarea>',
    '<span hidden>no</span>',
    '<script>no</script>',
    '<table><tr><td>c1 </td><td> c2</td></tr><tr><td>c3</td></tr></table>',
    '😀',
  ];
  const wrappers = ['p', 'div', 'li', 'span', 'i', 'pre', 'section', 'td'];
  const piece = (depth: number): string => {
    if (depth > 3 || next(3) === 0) return leaves[next(leaves.length)];
    const tag = wrappers[next(wrappers.length)];
    const inner = Array.from({ length: 1 + next(4) }, () => piece(depth + 1)).join('');
    return `<${tag}>${inner}</${tag}>`;
  };
  return Array.from({ length: 12 }, () => piece(0)).join('');
}

describe('the cut', () => {
  const pages: [string, string][] = [
    ['a blank before a paragraph', 'a <p>b</p>'],
    ['a br before a block', 'a<br><div>b</div>'],
    ['trailing blanks of preformatted text before a block', '<pre>a   </pre><p>b</p>'],
    ['a tab after a cell with a blank', '<table><tr><td>a </td><td>b</td></tr></table>'],
    ['a control between words', 'a<button>b</button>c <button>d</button><p>e</p>'],
    ...Array.from({ length: 40 }, (_, i): [string, string] => [`generated page ${i}`, generatedPage(i + 1)]),
  ];

  it.each(pages)('of %s, wherever it falls, is the start of the whole text', (_label, html) => {
    const page = body(html);
    const whole = bodyText(page);
    for (let limit = 0; limit <= whole.length + 1; limit++) {
      expect(bodyText(page, limit), `cut at ${limit}`).toBe(whole.slice(0, limit));
    }
  });

  it('leaves the text past it unread', () => {
    const page = body('<p>ab</p>'.repeat(10000));
    const far = page.children[9000].firstChild!;
    for (const key of ['data', 'nodeValue', 'textContent', 'wholeText'])
      Object.defineProperty(far, key, {
        get() {
          throw new Error('read text past the cut');
        },
      });
    expect(bodyText(page, 15000)).toBe('ab\n\n'.repeat(3750));
  });

  it.each([
    ['8,000 paragraphs', '<p>Paragraph number 1234 of the page</p>'.repeat(8000), 'Paragraph number 1234 of the page\n\n'],
    ['50,000 text nodes in one line', '<b>w</b> '.repeat(25000), 'w '],
  ])('of a page of %s is its first 15000 units', (_label, html, unit) => {
    expect(pageText(html)).toBe(unit.repeat(Math.ceil(15000 / unit.length)).slice(0, 15000));
  });
});

it('walks a page nested deeper than a call stack goes', () => {
  const page = body('<pre></pre>after');
  let inner: Element = page.firstElementChild!;
  // A recursive walk overflows this suite's stack near 9,500 levels, the leanest one near 11,200:
  // over twice that, and no more, as every level costs the DOM's own time to build.
  for (let i = 0; i < 25_000; i++) inner = inner.appendChild(page.ownerDocument.createElement(i % 2 ? 'div' : 'b'));
  inner.append('deep  down');
  expect(bodyText(page)).toBe('deep  down\nafter');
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
