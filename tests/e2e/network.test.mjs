// The page's network clients in the real engine: what the peers see from the
// app://localhost origin (CORS, preflights, Origin headers), a streamed
// generation cut at awkward bytes arriving whole, a model server at an address
// beyond loopback, and the sign-in across restarts: its resume with and
// without a working refresh, and an access token that runs out.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { networkInterfaces } from 'node:os';
import { By } from 'selenium-webdriver';
import { launchApp } from './harness.mjs';
import { NO_PRIVATE_NETWORK } from './netns.mjs';
import {
  SESSION_KEY,
  answerConfirm,
  chooseOption,
  openTab,
  seedAndRestart,
  settingsRecord,
  signIn,
  submitSearch,
  textOf,
  typeInto,
} from './pageActions.mjs';
import { ACCESS_TOKEN_LIFETIME_MS, DEFAULT_ACCOUNT, REFRESH_GRACE_MS } from '../fakes/accountServer.mjs';
import { DEFAULT_MODELS, ndjsonLines, start as startModelServer, tokenize } from '../fakes/modelServer.mjs';

const ORIGIN = 'app://localhost';
const MODEL = DEFAULT_MODELS[0].name;
const KEYWORD_ANSWER = 'café crème, naïve ☕ art,, Grüße 🌍 ,';
const KEYWORDS = ['café crème', 'naïve ☕ art', 'Grüße 🌍'];

// The answer's NDJSON body cut inside each multi-byte character and inside JSON lines.
const body = Buffer.from(
  ndjsonLines(MODEL, tokenize(KEYWORD_ANSWER))
    .map((l) => `${l}\n`)
    .join(''),
);
const splits = [];
for (const ch of ['é', 'ï', '☕', 'ü', '🌍']) {
  const at = body.indexOf(Buffer.from(ch));
  for (let k = 1; k < Buffer.byteLength(ch); k++) splits.push(at + k);
}
splits.push(body.indexOf(Buffer.from('"response"')) + 4);

const SETTINGS = settingsRecord({ selectedModel: MODEL });

let app;
let driver;

before(async () => {
  app = await launchApp({
    fakes: {
      account: true,
      model: { answer: ({ prompt }) => (prompt.startsWith('Extract') ? { text: KEYWORD_ANSWER, splits, gapMs: 20 } : 'unexpected') },
    },
  });
  app.fakes.model.clearRequests();
  await seedAndRestart(app, SETTINGS);
  driver = app.driver;
  await app.setWindowSize(1400, 900);
});

after(async () => {
  await app?.quit();
});

describe('model server', () => {
  test('the start-up connection test reaches the stored address from app://localhost and reads the model list', async () => {
    await openTab(app, 'Settings');
    await app.waitForText('Ollama Connected');
    const tags = app.fakes.model.requestsTo('/api/tags');
    assert.ok(tags.length >= 1, 'no /api/tags request');
    for (const req of tags) {
      assert.equal(req.method, 'GET');
      assert.equal(req.origin, ORIGIN);
      assert.equal(req.headers['content-type'], undefined);
    }
    const options = await app.run(() => [...document.querySelectorAll('#settings-model option')].map((o) => o.value));
    assert.deepEqual(options, ['', ...DEFAULT_MODELS.map((m) => m.name)]);
  });

  test('a keyword answer streamed in pieces cut inside characters arrives whole', async () => {
    await openTab(app, 'Search');
    await app.clickText('Paste Text');
    await typeInto(app, '[data-testid="context-wizard"] textarea', 'Coffee culture in Europe');
    app.fakes.model.clearRequests();
    await app.clickText('Extract Keywords');
    await app.waitFor('[data-testid="keyword-pills"] button');
    const pills = await app.run(() =>
      [...document.querySelectorAll('[data-testid="keyword-pills"] button')].map((b) => b.textContent.trim()),
    );
    assert.deepEqual(
      pills,
      KEYWORDS.map((k) => `+ ${k}`),
    );

    const [gen, ...rest] = app.fakes.model.generateRequests();
    assert.equal(rest.length, 0);
    assert.equal(gen.origin, ORIGIN);
    assert.deepEqual(Object.keys(gen.json), ['model', 'prompt', 'stream', 'options']);
    assert.deepEqual([gen.json.model, gen.json.stream, gen.json.options], [MODEL, true, { num_ctx: 4096 }]);
    assert.match(gen.json.prompt, /\nText: Coffee culture in Europe\n/);
    // The JSON content type makes the engine ask first; a stock Ollama allows it.
    const preflight = app.fakes.model.requests.find((r) => r.method === 'OPTIONS' && r.path === '/api/generate');
    assert.ok(preflight, 'no preflight for the generation');
    assert.equal(preflight.origin, ORIGIN);
  });
});

/** An IPv4 address outside 127.0.0.0/8 (in make test's namespace, 10.203.0.1), or null. */
function addressBeyondLoopback() {
  const all = Object.values(networkInterfaces()).flat();
  return all.find((a) => a?.family === 'IPv4' && !a.address.startsWith('127.'))?.address ?? null;
}

describe('model server on another machine', () => {
  // Outside a namespace of its own the address would be one of this machine's real interfaces.
  const address = NO_PRIVATE_NETWORK ? null : addressBeyondLoopback();
  const skip =
    NO_PRIVATE_NETWORK ??
    (address
      ? false
      : 'no address beyond loopback in this namespace: give it one, as make test does ' +
        '(ip addr add 10.203.0.1/24 on a dummy interface or on lo)');

  test('a model server at an address beyond loopback connects from app://localhost over plain HTTP and generates', { skip }, async () => {
    const REMOTE_MODEL = 'mistral:latest';
    const remote = await startModelServer({ host: address, models: [{ name: REMOTE_MODEL }], answer: () => 'oolong, kettle, tea house' });
    try {
      await openTab(app, 'Settings');
      await typeInto(app, '#settings-host', address);
      await typeInto(app, '#settings-port', String(remote.port));
      await app.clickText('Save Settings');
      // The status stays green from the loopback server: the list shows when the new address answered.
      const offered = () => app.run(() => [...document.querySelectorAll('#settings-model option')].map((o) => o.value).join(' '));
      await driver.wait(async () => (await offered()) === ` ${REMOTE_MODEL}`, 10000, 'the model list of the other address did not show');
      await app.waitForText('Ollama Connected');
      assert.ok(remote.requestsTo('/api/tags').length > 0 && remote.requestsTo('/api/tags').every((r) => r.origin === ORIGIN));
      await chooseOption(app, '#settings-model', REMOTE_MODEL);
      await app.clickText('Save Settings');
      await app.waitForText('Ollama Connected');

      await openTab(app, 'Search');
      await app.clickText('Paste Text');
      await typeInto(app, '[data-testid="context-wizard"] textarea', 'Tea houses of Taipei');
      await app.clickText('Extract Keywords');
      await app.waitFor('[data-testid="keyword-pills"] button');
      const pills = await app.run(() =>
        [...document.querySelectorAll('[data-testid="keyword-pills"] button')].map((b) => b.textContent.trim()),
      );
      assert.deepEqual(pills, ['+ oolong', '+ kettle', '+ tea house']);
      const [gen] = remote.generateRequests();
      assert.deepEqual([gen.origin, gen.json.model], [ORIGIN, REMOTE_MODEL]);
      assert.ok(
        remote.requests.some((r) => r.method === 'OPTIONS' && r.path === '/api/generate'),
        'no preflight for the generation',
      );
    } finally {
      // Back to the loopback fake for what follows.
      await openTab(app, 'Settings');
      await typeInto(app, '#settings-host', SETTINGS.ollamaHost);
      await typeInto(app, '#settings-port', String(SETTINGS.ollamaPort));
      await app.clickText('Save Settings');
      await app.waitForText('Ollama Connected');
      await chooseOption(app, '#settings-model', MODEL);
      await app.clickText('Save Settings');
      await remote.close();
    }
  });
});

describe('account server', () => {
  test('a session signed in on the page is resumed at start-up through one refresh', async () => {
    const account = app.fakes.account;
    await openTab(app, 'Settings');
    await typeInto(app, '#settings-handle', DEFAULT_ACCOUNT.handle);
    await typeInto(app, '#settings-app-password', DEFAULT_ACCOUNT.password);
    await driver.findElement(By.css('[data-testid="sign-in"] button[type="submit"]')).click();
    await app.waitForText(`Logged in as @${DEFAULT_ACCOUNT.handle}`);
    const [login] = account.requestsTo('com.atproto.server.createSession');
    assert.equal(login.origin, ORIGIN);
    assert.equal(login.headers['content-type'], 'application/json');
    assert.deepEqual(login.json, { identifier: DEFAULT_ACCOUNT.handle, password: DEFAULT_ACCOUNT.password });
    assert.equal(login.headers.authorization, undefined);

    const sealed = await app.run(() => localStorage.getItem('CapacitorStorage.bluesky_session'));
    assert.ok(sealed && !sealed.includes(DEFAULT_ACCOUNT.handle), 'the stored session is not sealed');

    account.clearRequests();
    driver = await app.restart();
    await openTab(app, 'Settings');
    await app.waitForText(`Logged in as @${DEFAULT_ACCOUNT.handle}`);
    const refreshes = account.requestsTo('com.atproto.server.refreshSession');
    assert.equal(refreshes.length, 1);
    assert.equal(refreshes[0].origin, ORIGIN);
    assert.equal(account.tokenKind(refreshes[0].headers.authorization.slice('Bearer '.length)), 'refresh');
    const preflight = account.requests.find((r) => r.method === 'OPTIONS' && r.path.endsWith('refreshSession'));
    assert.ok(preflight, 'no preflight for the refresh');
    assert.match(preflight.headers['access-control-request-headers'], /authorization/);
  });

  test('when the refresh fails at start-up without a refusal the stored session stays, and searches carry its access token', async () => {
    const account = app.fakes.account;
    // The session stored by the last start-up's refresh.
    const stored = account.issuedSessions.at(-1);
    account.fail('refreshSession', {
      status: 503,
      body: { error: 'ServiceUnavailable', message: 'Service Unavailable' },
      times: 1,
    });
    account.clearRequests();
    account.scriptPosts(3, 2);
    driver = await app.restart();
    await openTab(app, 'Settings');
    await app.waitForText(`Logged in as @${DEFAULT_ACCOUNT.handle}`);
    assert.equal(account.requestsTo('com.atproto.server.refreshSession').length, 1);

    await openTab(app, 'Search');
    await typeInto(app, '#search-query', 'coffee beans');
    await driver.findElement(By.css('[data-testid="search-submit"]')).click();
    await driver.wait(async () => (await driver.findElements(By.css('[data-testid="results"] .post-card'))).length === 3, 15000);
    const [search] = account.requestsTo('app.bsky.feed.searchPosts');
    assert.equal(search.rawQuery, 'q=coffee+beans&limit=25&sort=latest');
    assert.equal(search.origin, ORIGIN);
    const token = search.headers.authorization.slice('Bearer '.length);
    assert.equal(account.tokenKind(token), 'access');
    assert.equal(token, stored.accessJwt);
  });

  test('a refresh answered 200 without a session keeps the stored one, which the next start refreshes', async () => {
    const account = app.fakes.account;
    const stored = account.issuedSessions.at(-1);
    const issued = account.issuedSessions.length;
    account.fail('refreshSession', { status: 200, body: {}, times: 1 });
    account.clearRequests();
    driver = await app.restart();
    await openTab(app, 'Settings');
    await app.waitForText(`Logged in as @${DEFAULT_ACCOUNT.handle}`);
    assert.equal(account.requestsTo('com.atproto.server.refreshSession').length, 1);

    account.clearRequests();
    driver = await app.restart();
    await openTab(app, 'Settings');
    await app.waitForText(`Logged in as @${DEFAULT_ACCOUNT.handle}`);
    const [refresh] = account.requestsTo('com.atproto.server.refreshSession');
    assert.equal(refresh.headers.authorization, `Bearer ${stored.refreshJwt}`);
    assert.equal(account.issuedSessions.length, issued + 1, 'the stored refresh token was not taken');
  });
});

describe('tokens that run out', () => {
  const LOGGED_IN = `Logged in as @${DEFAULT_ACCOUNT.handle}`;

  /**
   * Searches from the Search page; resolves to the banner text, or null once the posts show. The
   * page keeps the last search's posts until the answer: only what it shows once this search has
   * reached the server and is no longer busy is this search's outcome.
   */
  async function searchShows(query) {
    const searches = () => app.fakes.account.requestsTo('app.bsky.feed.searchPosts').length;
    const before = searches();
    await submitSearch(app, query);
    let outcome;
    await driver.wait(
      async () => {
        if (searches() === before) return false;
        const page = await app.run(() => ({
          busy: document.querySelector('[data-testid="search-submit"]')?.innerText.trim() === 'Searching...',
          banner: document.querySelector('[data-testid="search-error"]')?.innerText.trim().replace(/\s*✕$/, '') ?? null,
          posts: document.querySelectorAll('[data-testid="results"] .post-card').length,
        }));
        if (page.busy) return false;
        if (page.banner?.startsWith('Search failed')) outcome = page.banner;
        else if (page.posts > 0) outcome = null;
        return outcome !== undefined;
      },
      15000,
      `the search for ${query} neither showed posts nor failed`,
    );
    return outcome;
  }

  test("an access token that runs out while the program runs is kept until a restart: a search then shows the server's message", async () => {
    const account = app.fakes.account;
    account.scriptPosts(3, 2);
    // A sign-in of its own, so the refresh token is a fresh one.
    await openTab(app, 'Settings');
    await app.clickText('Logout');
    await answerConfirm(app, true);
    await signIn(app);
    assert.equal(await searchShows('green tea'), null);

    account.advanceClock(ACCESS_TOKEN_LIFETIME_MS);
    account.clearRequests();
    assert.equal(await searchShows('green tea'), 'Search failed: Token has expired');
    assert.equal(account.requestsTo('com.atproto.server.refreshSession').length, 0, 'the program renewed the sign-in while it ran');
    await openTab(app, 'Settings');
    await app.waitForText(LOGGED_IN);

    // The next start refreshes the session and the searches work again.
    driver = await app.restart();
    await openTab(app, 'Settings');
    await app.waitForText(LOGGED_IN);
    assert.equal(account.requestsTo('com.atproto.server.refreshSession').length, 1);
    assert.equal(await searchShows('green tea'), null);
    assert.equal(
      account.requestsTo('app.bsky.feed.searchPosts').at(-1).headers.authorization,
      `Bearer ${account.issuedSessions.at(-1).accessJwt}`,
    );
  });

  test('a stored refresh token already used elsewhere is refused at the start-up refresh: signed out, told why, nothing stored', async () => {
    const account = app.fakes.account;
    // The session the last start stored; another copy of the data folder refreshes with it first.
    const stored = account.issuedSessions.at(-1);
    const elsewhere = await fetch(`${account.url}/xrpc/com.atproto.server.refreshSession`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${stored.refreshJwt}` },
    });
    assert.equal(elsewhere.status, 200);
    await elsewhere.arrayBuffer();
    account.advanceClock(REFRESH_GRACE_MS);

    account.clearRequests();
    driver = await app.restart();
    await openTab(app, 'Settings');
    await app.waitFor('input[type="password"]');
    const [refresh] = account.requestsTo('com.atproto.server.refreshSession');
    assert.equal(refresh.headers.authorization, `Bearer ${stored.refreshJwt}`);
    assert.equal(await textOf(app, '[data-testid="sign-in-expired"]'), 'Your saved sign-in has expired. Please log in again.');
    assert.ok(!(await app.run(() => document.body.innerText)).includes(LOGGED_IN));
    assert.equal(await app.run((key) => localStorage.getItem(key), SESSION_KEY), null, 'the refused session is still stored');
  });
});
