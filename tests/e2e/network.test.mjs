// The page's network clients in the real engine: what the loopback peers see
// from the app://localhost origin (CORS, preflights, Origin headers), a
// streamed generation cut at awkward bytes arriving whole, and the start-up
// resume of a stored session with and without a working refresh.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { launchApp } from './harness.mjs';
import { openTab, seedAndRestart, settingsRecord, typeInto } from './pageActions.mjs';
import { DEFAULT_ACCOUNT } from '../fakes/accountServer.mjs';
import { DEFAULT_MODELS, ndjsonLines, tokenize } from '../fakes/modelServer.mjs';

const ORIGIN = 'app://localhost';
const MODEL = DEFAULT_MODELS[0].name;
const KEYWORD_ANSWER = 'café crème, naïve ☕ art,, Grüße 🌍 ,';
const KEYWORDS = ['café crème', 'naïve ☕ art', 'Grüße 🌍'];

// The answer's NDJSON body cut inside each multi-byte character and inside JSON lines.
const body = Buffer.from(ndjsonLines(MODEL, tokenize(KEYWORD_ANSWER)).map((l) => `${l}\n`).join(''));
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
    const pills = await app.run(() => [...document.querySelectorAll('[data-testid="keyword-pills"] button')].map((b) => b.textContent.trim()));
    assert.deepEqual(pills, KEYWORDS.map((k) => `+ ${k}`));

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

  test('when the refresh fails at start-up the stored session stays, and searches carry its access token', async () => {
    const account = app.fakes.account;
    // The session stored by the last start-up's refresh.
    const stored = account.issuedSessions.at(-1);
    account.expireRefreshTokens();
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
});
