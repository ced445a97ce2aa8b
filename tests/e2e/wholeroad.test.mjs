// A new user's whole road in the real engine, one step after the other on one
// data folder: terms, settings, a search with a page loaded by address, the
// author harvest, scoring, a copied reply, people scoring, a re-run; then the
// window is closed, the program starts again and everything must be back.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';
import { launchApp, By, PORTS } from './harness.mjs';
import { assertProgress, chooseOption, openTab, scrolledPeople, seenTexts, textOf, typeInto, watchTexts } from './pageActions.mjs';
import { DEFAULT_ACCOUNT, makeAuthors, makePosts } from '../fakes/accountServer.mjs';
import { DEFAULT_MODELS } from '../fakes/modelServer.mjs';

const GENERAL_MODEL = DEFAULT_MODELS[0].name;
const SCORING_MODEL = DEFAULT_MODELS[1].name;
const VOICE = 'Curious, plain-spoken, one emoji at most';
const BIO = 'Electrician fitting home batteries and rooftop solar in small towns.';

const ARTICLE = 'https://example.org/blog/home-batteries?ref=road#top';
const ARTICLE_HTML =
  '<html><head><title>skip</title><script>var x = 1;</script></head><body><h1>Home batteries</h1><p>Storing rooftop solar for the evening peak.</p></body></html>';
const ARTICLE_TEXT = 'Home batteries\n\nStoring rooftop solar for the evening peak.';
const KEYWORDS = ['home batteries', 'rooftop solar', 'evening peak', 'grid'];
const QUERY = 'solar home batteries grid';
const REPLY = 'Evening peaks are where storage pays off.';
const EDIT = ' What size bank did you go for?';

const AUTHOR_COUNT = 30;
const POST_COUNT = 60;
const RESULTS = 50;
const RERUN_RESULTS = 25;

const avatar = (hue) =>
  `data:image/svg+xml;utf8,${encodeURIComponent(
    `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" fill="hsl(${hue},55%,50%)"/><circle cx="32" cy="26" r="12" fill="white"/></svg>`,
  )}`;

// Loopback only: the scripted avatars would point at the real network.
const AUTHORS = makeAuthors(AUTHOR_COUNT, { prefix: 'road' }).map((a, j) => ({
  ...a,
  avatar: j % 3 === 2 ? undefined : avatar(j * 12),
  followersCount: [40, 1250, 999950, 7, 3_400_000][j % 5] + j,
  postsCount: (j * 53) % 97,
}));
const POSTS = makePosts(POST_COUNT, AUTHOR_COUNT, { authors: AUTHORS, text: (i) => `Post #${i}: our battery kept the fridge on` });

// Post scores by number, one of each band (spam below 30, relevant above 60).
const POST_SCORES = [91, 64, 45, 12, 75, 30, 8, 60];
const postScore = (i) => POST_SCORES[i % POST_SCORES.length];
// Distinct and never 0, so the compatibility order is fixed.
const personScore = (j) => 10 + ((j * 37) % 89);

function modelAnswer({ prompt }) {
  if (prompt.startsWith('Extract')) return KEYWORDS.join(', ');
  if (prompt.startsWith('You are a helpful community member')) return `"${REPLY}"`;
  if (prompt.startsWith('You are an expert')) {
    const person = /Post: "Handle: @road(\d+)\./.exec(prompt);
    if (person) return String(personScore(Number(person[1])));
    const post = /Post: "Post #(\d+):/.exec(prompt);
    if (post) return String(postScore(Number(post[1])));
  }
  return 'unexpected prompt';
}

let app;
let driver;

const q = (css) => driver.findElement(By.css(css));
const qa = (css) => driver.findElements(By.css(css));
const count = async (css) => (await qa(css)).length;
const valueOf = (css) => app.run((c) => document.querySelector(c)?.value ?? null, css);

// A busy engine lists a transition for a while after it finished: only running ones count.
const settle = () =>
  driver.wait(
    async () => (await app.run(() => document.getAnimations().filter((a) => a.playState === 'running').length)) === 0,
    15000,
    'animations did not end',
  );

async function shot(name) {
  // While posts are scored the progress bar keeps transitioning: take the picture anyway.
  await settle().catch(() => {});
  await app.runAsync(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await app.screenshot(`wholeroad-${name}`);
}

// Only the cards near the view are drawn: both scroll through the whole grid.
const peopleOrder = () => scrolledPeople(app);
const shownPeopleScores = () => scrolledPeople(app, null, '[data-testid=person-score]');

/** What the History page shows of every group: stats, runs, summary. */
const historyShown = () =>
  app.run(() =>
    [...document.querySelectorAll('[data-testid=history-group]')].map((card) => {
      const stats = {};
      for (const el of card.querySelectorAll('[data-stat]')) stats[el.dataset.stat] = el.textContent.trim();
      return {
        id: card.dataset.groupId,
        keywords: card.querySelector('[data-testid=group-keywords]').textContent.trim(),
        summary: card.querySelector('[data-testid=group-summary]')?.textContent.trim() ?? null,
        stats,
        runs: [...card.querySelectorAll('[data-testid=history-run]')].map((r) => [
          r.dataset.runId,
          r.querySelector('[data-testid=run-figures]').textContent.trim(),
        ]),
      };
    }),
  );

async function waitForScoredResults(total) {
  await driver.wait(async () => (await count('[data-testid="results"] .post-card')) === total, 15000, `${total} post cards`);
  await driver.wait(
    async () => (await count('[data-testid="results"] .post-card .badge')) === total,
    60000,
    'not every post got its badge',
  );
  await driver.wait(async () => (await count('[data-testid="scoring-panel"]')) === 0, 15000, 'the scoring panel stayed');
}

// Console errors and warnings of the current document: the road should draw none.
const watchConsole = () =>
  app.run(() => {
    window.__problems = [];
    const show = (a) => {
      if (a instanceof Error) return a.message;
      if (typeof a === 'string') return a;
      try {
        return JSON.stringify(a);
      } catch {
        return String(a);
      }
    };
    for (const level of ['error', 'warn']) {
      const original = console[level].bind(console);
      console[level] = (...args) => {
        window.__problems.push(`${level}: ${args.map(show).join(' ')}`);
        original(...args);
      };
    }
  });
async function assertQuietConsole() {
  assert.deepEqual(await app.run(() => window.__problems), []);
}

/** The badge texts of the shown cards, in card order. */
const badges = () =>
  app.run(() =>
    [...document.querySelectorAll('[data-testid="results"] .post-card')].map((c) => c.querySelector('.badge')?.textContent.trim() ?? null),
  );
const expectedBadge = (i) => (postScore(i) < 30 ? 'SPAM' : `${postScore(i)}% Relevant`);
/** A run's line on the History page once its first n posts are scored. */
function runFigures(n) {
  const scores = POSTS.slice(0, n).map((_, i) => postScore(i));
  return `${n} posts | ${scores.filter((x) => x < 30).length} spam | ${scores.filter((x) => x > 60).length} relevant`;
}

// Each step builds on the one before: after a failure the rest would only repeat it.
let broken = null;
function step(name, fn) {
  test(name, async (t) => {
    if (broken) return t.skip(`after the failed step "${broken}"`);
    try {
      await fn();
    } catch (err) {
      broken = name;
      await app?.screenshot(`wholeroad-failed-${name}`).catch(() => {});
      throw err;
    }
  });
}

before(async () => {
  app = await launchApp({
    fakes: {
      account: { posts: POSTS },
      model: { answer: modelAnswer },
      proxy: { pages: { [ARTICLE]: ARTICLE_HTML } },
    },
  });
  app.fakes.account.addProfiles(AUTHORS);
  driver = app.driver;
});

after(async () => {
  await app?.quit();
});

// Shared across steps: what the first life of the program left, checked after the restart.
const saved = {};

describe('the whole road of a new user', () => {
  step('the terms are asked on a fresh data folder and accepted', async () => {
    await watchConsole();
    await app.waitFor('[data-terms-modal]');
    await app.waitForText('End User License Agreement');
    await shot('01-terms');
    await app.clickText('ACCEPT & CONTINUE');
    await driver.wait(async () => (await count('[data-terms-modal]')) === 0, 5000, 'the terms stayed');
    assert.equal(await app.run(() => localStorage.getItem('lumeno_eula_accepted_v1')), 'true');
  });

  step('Settings: sign in, connect the model server, choose both models, write the profile, save', async () => {
    await openTab(app, 'Settings');
    await typeInto(app, '#settings-handle', DEFAULT_ACCOUNT.handle);
    await typeInto(app, '#settings-app-password', DEFAULT_ACCOUNT.password);
    await app.clickText('Login');
    await app.waitForText(`Logged in as @${DEFAULT_ACCOUNT.handle}`);
    assert.equal(app.fakes.account.requestsTo('com.atproto.server.createSession').length, 1);
    // The stored session is sealed: neither token can be read from it.
    const { accessJwt, refreshJwt, did } = app.fakes.account.issuedSessions[0];
    const sealed = await app.run(() => localStorage.getItem('CapacitorStorage.bluesky_session'));
    assert.ok(sealed, 'no session was stored');
    for (const secret of [accessJwt, refreshJwt, accessJwt.split('.')[2], did])
      assert.ok(!sealed.includes(secret), 'the stored session shows its contents');

    assert.equal(await q('[data-testid="ollama-status"]').getAttribute('data-connected'), 'false');
    await typeInto(app, '#settings-host', '127.0.0.1');
    await typeInto(app, '#settings-port', String(PORTS.model));
    await app.clickText('Save Settings');
    await app.waitForText('Ollama Connected');
    // Until then the default address had nothing listening, and its connection tests said so.
    const problems = await app.run(() => window.__problems.splice(0));
    assert.ok(
      problems.every((p) => p.startsWith('error: ') && p.includes('localhost:11434/api/tags')),
      problems.join('\n'),
    );

    await chooseOption(app, '#settings-model', GENERAL_MODEL);
    await chooseOption(app, '#settings-scoring-model', SCORING_MODEL);
    await typeInto(app, '#settings-voice', VOICE);
    await typeInto(app, '#settings-bio', BIO);
    await app.clickText('Save Settings');
    await app.waitForText('Ollama Connected');
    await driver.wait(async () => (await q('[data-testid="model-section"] button.btn-primary').getText()) === 'Save Settings', 5000);
    const stored = JSON.parse(await app.run(() => localStorage.getItem('CapacitorStorage.user_settings')));
    assert.deepEqual(
      { ...stored, theme: undefined },
      {
        theme: undefined,
        ollamaHost: '127.0.0.1',
        ollamaPort: PORTS.model,
        selectedModel: GENERAL_MODEL,
        scoringModel: SCORING_MODEL,
        brandVoice: VOICE,
        authorBio: BIO,
      },
    );
    assert.equal((await qa('[data-testid="settings-error"], [data-testid="auth-error"]')).length, 0);
    await app.run(() => window.scrollTo(0, 0));
    await shot('02-settings-signed-in');
    await driver.executeScript(
      'arguments[0].scrollIntoView({ block: "start" }); window.scrollBy(0, -90)',
      await q('[data-testid="model-section"]'),
    );
    await shot('03-settings-models');
  });

  step('Search: a page loaded by address gives the topic, its suggested keywords join the query', async () => {
    await openTab(app, 'Search');
    await typeInto(app, '#search-query', 'solar');
    await app.clickText('Load from URL');
    await typeInto(app, '[data-testid="context-wizard"] input[type="url"]', ARTICLE);
    await app.clickText('Load Content');
    await app.waitForText('Step 3 of 3');
    const [load] = app.fakes.proxy.requestsTo('/get');
    assert.equal(load.rawQuery, `url=${encodeURIComponent(ARTICLE)}`);
    const [extract] = app.fakes.model.generateRequests();
    assert.equal(extract.json.model, GENERAL_MODEL);
    assert.ok(extract.json.prompt.includes(`Text: ${ARTICLE_TEXT}`), extract.json.prompt);

    const pills = await qa('[data-testid="keyword-pills"] button');
    assert.deepEqual(
      await Promise.all(pills.map((p) => p.getText())),
      KEYWORDS.map((k) => `+ ${k}`),
    );
    await pills[0].click();
    await pills[3].click();
    assert.equal(await valueOf('#search-query'), QUERY);
    await shot('04-search-keywords');
    await app.clickText('Done');
    await app.clickText(String(RESULTS));
    assert.equal(await q('[data-testid="result-counts"] [aria-pressed="true"]').getText(), String(RESULTS));
    assert.equal(await q('[data-testid="search-submit"]').getText(), 'Search & Score');
  });

  step('the search brings 50 posts, harvests 30 authors in two lookups, files a run and scores every post', async () => {
    const account = app.fakes.account;
    account.clearRequests();
    app.fakes.model.clearRequests();
    await watchTexts(app, '[data-testid="scoring-figures"]');
    await q('[data-testid="search-submit"]').click();
    await app.waitFor('[data-testid="scoring-panel"]');
    await shot('05-search-scoring');
    await waitForScoredResults(RESULTS);
    assertProgress(await seenTexts(app, '[data-testid="scoring-figures"]'), RESULTS);

    const [search] = account.requestsTo('app.bsky.feed.searchPosts');
    assert.equal(search.query.get('q'), QUERY);
    assert.equal(search.query.get('limit'), String(RESULTS));
    assert.deepEqual(
      account.requestsTo('app.bsky.actor.getProfiles').map((r) => r.query.getAll('actors')),
      [AUTHORS.slice(0, 25).map((a) => a.did), AUTHORS.slice(25).map((a) => a.did)],
    );
    assert.deepEqual(
      await badges(),
      POSTS.slice(0, RESULTS).map((_, i) => expectedBadge(i)),
    );
    const scoring = app.fakes.model.generateRequests();
    assert.equal(scoring.length, RESULTS, 'one request per post, no retries');
    assert.ok(scoring.every((r) => r.json.model === SCORING_MODEL && r.json.prompt.includes(`Topic: ${ARTICLE_TEXT}`)));
    assert.equal(await count('[data-testid="search-error"]'), 0);
    await driver.executeScript(
      'arguments[0].scrollIntoView({ block: "start" }); window.scrollBy(0, -90)',
      await q('[data-testid="results"]'),
    );
    await shot('06-search-results');

    await openTab(app, 'History');
    await app.waitForText('Groups: 1 | Runs: 1');
    const [group] = await historyShown();
    assert.equal(group.id, QUERY);
    assert.equal(group.summary, ARTICLE_TEXT);
    assert.equal(group.stats.posts, String(RESULTS));
    assert.equal(group.stats.authors, String(AUTHOR_COUNT));
    assert.deepEqual(
      group.runs.map(([, figures]) => figures),
      [runFigures(RESULTS)],
    );

    await openTab(app, 'People');
    await driver.wait(async () => (await peopleOrder()).length === AUTHOR_COUNT, 10000, 'thirty people');
    assert.deepEqual(
      await peopleOrder(),
      AUTHORS.map((a) => a.did),
    );
    await openTab(app, 'Search');
    // The results and their scores belong to the store, not the screen.
    assert.deepEqual(
      await badges(),
      POSTS.slice(0, RESULTS).map((_, i) => expectedBadge(i)),
    );
  });

  step('a reply is drafted, edited and copied; the clipboard gives the edited text back', async () => {
    const card = (await qa('[data-testid="results"] .post-card'))[1];
    await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', card);
    await card.findElement(By.xpath('.//button[normalize-space(.)="Generate Reply"]')).click();
    const draft = await card.findElement(By.css('[data-testid="reply-panel"] textarea'));
    await driver.wait(async () => (await draft.getAttribute('value')) === REPLY, 15000, 'no draft');
    const request = app.fakes.model.generateRequests().at(-1).json;
    assert.equal(request.model, GENERAL_MODEL);
    assert.ok(request.prompt.includes(`"${VOICE}"`) && request.prompt.includes(`"${POSTS[1].record.text}"`), request.prompt);

    await draft.click();
    await draft.sendKeys(Key.END, EDIT);
    await card.findElement(By.xpath('.//button[normalize-space(.)="Copy"]')).click();
    await shot('07-reply');

    // Read the clipboard back the way a person does: paste into a field.
    const field = await typeInto(app, '#search-query', '');
    await field.sendKeys(Key.chord(Key.CONTROL, 'v'));
    await driver.wait(
      async () => (await field.getAttribute('value')) === REPLY + EDIT,
      5000,
      'the clipboard did not hold the edited draft',
    );
    await typeInto(app, '#search-query', QUERY);
  });

  step('People: Score All runs to the end and leaves the list in compatibility order', async () => {
    app.fakes.model.clearRequests();
    await openTab(app, 'People');
    await (await app.waitFor('[data-testid=people-analyze-toggle]')).click();
    // The panel grows open; a click during that lands on nothing.
    await settle();
    await watchTexts(app, '[data-testid=people-progress-figures]');
    await app.click('[data-testid=people-score-all]');
    await app.waitFor('[data-testid=people-progress]');
    await shot('08-people-scoring');
    await driver.wait(async () => (await count('[data-testid=people-progress]')) === 0, 60000, 'the people run did not end');
    assertProgress(await seenTexts(app, '[data-testid=people-progress-figures]'), AUTHOR_COUNT);

    assert.equal(await textOf(app, '[data-testid=people-counts]'), `People: ${AUTHOR_COUNT} | Scored: ${AUTHOR_COUNT}`);
    const scoring = app.fakes.model.generateRequests();
    assert.equal(scoring.length, AUTHOR_COUNT);
    assert.ok(scoring.every((r) => r.json.model === SCORING_MODEL && r.json.prompt.includes(`Topic: ${BIO}`)));
    const expected = AUTHORS.map((a, j) => [a.did, personScore(j)]).sort((a, b) => b[1] - a[1]);
    assert.deepEqual(
      await shownPeopleScores(),
      expected.map(([did, s]) => [did, `${s}%`]),
    );
    assert.equal(await count('[data-testid=people-error]'), 0);
    await app.run(() => window.scrollTo(0, 0));
    await shot('09-people-scored');
  });

  step('History: Re-run reloads the page and runs the road again with 25 posts and the stored topic', async () => {
    const account = app.fakes.account;
    account.clearRequests();
    app.fakes.model.clearRequests();
    await openTab(app, 'History');
    await app.run(() => {
      window.__beforeRerun = true;
    });
    await assertQuietConsole();
    await (await app.waitFor(`[data-group-id="${QUERY}"] [data-testid=group-rerun]`)).click();
    // Asked while the old document unloads, the driver throws: that counts as not yet.
    const reloaded = () =>
      app.run(
        () => window.__beforeRerun !== true && document.readyState === 'complete' && !!document.querySelector('[data-testid=search-page]'),
      );
    await driver.wait(() => reloaded().catch(() => false), 15000, 'the page was not loaded anew');
    await watchConsole();
    await waitForScoredResults(RERUN_RESULTS);

    const [search] = account.requestsTo('app.bsky.feed.searchPosts');
    assert.equal(search.query.get('q'), QUERY);
    assert.equal(search.query.get('limit'), String(RERUN_RESULTS));
    assert.ok(search.headers.authorization, 'the re-run searched signed in');
    assert.equal(account.requestsTo('com.atproto.server.refreshSession').length, 1, 'the reload refreshed the session once');
    assert.deepEqual(
      await badges(),
      POSTS.slice(0, RERUN_RESULTS).map((_, i) => expectedBadge(i)),
    );
    assert.ok(app.fakes.model.generateRequests().every((r) => r.json.prompt.includes(`Topic: ${ARTICLE_TEXT}`)));
    assert.equal(await valueOf('#search-query'), QUERY);
    await shot('10-rerun-results');

    await openTab(app, 'History');
    await app.waitForText('Groups: 1 | Runs: 2');
    const [group] = await historyShown();
    assert.deepEqual(
      group.runs.map(([, figures]) => figures),
      [runFigures(RERUN_RESULTS), runFigures(RESULTS)],
    );
    // Likes i % 7, reposts i % 5, replies i % 3 over posts 0-49 and 0-24; each run carries the scores of its posts.
    const scored = [...POSTS.slice(0, RESULTS), ...POSTS.slice(0, RERUN_RESULTS)].map((p) => postScore(POSTS.indexOf(p)));
    assert.deepEqual(group.stats, {
      posts: '75',
      relevance: `${Math.round(scored.reduce((a, b) => a + b, 0) / scored.length)}%`,
      spam: String(scored.filter((x) => x < 30).length),
      authors: String(AUTHOR_COUNT),
      likes: '2.9',
      reposts: '2.0',
      replies: '1.0',
    });
    await shot('11-history');
    saved.history = await historyShown();

    // The re-run's harvest merged the same authors and kept their scores and order.
    await openTab(app, 'People');
    await driver.wait(async () => (await peopleOrder()).length === AUTHOR_COUNT, 10000);
    saved.people = await shownPeopleScores();
    assert.ok(
      saved.people.every(([, s]) => s !== null),
      'every person keeps a score',
    );
    await assertQuietConsole();
  });

  step('after the window is closed and the program starts again, everything is back', async () => {
    const account = app.fakes.account;
    const latest = account.issuedSessions.at(-1);
    account.clearRequests();
    driver = await app.restart();
    await app.waitFor('[data-testid=search-page]');
    await watchConsole();
    assert.equal(await count('[data-terms-modal]'), 0, 'the terms were asked again');
    await app.waitForText('No posts yet');

    await openTab(app, 'Settings');
    await app.waitForText(`Logged in as @${DEFAULT_ACCOUNT.handle}`);
    await app.waitForText('Ollama Connected');
    assert.equal(account.requestsTo('com.atproto.server.createSession').length, 0, 'signed in without a new login');
    const refreshes = account.requestsTo('com.atproto.server.refreshSession');
    assert.equal(refreshes.length, 1, 'one refresh at start-up');
    // The re-run's reload refreshed the session: the rotated one was kept and is the one refreshed now.
    assert.equal(refreshes[0].headers.authorization, `Bearer ${latest.refreshJwt}`);
    const fields = {};
    for (const id of ['host', 'port', 'model', 'scoring-model', 'voice', 'bio']) fields[id] = await valueOf(`#settings-${id}`);
    assert.deepEqual(fields, {
      host: '127.0.0.1',
      port: String(PORTS.model),
      model: GENERAL_MODEL,
      'scoring-model': SCORING_MODEL,
      voice: VOICE,
      bio: BIO,
    });
    await app.run(() => window.scrollTo(0, 0));
    await shot('12-restart-settings');

    await openTab(app, 'People');
    await driver.wait(async () => (await peopleOrder()).length === AUTHOR_COUNT, 15000, 'thirty people after the restart');
    assert.deepEqual(await shownPeopleScores(), saved.people);
    await shot('13-restart-people');

    await openTab(app, 'History');
    await app.waitForText('Groups: 1 | Runs: 2');
    assert.deepEqual(await historyShown(), saved.history);
    await shot('14-restart-history');

    // The restored session is a working one: a search goes out with the refreshed token.
    await openTab(app, 'Search');
    await typeInto(app, '#search-query', QUERY);
    await app.clickText('10');
    await q('[data-testid="search-submit"]').click();
    await driver.wait(async () => (await count('[data-testid="results"] .post-card')) === 10, 15000, 'no results after the restart');
    assert.equal(await count('[data-testid="search-error"]'), 0);
    const [search] = account.requestsTo('app.bsky.feed.searchPosts');
    assert.equal(search.headers.authorization, `Bearer ${account.issuedSessions.at(-1).accessJwt}`);
    await assertQuietConsole();
  });
});
