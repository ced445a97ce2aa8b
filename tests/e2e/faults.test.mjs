// Faults of the outside peers and of stored data, through the real window:
// what the person sees, and that nothing stored before the fault is lost.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, By, PORTS } from './harness.mjs';
import { DEFAULT_ACCOUNT } from '../fakes/accountServer.mjs';
import {
  EULA_KEY, SESSION_KEY, SETTINGS_KEY, THEME_KEY,
  historyGroup, openTab, outsideThePage, readStore, resultCards, signIn, submitLogin, submitSearch,
  textOf, typeInto, waitForElementText,
} from './faults-page.mjs';

const MODEL = 'llama3.2:latest';
const SETTINGS = {
  theme: 'light',
  ollamaHost: '127.0.0.1',
  ollamaPort: PORTS.model,
  selectedModel: MODEL,
  scoringModel: '',
  brandVoice: '',
  authorBio: '',
};

/** The post text inside a scoring prompt. */
const postOf = (prompt) => /\nPost: "([\s\S]*)"\n/.exec(prompt)?.[1] ?? '';

/** Seeds the terms flag (and settings) and starts the app again so start-up reads them. */
async function seedAndRestart(app, settings) {
  await app.run(
    (eula, key, value) => {
      localStorage.setItem(eula, 'true');
      if (value) localStorage.setItem(key, value);
    },
    EULA_KEY,
    SETTINGS_KEY,
    settings ? JSON.stringify(settings) : null,
  );
  await app.restart();
}

// ------------------------------------------------------------ account server

describe('account server faults', () => {
  let app;
  let account;
  const QUERY = 'Seed Garden';

  before(async () => {
    app = await launchApp({ fakes: { account: true } });
    account = app.fakes.account;
    account.scriptPosts(4, 3, { text: (i) => `garden post ${i}` });
    await seedAndRestart(app);
  });
  after(async () => {
    await app?.quit();
  });

  const loginCases = [
    { name: 'connection refused', arrange: () => account.down(), restore: () => account.up(), banner: /^Login failed: \S.*$/ },
    {
      name: '500 with an HTML body',
      arrange: () => account.fail('createSession', { status: 500, body: '<html><body><h1>Internal Server Error</h1></body></html>', contentType: 'text/html' }),
      banner: /^Login failed: HTTP 500$/,
    },
    { name: '429', arrange: () => account.rateLimit('createSession'), banner: /^Login failed: Rate limited\. Please wait before trying again\.$/ },
  ];

  test('a sign-in the account server refuses or fails shows why, stores nothing, and the next sign-in works', async (t) => {
    for (const c of loginCases) {
      await c.arrange();
      await submitLogin(app);
      const text = await waitForElementText(app, '[data-testid="auth-error"]', (t) => c.banner.test(t.replace(/\s*✕$/, '')), {
        message: `${c.name}: no sign-in banner`,
      });
      assert.doesNotMatch(text, /undefined|\[object/, c.name);
      t.diagnostic(`${c.name}: ${text}`);
      assert.ok(await app.driver.findElement(By.css('[data-testid="sign-in"]')), `${c.name}: the sign-in form is gone`);
      assert.equal(await app.run((k) => localStorage.getItem(k), SESSION_KEY), null, `${c.name}: a session was stored`);
      account.resetRules();
      await c.restore?.();
    }
    await signIn(app);
    assert.equal(await textOf(app, '[data-testid="auth-error"]'), null);
  });

  const searchCases = [
    { name: 'connection refused', arrange: () => account.down(), restore: () => account.up(), banner: /^Search failed: \S.*$/ },
    {
      name: '500 with an HTML body',
      arrange: () => account.fail('searchPosts', { status: 500, body: '<!doctype html><html><body>Bad gateway</body></html>', contentType: 'text/html' }),
      banner: /^Search failed: HTTP 500$/,
    },
    { name: '429', arrange: () => account.rateLimit('searchPosts'), banner: /^Search failed: Rate limited\. Please wait before trying again\.$/ },
    // The one real wait: the engine's 30 s deadline on a head that never comes.
    { name: 'stalled past the deadline', arrange: () => account.stall('searchPosts', { part: 'head' }), banner: /^Search failed: Request timeout after 30000ms$/, timeout: 50000 },
  ];

  test('a failed search shows the cause, files a run of no posts, and keeps every stored person and run', async (t) => {
    await submitSearch(app, QUERY);
    await app.driver.wait(async () => (await resultCards(app)).length === 4, 15000, 'the first search showed no posts');
    await app.driver.wait(async () => (await historyGroup(app, QUERY.toLowerCase()))?.runs.length === 1, 15000, 'the first run was not filed');
    const people = await readStore(app, 'people');
    assert.equal(people.length, 3);

    for (const [i, c] of searchCases.entries()) {
      await c.arrange();
      await submitSearch(app, QUERY);
      const text = await waitForElementText(app, '[data-testid="search-error"]', (t) => c.banner.test(t.replace(/\s*✕$/, '')), {
        timeout: c.timeout ?? 15000,
        message: `${c.name}: no search banner`,
      });
      assert.doesNotMatch(text, /undefined|\[object/, c.name);
      t.diagnostic(`${c.name}: ${text}`);
      await app.waitFor('[data-testid="no-posts"]');
      assert.equal((await resultCards(app)).length, 0, c.name);
      assert.ok(await app.run(() => !document.querySelector('[data-testid="search-submit"]').disabled), `${c.name}: search stays busy`);
      await app.driver.wait(async () => (await historyGroup(app, QUERY.toLowerCase()))?.runs.length === i + 2, 15000, `${c.name}: no run filed`);
      const group = await historyGroup(app, QUERY.toLowerCase());
      assert.equal(group.runs[0].totalPosts, 0, c.name);
      assert.equal(group.runs.at(-1).totalPosts, 4, `${c.name}: the first run changed`);
      assert.deepEqual(await readStore(app, 'people'), people, `${c.name}: people changed`);
      account.resetRules();
      await c.restore?.();
    }

    // The server back: the same search works again and the banner goes.
    await submitSearch(app, QUERY);
    await app.driver.wait(async () => (await resultCards(app)).length === 4, 15000, 'no posts after the server came back');
    assert.equal(await textOf(app, '[data-testid="search-error"]'), null);
  });
});
