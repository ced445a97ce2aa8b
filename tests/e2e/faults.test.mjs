// Faults of the outside peers and of stored data, through the real window:
// what the person sees, and that nothing stored before the fault is lost.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, By, PORTS } from './harness.mjs';
import { DEFAULT_ACCOUNT, makeAuthors, makePosts } from '../fakes/accountServer.mjs';
import { DEFAULT_MODELS, ndjsonLines } from '../fakes/modelServer.mjs';
import {
  SESSION_KEY,
  SETTINGS_KEY,
  THEME_KEY,
  answerConfirm,
  dismissBanner,
  historyGroup,
  openTab,
  readStore,
  removeDatabase,
  resultCards,
  seedAndRestart,
  settingsRecord,
  signIn,
  submitLogin,
  submitSearch,
  textOf,
  typeInto,
  visitWithoutPage,
  waitForElementText,
} from './pageActions.mjs';
import { startTagsHolder } from './faults-holder.mjs';

const MODEL = 'llama3.2:latest';
const SETTINGS = settingsRecord({ selectedModel: MODEL });

/** The post text inside a scoring prompt. */
const postOf = (prompt) => /\nPost: "([\s\S]*)"\n/.exec(prompt)?.[1] ?? '';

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
      arrange: () =>
        account.fail('createSession', {
          status: 500,
          body: '<html><body><h1>Internal Server Error</h1></body></html>',
          contentType: 'text/html',
        }),
      banner: /^Login failed: HTTP 500$/,
    },
    {
      name: '429',
      arrange: () => account.rateLimit('createSession'),
      banner: /^Login failed: Rate limited\. Please wait before trying again\.$/,
    },
    {
      // A captive portal's page in place of the session.
      name: '200 with an HTML body',
      arrange: () =>
        account.fail('createSession', {
          status: 200,
          body: '<html><body>Sign in to the hotel network</body></html>',
          contentType: 'text/html',
        }),
      banner: /^Login failed: \S/,
    },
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
      arrange: () =>
        account.fail('searchPosts', {
          status: 500,
          body: '<!doctype html><html><body>Bad gateway</body></html>',
          contentType: 'text/html',
        }),
      banner: /^Search failed: HTTP 500$/,
    },
    {
      name: '429',
      arrange: () => account.rateLimit('searchPosts'),
      banner: /^Search failed: Rate limited\. Please wait before trying again\.$/,
    },
    // The one real wait: the engine's 30 s deadline on a head that never comes.
    {
      name: 'stalled past the deadline',
      arrange: () => account.stall('searchPosts', { part: 'head' }),
      banner: /^Search failed: Request timeout after 30000ms$/,
      timeout: 50000,
    },
  ];

  test('a failed search shows the cause, files no run, and keeps every stored person and run', async (t) => {
    await submitSearch(app, QUERY);
    await app.driver.wait(async () => (await resultCards(app)).length === 4, 15000, 'the first search showed no posts');
    await app.driver.wait(
      async () => (await historyGroup(app, QUERY.toLowerCase()))?.runs.length === 1,
      15000,
      'the first run was not filed',
    );
    const people = await readStore(app, 'people');
    assert.equal(people.length, 3);

    for (const c of searchCases) {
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
      assert.deepEqual(
        (await historyGroup(app, QUERY.toLowerCase())).runs.map((r) => r.totalPosts),
        [4],
        `${c.name}: the runs changed`,
      );
      assert.deepEqual(await readStore(app, 'people'), people, `${c.name}: people changed`);
      account.resetRules();
      await c.restore?.();
    }

    // The server back: the same search works again and the banner goes; of all the searches, the two answered have runs.
    await submitSearch(app, QUERY);
    await app.driver.wait(async () => (await resultCards(app)).length === 4, 15000, 'no posts after the server came back');
    assert.equal(await textOf(app, '[data-testid="search-error"]'), null);
    await app.driver.wait(
      async () => (await historyGroup(app, QUERY.toLowerCase())).runs.length !== 1,
      15000,
      'the run of the answered search was not filed',
    );
    assert.deepEqual(
      (await historyGroup(app, QUERY.toLowerCase())).runs.map((r) => r.totalPosts),
      [4, 4],
    );
  });

  test('with the account server down at start-up the stored session stays signed in and serves the searches once it is back', async () => {
    const sealed = await app.run((k) => localStorage.getItem(k), SESSION_KEY);
    await account.down();
    try {
      await app.restart();
      await openTab(app, 'Settings');
      await app.waitForText(`Logged in as @${DEFAULT_ACCOUNT.handle}`);
      assert.equal(await app.run((k) => localStorage.getItem(k), SESSION_KEY), sealed);
    } finally {
      await account.up();
    }
    account.clearRequests();
    await submitSearch(app, QUERY);
    await app.driver.wait(async () => (await resultCards(app)).length === 4, 15000, 'the stored session did not serve the search');
    assert.equal(
      account.tokenKind(account.requestsTo('app.bsky.feed.searchPosts')[0].headers.authorization.slice('Bearer '.length)),
      'access',
    );
  });
});

// ------------------------------------------------------------ search answers with entries that are not posts

describe('search answers with entries that are not posts', () => {
  let app;
  let account;
  let model;
  const TOPIC = 'Odd answers';

  before(async () => {
    app = await launchApp({ fakes: { account: true, model: true } });
    ({ account, model } = app.fakes);
    await seedAndRestart(app, SETTINGS);
    await signIn(app);
  });
  after(async () => {
    await app?.quit();
  });

  const without = (entry, key) => Object.fromEntries(Object.entries(entry).filter(([k]) => k !== key));
  const scoredTexts = (since) =>
    model
      .generateRequests()
      .slice(since)
      .map((r) => postOf(r.json.prompt));
  const lookedUp = (since) =>
    account
      .requestsTo('app.bsky.actor.getProfiles')
      .slice(since)
      .flatMap((r) => r.query.getAll('actors'));

  /** Submits the search with the topic; resolves to its run once it is filed and its `cards` posts are scored. */
  async function search(query, entries, cards) {
    account.setPosts(entries);
    const id = query.toLowerCase();
    await submitSearch(app, query, TOPIC);
    await app.driver.wait(async () => (await historyGroup(app, id)) !== null, 15000, `${query}: no run filed`);
    await app.driver.wait(
      async () => {
        const shown = await resultCards(app);
        return shown.length === cards && shown.every((c) => c.badge);
      },
      15000,
      `${query}: not ${cards} scored cards`,
    );
    await app.driver.wait(
      async () => !(await app.run(() => !!document.querySelector('[data-testid="scoring-panel"]'))),
      15000,
      `${query}: the scoring run did not end`,
    );
    return (await historyGroup(app, id)).runs[0];
  }

  const pageIsWhole = () =>
    app.run(() => ['search-form', 'search-submit'].every((id) => !!document.querySelector(`[data-testid="${id}"]`)));

  test('only the posts among them are listed, scored, filed and harvested; a repeat shows once; the page stays whole', async () => {
    model.setAnswer(() => '80');
    const authors = makeAuthors(2, { prefix: 'odd' });
    const [stray] = makeAuthors(1, { prefix: 'stray' });
    const posts = makePosts(4, 2, { text: (i) => `odd answer post ${i}`, authors });
    const texts = posts.map((p) => p.record.text);

    // A post listed twice shows once. Listed twice, one of its cards stayed through every later answer.
    const repeat = { ...posts[0], record: { ...posts[0].record, text: 'odd answer post 0 again' } };
    await search('Odd Repeat', [posts[2], posts[0], repeat, posts[1]], 3);
    assert.deepEqual(
      (await resultCards(app)).map((c) => c.text),
      [texts[2], texts[0], texts[1]],
    );
    const [fresh] = makePosts(1, 1, {
      text: () => 'odd answer fresh post',
      authors: [authors[1]],
      start: Date.parse('2026-12-16T09:00:00.000Z'),
    });
    await search('Odd Repeat Next', [posts[0], fresh], 2);
    assert.deepEqual(
      (await resultCards(app)).map((c) => c.text),
      [texts[0], fresh.record.text],
    );

    // A post whose other members are of odd types is still a post, with a card of its own.
    posts[3] = {
      ...posts[3],
      author: { ...posts[3].author, displayName: 5, avatar: {} },
      indexedAt: 'soon',
      likeCount: '12',
      repostCount: null,
    };
    const [strayPost] = makePosts(1, 1, { text: () => 'not a post', authors: [stray] });
    const entries = [
      null,
      without(strayPost, 'record'),
      posts[0],
      without({ ...strayPost, uri: `${strayPost.uri}a` }, 'author'),
      posts[1],
      without(strayPost, 'uri'),
      repeat,
      posts[2],
      posts[3],
    ];
    const asked = model.generateRequests().length;
    const lookups = account.requestsTo('app.bsky.actor.getProfiles').length;
    const run = await search('Odd Answer', entries, 4);
    assert.deepEqual(
      (await resultCards(app)).map((c) => [c.text, c.badge]),
      texts.map((t) => [t, '80% Relevant']),
    );
    assert.ok(await pageIsWhole(), 'the search form is gone');
    assert.equal(await textOf(app, '[data-testid="search-error"]'), null);
    assert.deepEqual(scoredTexts(asked), texts);
    assert.deepEqual(
      [run.totalPosts, run.postsScoredForRelevance, run.relevantCount, run.totalRelevanceScore, run.totalLikes, run.authorDids],
      [4, 4, 4, 320, 3, authors.map((a) => a.did)],
    );
    assert.deepEqual(lookedUp(lookups).sort(), authors.map((a) => a.did).sort());
    assert.ok(!(await readStore(app, 'people')).some((p) => p.did === stray.did), 'the author of an entry that is no post was harvested');
    const odd = await app.run(() => {
      const card = [...document.querySelectorAll('.post-card')].at(-1);
      const text = (id) => card.querySelector(`[data-testid="${id}"]`).innerText.replace(/\s+/g, ' ').trim();
      return { name: text('author-name'), img: !!card.querySelector('img'), time: text('post-time'), counts: text('post-counts') };
    });
    assert.deepEqual(odd, { name: posts[3].author.handle, img: false, time: '', counts: '❤ 0 ↻ 0 💬 0' });
    await app.screenshot('search-odd-answer');

    // With none left it is a search of no results: nothing scored, a run of no posts.
    const before = model.generateRequests().length;
    const none = await search('Odd Answer None', [null, without(strayPost, 'author'), without(strayPost, 'record')], 0);
    await app.waitFor('[data-testid="no-posts"]');
    assert.ok(await pageIsWhole(), 'the search form is gone');
    assert.equal(none.totalPosts, 0);
    assert.equal(model.generateRequests().length, before);
    assert.equal(await textOf(app, '[data-testid="search-error"]'), null);
  });
});

// ------------------------------------------------------------ model server and fetch proxy

describe('model server and fetch proxy faults', () => {
  let app;
  let account;
  let model;
  const TOPIC = 'Loose leaf tea';

  before(async () => {
    app = await launchApp({ fakes: { account: true, model: true, proxy: true } });
    ({ account, model } = app.fakes);
    await seedAndRestart(app, SETTINGS);
    await signIn(app);
  });
  after(async () => {
    await app?.quit();
  });

  /** Posts whose texts name the case, then the search road with a topic; resolves once scoring has ended. */
  async function scoredSearch(query) {
    account.scriptPosts(4, 4, { text: (i) => `${query} post ${i}` });
    const asked = model.generateRequests().length;
    await submitSearch(app, query, TOPIC);
    await app.driver.wait(async () => model.generateRequests().length > asked, 15000, `${query}: scoring never started`);
    return asked;
  }

  const scoringEnded = () =>
    app.driver.wait(
      async () => !(await app.run(() => !!document.querySelector('[data-testid="scoring-panel"]'))),
      30000,
      'the scoring run did not end',
    );

  const attemptsFor = (since, text) =>
    model
      .generateRequests()
      .slice(since)
      .filter((r) => postOf(r.json.prompt) === text).length;

  const modelCases = [
    {
      name: 'the server dies after two scores',
      query: 'Tea Dies',
      arrange: () => {
        model.setAnswer(() => '75');
        model.goDownAfter(2);
      },
      during: /^Scoring failed: Generation failed: \S/,
      ends: /^2 of 4 posts could not be scored: Scoring failed: Generation failed: \S/,
      badges: ['75% Relevant', '75% Relevant', null, null],
      restore: () => model.up(),
    },
    {
      name: 'error lines instead of an answer',
      query: 'Tea Lines',
      arrange: (query) =>
        model.setAnswer(({ prompt }) =>
          postOf(prompt) === `${query} post 1` ? { lines: ['{"error":"model runner has unexpectedly stopped"}'] } : '64',
        ),
      during: /^Scoring failed: Generation failed: model runner has unexpectedly stopped$/,
      ends: /^1 of 4 posts could not be scored: Scoring failed: Generation failed: model runner has unexpectedly stopped$/,
      badges: ['64% Relevant', null, '64% Relevant', '64% Relevant'],
      attempts: { 1: 3, 0: 1, 2: 1, 3: 1 },
    },
    {
      // The stream of one post stops after its first line; the fake then resets the connection.
      // The engine reads such a cut body as complete: only the last line's "done": false shows it.
      name: 'a body that stalls and is cut',
      query: 'Tea Cut',
      arrange: (query) => {
        // Cut twice, so the banner stands through both waits before the third attempt.
        let cuts = 0;
        model.setAnswer(({ prompt, model: name }) => {
          if (postOf(prompt) !== `${query} post 2` || cuts === 2) return postOf(prompt).endsWith('post 2') ? '81' : '70';
          cuts += 1;
          const lines = ndjsonLines(name, ['80']);
          setImmediate(() => model.dropConnections());
          return { lines, stallAfterBytes: Buffer.byteLength(`${lines[0]}\n`) };
        });
      },
      during: /^Scoring failed: Generation failed: \S/,
      badges: ['70% Relevant', '70% Relevant', '81% Relevant', '70% Relevant'],
      attempts: { 2: 3, 0: 1, 1: 1, 3: 1 },
    },
    {
      // Removed from the server after it was chosen: Ollama answers 404 for it.
      name: 'the chosen model is no longer on the server',
      query: 'Tea Gone',
      arrange: () => model.setModels(DEFAULT_MODELS.filter((m) => m.name !== MODEL)),
      during: /^Scoring failed: Generation failed: Ollama error: Not Found$/,
      ends: /^4 of 4 posts could not be scored: Scoring failed: Generation failed: Ollama error: Not Found$/,
      badges: [null, null, null, null],
      attempts: { 0: 3, 1: 3, 2: 3, 3: 3 },
      // Settings lists what the server has; the stored choice is none of it, so no model shows as chosen.
      afterRun: async () => {
        await openTab(app, 'Settings');
        await app.waitForText('Ollama Connected');
        const choice = () =>
          app.run(() => {
            const select = document.querySelector('#settings-model');
            return { options: [...select.options].map((o) => o.value), selectedIndex: select.selectedIndex };
          });
        await app.driver.wait(
          async () => (await choice()).options.length === DEFAULT_MODELS.length,
          5000,
          'the model list did not follow the server',
        );
        assert.deepEqual(await choice(), {
          options: ['', ...DEFAULT_MODELS.filter((m) => m.name !== MODEL).map((m) => m.name)],
          selectedIndex: -1,
        });
        assert.equal(JSON.parse(await app.run((k) => localStorage.getItem(k), SETTINGS_KEY)).selectedModel, MODEL);
      },
      restore: () => model.setModels(DEFAULT_MODELS),
    },
  ];

  test('a model server fault in the middle of a scoring run shows while it lasts, the run ends, and the run and authors stay stored', async (t) => {
    for (const c of modelCases) {
      const { query } = c;
      c.arrange(query);
      const since = await scoredSearch(query);
      const text = await waitForElementText(app, '[data-testid="search-error"]', (s) => c.during.test(s.replace(/\s*✕$/, '')), {
        message: `${c.name}: no banner during the run`,
      });
      t.diagnostic(`${c.name}: ${text}`);
      await scoringEnded();
      const cards = await resultCards(app);
      assert.deepEqual(
        cards.map((card) => card.badge),
        c.badges,
        c.name,
      );
      for (const [i, n] of Object.entries(c.attempts ?? {})) {
        assert.equal(attemptsFor(since, `${query} post ${i}`), n, `${c.name}: attempts for post ${i}`);
      }
      // A run that scored every post clears the banner; one that had to skip posts says so.
      const left = (await textOf(app, '[data-testid="search-error"]'))?.replace(/\s*✕$/, '') ?? null;
      if (c.ends) assert.match(left ?? '', c.ends, c.name);
      else assert.equal(left, null, c.name);
      const group = await historyGroup(app, query.toLowerCase());
      assert.equal(group?.runs.length, 1, `${c.name}: run not filed`);
      assert.equal(group.runs[0].totalPosts, 4);
      const { authorDids } = group.runs[0];
      const scriptedAuthors = [...new Set(account.posts.map((p) => p.author.did))];
      assert.equal(scriptedAuthors.length, 4);
      assert.deepEqual([...authorDids].sort(), [...scriptedAuthors].sort(), `${c.name}: the run's authors`);
      const dids = new Set((await readStore(app, 'people')).map((p) => p.did));
      for (const did of authorDids) assert.ok(dids.has(did), `${c.name}: author ${did} not stored`);
      await c.afterRun?.();
      await c.restore?.();
    }
  });

  const proxyCases = [
    {
      name: 'proxy down',
      arrange: () => app.fakes.proxy.down(),
      restore: () => app.fakes.proxy.up(),
      banner: /^Failed to load from URL: \S/,
    },
    {
      name: 'proxy answering an HTML error page',
      arrange: () => app.fakes.proxy.fail(),
      restore: () => app.fakes.proxy.restore(),
      banner: /^Failed to load from URL: JSON Parse error: \S/,
    },
    {
      // The proxy hands on the site's own error page, with its status.
      name: 'a site answering 404',
      arrange: () => {},
      restore: () => {},
      banner: /^Failed to load from URL: the page answered 404$/,
    },
  ];

  test('a page load through a failing fetch proxy shows why and keeps the typed address and the topic', async (t) => {
    const ADDRESS = 'https://example.com/articles/tea';
    // A fresh visit opens the wizard at its first step.
    await openTab(app, 'History');
    await openTab(app, 'Search');
    await app.clickText('Paste Text');
    await typeInto(app, 'textarea[aria-label="Context"]', TOPIC);
    await app.clickText('Back');
    await app.clickText('Load from URL');
    const asked = model.generateRequests().length;
    for (const c of proxyCases) {
      await c.arrange();
      await typeInto(app, 'input[aria-label="Web page address"]', ADDRESS);
      await app.clickText('Load Content');
      const text = await waitForElementText(app, '[data-testid="search-error"]', (s) => c.banner.test(s.replace(/\s*✕$/, '')), {
        message: `${c.name}: no banner`,
      });
      assert.doesNotMatch(text, /undefined|\[object/, c.name);
      t.diagnostic(`${c.name}: ${text}`);
      // The wizard stays at its step, the address as typed, and the model is asked nothing.
      await app.waitForText('Load Content');
      assert.equal(await app.run(() => document.querySelector('input[aria-label="Web page address"]').value), ADDRESS, c.name);
      assert.equal(model.generateRequests().length, asked, `${c.name}: the model server was asked`);
      // The next case's banner must be its own.
      await dismissBanner(app, 'search-error');
      await c.restore();
    }
    await app.clickText('Back');
    await app.clickText('Paste Text');
    assert.equal(await app.run(() => document.querySelector('textarea[aria-label="Context"]').value), TOPIC);
  });
});

// ------------------------------------------------------------ stored data

describe('stored data that does not open, and a close in the middle of a run', () => {
  let app;
  let account;
  let model;

  before(async () => {
    app = await launchApp({ fakes: { account: true, model: true } });
    ({ account, model } = app.fakes);
    await seedAndRestart(app, SETTINGS);
    await signIn(app);
  });
  after(async () => {
    await app?.quit();
  });

  const stored = (key) => app.run((k) => localStorage.getItem(k), key);
  const store = (key, value) => app.run((k, v) => localStorage.setItem(k, v), key, value);
  const fieldValue = (css) => app.run((c) => document.querySelector(c).value, css);

  const sessionTexts = [
    { name: 'not Base64', text: 'this is not a sealed session' },
    { name: 'Base64 under another key', text: Buffer.from(Array.from({ length: 90 }, (_, i) => (i * 37) % 256)).toString('base64') },
  ];

  test('a stored session that does not open starts signed out, stays stored, and the next sign-in replaces it', async () => {
    for (const c of sessionTexts) {
      await store(SESSION_KEY, c.text);
      await app.restart();
      await openTab(app, 'Settings');
      await app.waitFor('[data-testid="sign-in"]');
      assert.equal(await textOf(app, '[data-testid="auth-error"]'), null, c.name);
      // The rest of the stored state is read as before.
      assert.equal(await fieldValue('#settings-host'), SETTINGS.ollamaHost, c.name);
      await app.waitForText('Ollama Connected');
      assert.equal(await stored(SESSION_KEY), c.text, `${c.name}: the stored text changed`);
    }
    await signIn(app);
    const sealed = await stored(SESSION_KEY);
    assert.ok(sealed && !sessionTexts.some((c) => c.text === sealed), 'the sign-in did not store a new session');
    await app.restart();
    await openTab(app, 'Settings');
    await app.waitForText(`Logged in as @${DEFAULT_ACCOUNT.handle}`);
  });

  test('a settings record that is not JSON starts with the default settings and the stored theme', async () => {
    await store(SETTINGS_KEY, '{not json');
    await store(THEME_KEY, 'dark');
    await app.restart();
    await openTab(app, 'Settings');
    assert.deepEqual(
      [
        await fieldValue('#settings-host'),
        await fieldValue('#settings-port'),
        await fieldValue('#settings-model'),
        await fieldValue('#settings-bio'),
      ],
      ['localhost', '11434', '', ''],
    );
    assert.equal(await app.run(() => document.documentElement.classList.contains('dark')), true);
    await app.waitForText(`Logged in as @${DEFAULT_ACCOUNT.handle}`);
    assert.equal(await stored(SETTINGS_KEY), '{not json', 'the unreadable record was replaced before any save');

    // Saving writes a whole record again.
    await typeInto(app, '#settings-host', SETTINGS.ollamaHost);
    await typeInto(app, '#settings-port', String(SETTINGS.ollamaPort));
    await app.clickText('Save Settings');
    await app.driver.wait(async () => (await stored(SETTINGS_KEY)) !== '{not json', 5000, 'the save wrote nothing');
    const record = JSON.parse(await stored(SETTINGS_KEY));
    assert.deepEqual([record.ollamaHost, record.ollamaPort], [SETTINGS.ollamaHost, SETTINGS.ollamaPort]);
    await store(SETTINGS_KEY, JSON.stringify(SETTINGS));
    await store(THEME_KEY, 'light');
  });

  test('a database another program left at version 4: the page starts, the theme and the settings save work, the stores show the failure, and nothing stored is lost', async () => {
    await visitWithoutPage(app, async () => {
      await new Promise((ok, no) => {
        const r = indexedDB.open('kestrova-lumeno', 4);
        r.onupgradeneeded = () => r.transaction.objectStore('people').put({ did: 'did:plc:other-program', handle: 'other.bsky.social' });
        r.onsuccess = () => (r.result.close(), ok());
        r.onerror = () => no(r.error);
      });
    });
    const sealed = await stored(SESSION_KEY);
    await app.restart();

    await app.waitFor('[data-testid="search-page"]');
    await openTab(app, 'History');
    assert.equal(
      (await waitForElementText(app, '[data-testid="history-error"]', (s) => s.includes('Storage'))).replace(/\s*✕$/, ''),
      'Storage initialization failed',
    );

    // Start-up ended at the database: signed out, the sealed session untouched; a sign-in cannot store it.
    await submitLogin(app);
    assert.equal(
      (await waitForElementText(app, '[data-testid="auth-error"]', (s) => s.startsWith('Login failed'))).replace(/\s*✕$/, ''),
      'Login failed: Failed to save session',
    );
    assert.equal(await stored(SESSION_KEY), sealed);

    // So a search goes out without a token, which the account server refuses.
    account.clearRequests();
    account.scriptPosts(2, 2, { text: (i) => `fern ${i}` });
    await submitSearch(app, 'Fern');
    assert.equal(
      (await waitForElementText(app, '[data-testid="search-error"]', (s) => s.startsWith('Search failed'))).replace(/\s*✕$/, ''),
      'Search failed: Authentication failed. Please login again.',
    );
    assert.equal(account.requestsTo('app.bsky.feed.searchPosts')[0].headers.authorization, undefined);
    await app.waitFor('[data-testid="no-posts"]');
    // The Settings screen also shows the history store's failure.
    await openTab(app, 'Settings');
    assert.equal(
      (await waitForElementText(app, '[data-testid="history-error"]', (s) => s.includes('Storage'))).replace(/\s*✕$/, ''),
      'Storage initialization failed',
    );

    await app.clickText('Dark');
    assert.equal(await app.run(() => document.documentElement.classList.contains('dark')), true);
    assert.equal(await stored(THEME_KEY), 'dark');
    await app.clickText('Light');
    await typeInto(app, '#settings-host', SETTINGS.ollamaHost);
    await typeInto(app, '#settings-port', String(SETTINGS.ollamaPort));
    await typeInto(app, '#settings-bio', 'Tea grower');
    await app.clickText('Save Settings');
    await app.driver.wait(async () => JSON.parse(await stored(SETTINGS_KEY)).authorBio === 'Tea grower', 5000, 'the save wrote nothing');
    assert.equal(await textOf(app, '[data-testid="settings-error"]'), null);

    // The other program's database is left as it was.
    const db = await app.runAsync(
      () =>
        new Promise((ok, no) => {
          const r = indexedDB.open('kestrova-lumeno');
          r.onsuccess = () => {
            const d = r.result;
            const q = d.transaction('people').objectStore('people').getAll();
            q.onsuccess = () => (d.close(), ok({ version: d.version, dids: q.result.map((p) => p.did) }));
          };
          r.onerror = () => no(r.error);
        }),
    );
    assert.equal(db.version, 4);
    assert.ok(db.dids.includes('did:plc:other-program'));

    // Without that database the next start is whole again, the session included.
    await removeDatabase(app);
    await store(SETTINGS_KEY, JSON.stringify(SETTINGS));
    await app.restart();
    await openTab(app, 'Settings');
    await app.waitForText(`Logged in as @${DEFAULT_ACCOUNT.handle}`);
  });

  test('closing the window in the middle of a scoring run keeps every run filed and every person merged before the close', async () => {
    const TOPIC = 'Moss gardens';
    const BIO = 'I grow moss and write about shade gardens';
    await openTab(app, 'Settings');
    await typeInto(app, '#settings-bio', BIO);
    await app.clickText('Save Settings');
    await app.driver.wait(async () => JSON.parse(await stored(SETTINGS_KEY)).authorBio === BIO, 5000, 'the bio was not saved');
    model.setAnswer(() => '66');
    account.scriptPosts(3, 3, { text: (i) => `moss one ${i}` });
    await submitSearch(app, 'Moss One', TOPIC);
    await app.driver.wait(async () => (await resultCards(app)).filter((c) => c.badge).length === 3, 15000, 'the first run was not scored');

    // The second run's third post, and the third person scored, never get an answer: the window closes while they wait.
    let held = 0;
    let peopleAsked = 0;
    model.setAnswer(({ prompt }) => {
      if (prompt.includes(`Topic: ${BIO}\n`)) return ++peopleAsked <= 2 ? '55' : (held++, { text: '55', stallHead: true });
      return postOf(prompt) === 'moss two 2' ? (held++, { text: '66', stallHead: true }) : '66';
    });
    const authors = Array.from({ length: 4 }, (_, i) => ({
      did: `did:plc:moss${i}`,
      handle: `moss${i}.bsky.social`,
      displayName: `Moss ${i}`,
    }));
    account.scriptPosts(6, 4, { text: (i) => `moss two ${i}`, authors });
    await submitSearch(app, 'Moss Two', TOPIC);
    await app.driver.wait(async () => held === 1, 15000, 'the run never reached the held post');
    assert.equal((await resultCards(app)).filter((c) => c.badge).length, 2);
    assert.ok(await app.run(() => !!document.querySelector('[data-testid="scoring-panel"]')), 'the run is not under way');

    await openTab(app, 'People');
    await (await app.waitFor('[data-testid="people-analyze-toggle"]')).click();
    await app.click('[data-testid="people-score-all"]');
    await app.driver.wait(async () => held === 2, 15000, 'the people run never reached the held person');
    const scored = (await readStore(app, 'people'))
      .filter((p) => p.compatibilityScore === 55)
      .map((p) => p.did)
      .sort();
    assert.equal(scored.length, 2);
    assert.ok(await app.run(() => !!document.querySelector('[data-testid="people-progress"]')), 'the people run is not under way');

    const people = (await readStore(app, 'people')).map((p) => p.did).sort();
    const history = (await readStore(app, 'history')).map((g) => [g.id, g.runs.map((r) => r.runId)]);
    assert.equal(people.length, 7);
    assert.deepEqual(
      history.map(([id]) => id),
      ['moss one', 'moss two'],
    );

    await app.stop();
    model.setAnswer(() => '66');
    await app.launch();

    assert.deepEqual((await readStore(app, 'people')).map((p) => p.did).sort(), people);
    assert.deepEqual(
      (await readStore(app, 'people'))
        .filter((p) => p.compatibilityScore === 55)
        .map((p) => p.did)
        .sort(),
      scored,
    );
    assert.deepEqual(
      (await readStore(app, 'history')).map((g) => [g.id, g.runs.map((r) => r.runId)]),
      history,
    );
    await openTab(app, 'People');
    await app.driver.wait(
      async () => (await app.driver.findElements(By.css('[data-testid="person-card"]'))).length === 7,
      15000,
      'the People page does not show the seven people',
    );
    await openTab(app, 'History');
    await app.driver.wait(
      async () => (await app.driver.findElements(By.css('[data-testid="history-group"]'))).length === 2,
      15000,
      'the History page does not show both groups',
    );
  });

  test('a search made while start-up has not yet loaded history and people adds to what is stored instead of replacing it', async () => {
    const before = await historyGroup(app, 'moss one');
    assert.equal(before?.runs.length, 1);
    const scored = { did: 'did:plc:moss0', compatibilityScore: 88, firstSeenAt: '2026-01-02T03:04:05.000Z' };
    await app.runAsync(
      (person) =>
        new Promise((ok, no) => {
          const r = indexedDB.open('kestrova-lumeno');
          r.onsuccess = () => {
            const tx = r.result.transaction('people', 'readwrite');
            const st = tx.objectStore('people');
            const get = st.get(person.did);
            get.onsuccess = () => st.put({ ...get.result, ...person });
            tx.oncomplete = () => (r.result.close(), ok());
            tx.onerror = () => no(tx.error);
          };
        }),
      scored,
    );

    // Signed out, so start-up has no sign-in to restore and the sign-in form shows at once.
    await openTab(app, 'Settings');
    await app.clickText('Logout');
    await answerConfirm(app, true);
    await app.waitFor('[data-testid="sign-in"]');
    // Start-up waits on the model server's list, so history and people are not loaded yet.
    await model.down();
    const holder = await startTagsHolder(PORTS.model);
    const authors = [0, 1].map((i) => ({ did: `did:plc:moss${i}`, handle: `moss${i}.bsky.social`, displayName: `Moss ${i}` }));
    account.scriptPosts(2, 2, { text: (i) => `moss again ${i}`, authors });
    try {
      await app.restart();
      await app.driver.wait(async () => holder.waiting > 0, 15000, 'start-up never asked for the model list');
      // The vault is ready by then: signing in works, and the search goes out with the new session.
      const issuedBefore = account.issuedSessions.length;
      await signIn(app);
      account.clearRequests();
      await submitSearch(app, 'Moss One');
      await app.driver.wait(
        async () => (await historyGroup(app, 'moss one'))?.runs[0].runId !== before.runs[0].runId,
        15000,
        'the run was not filed',
      );
      await app.driver.wait(
        async () => (await readStore(app, 'people')).find((p) => p.did === 'did:plc:moss1')?.lastUpdatedAt !== undefined,
        15000,
      );
      const [search] = account.requestsTo('app.bsky.feed.searchPosts');
      // The connection test gives up after 5 s, and start-up may then have refreshed the new session.
      const fresh = account.issuedSessions.slice(issuedBefore).map((s) => `Bearer ${s.accessJwt}`);
      assert.ok(fresh.includes(search.headers.authorization), 'the search went out without the new session');
    } finally {
      await holder.release();
      await model.up();
    }

    const group = await historyGroup(app, 'moss one');
    assert.deepEqual(
      group.runs.slice(1).map((r) => r.runId),
      [before.runs[0].runId],
      'the earlier run was lost',
    );
    assert.equal(group.firstRan, before.firstRan);
    const person = (await readStore(app, 'people')).find((p) => p.did === scored.did);
    assert.deepEqual([person.compatibilityScore, person.firstSeenAt], [scored.compatibilityScore, scored.firstSeenAt]);
    await openTab(app, 'History');
    await app.waitForText('Groups: 2 | Runs: 3');
  });
});
