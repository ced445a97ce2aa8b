// The main road in the real engine: sign in, point at the model server, search,
// harvest authors, score, draft and copy a reply, load a page by address.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { By, Key } from 'selenium-webdriver';
import { launchApp, PORTS } from './harness.mjs';
import { answerConfirm, assertProgress, historyGroup, openTab, readStore, seenTexts, typeInto, watchTexts } from './pageActions.mjs';
import { DEFAULT_ACCOUNT, makeAuthors, makePosts } from '../fakes/accountServer.mjs';
import { DEFAULT_MODELS } from '../fakes/modelServer.mjs';

const ARTICLE = 'https://example.com/solar-storage-article';
const ARTICLE_HTML =
  '<html><head><title>ignored</title></head><body><h1>Home batteries</h1><p>Solar storage keeps the lights on.</p></body></html>';
const KEYWORDS = ['solar storage', 'home batteries', 'grid'];
const REPLY = '"Great point about storage!\'';
const POST_COUNT = 30;
const AUTHOR_COUNT = 26;

// Scores by post number, repeating: one of each badge band and one spam post.
const SCORES = [92, 70, 45, 12, 80, 60];
const scoreOf = (text) => SCORES[Number(/#(\d+)/.exec(text)?.[1] ?? 0) % SCORES.length];

function modelAnswer({ prompt }) {
  if (prompt.startsWith('Extract')) return KEYWORDS.join(', ');
  if (prompt.startsWith('You are an expert')) return String(scoreOf(/Post: "([^]*?)"\n/.exec(prompt)?.[1] ?? ''));
  if (prompt.startsWith('You are a helpful community member')) return REPLY;
  return 'unexpected prompt';
}

// Loopback only: the scripted avatars would point at the real network.
const AUTHORS = makeAuthors(AUTHOR_COUNT).map(({ avatar: _avatar, ...a }) => a);
const POSTS = makePosts(POST_COUNT, AUTHOR_COUNT, { authors: AUTHORS, text: (i) => `Post #${i} on home solar` });

let app;
let driver;

const q = (css) => driver.findElement(By.css(css));
const qa = (css) => driver.findElements(By.css(css));

async function bannerText(testId) {
  const found = await qa(`[data-testid="${testId}"]`);
  return found.length ? (await found[0].getText()).replace(/\s*✕$/, '') : null;
}

// Light and dark pictures of one spot, for looking at by eye.
async function shots(name, css) {
  if (css) await driver.executeScript('arguments[0].scrollIntoView({ block: "start" }); window.scrollBy(0, -90)', await q(css));
  const wasDark = await isDark();
  for (const dark of [false, true]) {
    await app.run((on) => document.documentElement.classList.toggle('dark', on), dark);
    // Let the theme fade finish and a frame paint before the picture.
    await app.runAsync(() => new Promise((done) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(done)), 400)));
    await app.screenshot(`${name}-${dark ? 'dark' : 'light'}`);
  }
  await app.run((on) => document.documentElement.classList.toggle('dark', on), wasDark);
}

async function isDark() {
  return app.run(() => document.documentElement.classList.contains('dark'));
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
  await app.setWindowSize(1400, 900);
  await app.clickText('ACCEPT & CONTINUE');
});

after(async () => {
  await app?.quit();
});

describe('settings', () => {
  test('a wrong password shows the login failure and keeps the fields; the right one signs in', async () => {
    await openTab(app, 'Settings');
    await app.waitForText('Your Bluesky Account');
    const login = await q('[data-testid="sign-in"] button[type="submit"]');
    assert.equal(await login.isEnabled(), false, 'Login needs both fields');

    await typeInto(app, '#settings-handle', DEFAULT_ACCOUNT.handle);
    await typeInto(app, '#settings-app-password', 'wrong-password');
    await login.click();
    await app.waitFor('[data-testid="auth-error"]');
    assert.match(await bannerText('auth-error'), /^Login failed: /);
    // A "✕" alone would be announced by the name of its character.
    assert.equal(await q('[data-testid="auth-error"] button').getAccessibleName(), 'Dismiss');
    assert.equal(await q('#settings-handle').getAttribute('value'), DEFAULT_ACCOUNT.handle);

    const link = await q('[data-testid="sign-in"] a');
    assert.equal(await link.getAttribute('href'), `http://127.0.0.1:${PORTS.webClient}/settings/app-passwords`);
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.equal(await q('#settings-handle').getAttribute('placeholder'), 'your.bsky.social');
    await q('button[title="Help"]').click();
    await app.waitFor('[data-testid="help-panel"]');
    await shots('settings-top', '[data-testid="settings-page"]');
    assert.equal(await q('[data-testid="help-panel"] button').getAccessibleName(), 'Close help');
    await q('[data-testid="help-panel"] button').click();

    await typeInto(app, '#settings-app-password', DEFAULT_ACCOUNT.password);
    await q('[data-testid="sign-in"] button[type="submit"]').click();
    await app.waitForText(`Logged in as @${DEFAULT_ACCOUNT.handle}`);
    assert.match(await app.pageText(), /DID: did:/);
  });

  test('saving the fake server address turns the status green and lists its models in both choices', async () => {
    assert.equal(await q('[data-testid="ollama-status"]').getAttribute('data-connected'), 'false');
    await typeInto(app, '#settings-host', '127.0.0.1');
    await typeInto(app, '#settings-port', String(PORTS.model));
    await app.clickText('Save Settings');
    await app.waitForText('Ollama Connected');

    const names = DEFAULT_MODELS.map((m) => m.name);
    for (const [select, empty] of [
      ['#settings-model', 'Choose a model...'],
      ['#settings-scoring-model', 'Same as Default'],
    ]) {
      const options = await app.run(
        (sel) => [...document.querySelectorAll(`${sel} option`)].map((o) => [o.value, o.textContent.trim()]),
        select,
      );
      assert.deepEqual(options, [['', empty], ...names.map((n) => [n, n])]);
    }
    assert.ok(app.fakes.model.requestsTo('/api/tags').length > 0);

    for (const [select, name] of [
      ['#settings-model', names[0]],
      ['#settings-scoring-model', names[1]],
    ]) {
      await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', await q(select));
      await q(`${select} option[value="${name}"]`).click();
      assert.equal(await q(select).getAttribute('value'), name);
    }
    await typeInto(app, '#settings-voice', 'Warm and brief');
    await app.clickText('Save Settings');
    await app.waitForText('Ollama Connected');
    await shots('settings-models', '[data-testid="model-section"]');
    await shots('settings-danger', '[data-testid="appearance-section"]');
  });

  test('the dark theme applies at once and survives a restart without Save', async () => {
    const dark = await q('[aria-label="Switch to dark theme"]');
    await dark.click();
    await app.waitFor('[aria-label="Dark theme selected"][aria-pressed="true"]');
    assert.equal(await isDark(), true);
    await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', await q('#settings-model'));
    await app.runAsync(() => new Promise((done) => setTimeout(done, 400)));
    await app.screenshot('settings-theme-dark');

    driver = await app.restart();
    await app.setWindowSize(1400, 900);
    // Start-up applies the stored theme once its settings step has run.
    await driver.wait(isDark, 10000, 'the dark theme did not come back');
    await openTab(app, 'Settings');
    await app.waitFor('[aria-label="Dark theme selected"][aria-pressed="true"]');
    await app.waitForText('Ollama Connected');
    assert.equal(await q('#settings-host').getAttribute('value'), '127.0.0.1');
    assert.equal(await q('#settings-voice').getAttribute('value'), 'Warm and brief');
    await app.waitForText(`Logged in as @${DEFAULT_ACCOUNT.handle}`);

    await q('[aria-label="Switch to light theme"]').click();
    await app.waitFor('[aria-label="Light theme selected"][aria-pressed="true"]');
    assert.equal(await isDark(), false);
  });
});

describe('search road', () => {
  test('a topic search looks up 26 authors in two chunks, a failing chunk adding none of its authors, files the run and scores every post', async () => {
    await openTab(app, 'Search');
    await typeInto(app, '#search-query', 'solar');
    assert.equal(await q('[data-testid="search-submit"]').getText(), 'Search');
    await app.clickText('Paste Text');
    await typeInto(app, '[data-testid="context-wizard"] textarea', 'Home solar storage');
    assert.equal(await q('[data-testid="search-submit"]').getText(), 'Search & Score');
    await app.clickText('50');
    assert.equal(await q('[data-testid="result-counts"] [aria-pressed="true"]').getText(), '50');

    app.fakes.account.clearRequests();
    // The first chunk's lookup (authors 0 to 24) meets a proxy's error page.
    app.fakes.account.fail('getProfiles', {
      status: 502,
      body: '<html><body>502 Bad Gateway</body></html>',
      contentType: 'text/html',
      times: 1,
    });
    await watchTexts(app, '[data-testid="search-error"] span');
    await watchTexts(app, '[data-testid="scoring-figures"]');
    await watchTexts(app, '[data-testid="scoring-estimate"]');
    await q('[data-testid="search-submit"]').click();

    await app.waitFor('[data-testid="scoring-panel"]');
    await app.screenshot('search-scoring-light');
    await driver.wait(async () => (await qa('[data-testid="results"] .post-card')).length === POST_COUNT, 15000);
    await driver.wait(async () => (await qa('.post-card .badge')).length === POST_COUNT, 60000, 'not every post got a badge');
    await driver.wait(async () => (await qa('[data-testid="scoring-panel"]')).length === 0, 15000);

    const lookups = app.fakes.account.requestsTo('app.bsky.actor.getProfiles');
    assert.deepEqual(
      lookups.map((r) => r.query.getAll('actors').length),
      [25, 1],
    );
    assert.deepEqual(await seenTexts(app, '[data-testid="search-error"] span'), [
      'Loading author profiles 1/2...',
      'Loading author profiles 2/2...',
    ]);
    assert.equal(await bannerText('search-error'), null, 'the loading line is cleared');

    assertProgress(await seenTexts(app, '[data-testid="scoring-figures"]'), POST_COUNT);
    const estimates = await seenTexts(app, '[data-testid="scoring-estimate"]');
    assert.equal(estimates[0], 'Calculating...');
    // Once a score has landed the panel says how long the rest will take.
    assert.ok(estimates.length > 1, `no estimate after the first score: ${estimates.join(' | ')}`);
    assert.ok(
      estimates.slice(1).every((e) => /^~\d+[sm] remaining$/.test(e)),
      estimates.join(' | '),
    );

    // Cards keep the server's order; each badge is its score's band.
    const cards = await qa('[data-testid="results"] .post-card');
    for (const [i, expected] of [
      [0, ['92% Relevant', 'badge-success']],
      [1, ['70% Relevant', 'badge-warning']],
      [2, ['45% Relevant', 'badge-danger']],
      [3, ['SPAM', 'badge-danger']],
      [5, ['60% Relevant', 'badge-warning']],
    ]) {
      const badge = await cards[i].findElement(By.css('.badge'));
      assert.equal(await badge.getText(), expected[0]);
      assert.match(await badge.getAttribute('class'), new RegExp(expected[1]));
    }
    const first = POSTS[0];
    const postLink = await cards[0].findElement(By.linkText('View on Bluesky →'));
    assert.equal(
      await postLink.getAttribute('href'),
      `http://127.0.0.1:${PORTS.webClient}/profile/${first.author.did}/post/${first.uri.split('/').pop()}`,
    );
    const handleLink = await cards[0].findElement(By.css('[data-testid="author-handle"]'));
    assert.equal(await handleLink.getAttribute('textContent'), `@${first.author.handle}`);
    assert.equal(await handleLink.getAttribute('href'), `http://127.0.0.1:${PORTS.webClient}/profile/${first.author.handle}`);
    await shots('search-results', '[data-testid="results"]');

    // In the 1400 px window: only the form is held to 42rem; a card's blocks stand 16 px apart.
    const layout = await app.run(() => {
      const width = (css) => document.querySelector(css).getBoundingClientRect().width;
      const card = document.querySelector('[data-testid="results"] .post-card');
      const gaps = [...card.children].slice(1).map((c) => getComputedStyle(c).marginTop);
      return {
        page: width('[data-testid="search-page"]'),
        header: width('[data-testid="search-page"] > header'),
        form: width('[data-testid="search-form"]'),
        results: width('[data-testid="results"]'),
        card: card.getBoundingClientRect().width,
        gaps,
      };
    });
    assert.equal(layout.form, 672, JSON.stringify(layout));
    assert.ok(layout.page > 672, JSON.stringify(layout));
    for (const block of ['header', 'results', 'card']) assert.equal(layout[block], layout.page, `${block}: ${JSON.stringify(layout)}`);
    assert.ok(layout.gaps.length >= 3 && layout.gaps.every((g) => g === '16px'), JSON.stringify(layout.gaps));

    // Only the second chunk's author was added, on the screen and in storage.
    await openTab(app, 'People');
    await app.waitForText('Author 25');
    const shown = await app.run(() => [...document.querySelectorAll('[data-testid=people-cell]')].map((el) => el.dataset.did));
    assert.deepEqual(shown, [AUTHORS[25].did]);
    assert.deepEqual(
      (await readStore(app, 'people')).map((p) => p.did),
      [AUTHORS[25].did],
    );
    await openTab(app, 'History');
    await app.waitForText('solar');
    await openTab(app, 'Search');
  });

  test('a reply is drafted without its wrapping quotes, edited, copied and pasted back', async () => {
    const card = (await qa('[data-testid="results"] .post-card'))[0];
    await card.findElement(By.xpath('.//button[normalize-space(.)="Generate Reply"]')).click();
    const draft = await card.findElement(By.css('[data-testid="reply-panel"] textarea'));
    await driver.wait(async () => (await draft.getAttribute('value')) === 'Great point about storage!', 15000);
    const prompt = app.fakes.model.generateRequests().at(-1).json.prompt;
    assert.match(prompt, /"Warm and brief"/);
    assert.match(prompt, /"Post #0 on home solar"/);

    await draft.sendKeys(Key.END, ' Count me in.');
    const edited = 'Great point about storage! Count me in.';
    assert.equal(await draft.getAttribute('value'), edited);
    await card.findElement(By.xpath('.//button[normalize-space(.)="Copy"]')).click();
    await shots('postcard-reply', '[data-testid="results"]');

    // Paste it where a person would: into the keywords field.
    const field = await typeInto(app, '#search-query', '');
    await field.sendKeys(Key.chord(Key.CONTROL, 'v'));
    await driver.wait(async () => (await field.getAttribute('value')) === edited, 5000, 'the clipboard did not hold the draft');
    await typeInto(app, '#search-query', 'solar');
  });

  test('a page loaded by address through the proxy suggests keywords that join the query', async () => {
    app.fakes.proxy.clearRequests();
    await app.clickText('Load from URL');
    await typeInto(app, '[data-testid="context-wizard"] input[type="url"]', ARTICLE);
    await app.clickText('Load Content');
    await app.waitForText('Step 3 of 3');
    const [request] = app.fakes.proxy.requestsTo('/get');
    assert.equal(request.rawQuery, `url=${encodeURIComponent(ARTICLE)}`);

    const pills = await qa('[data-testid="keyword-pills"] button');
    assert.deepEqual(
      await Promise.all(pills.map((p) => p.getText())),
      KEYWORDS.map((k) => `+ ${k}`),
    );
    await typeInto(app, '#search-query', '  solar  ');
    await pills[0].click();
    await pills[2].click();
    assert.equal(await q('#search-query').getAttribute('value'), 'solar solar storage grid');
    await shots('search-keywords', '[data-testid="search-form"]');

    await app.clickText('Done');
    await app.clickText('Paste Text');
    assert.equal(
      await q('[data-testid="context-wizard"] textarea').getAttribute('value'),
      'Home batteries\n\nSolar storage keeps the lights on.',
    );
  });
});

describe('banners', () => {
  test('a blank query is refused by the store and leaves the results', async () => {
    app.fakes.account.clearRequests();
    await typeInto(app, '#search-query', '   ');
    const submit = await q('[data-testid="search-submit"]');
    assert.equal(await submit.isEnabled(), true);
    await submit.click();
    await app.waitFor('[data-testid="search-error"]');
    assert.equal(await bannerText('search-error'), 'Please enter a search query');
    assert.equal(app.fakes.account.requestsTo('app.bsky.feed.searchPosts').length, 0);
    assert.equal((await qa('[data-testid="results"] .post-card')).length, POST_COUNT);
    await q('[data-testid="search-error"] button').click();
    assert.equal(await bannerText('search-error'), null);
  });

  test('a rate-limited search shows the failure and empties the list', async () => {
    app.fakes.account.rateLimit('searchPosts', { times: 1 });
    await typeInto(app, '#search-query', 'solar');
    await q('[data-testid="search-submit"]').click();
    await app.waitFor('[data-testid="search-error"]');
    assert.equal(await bannerText('search-error'), 'Search failed: Rate limited. Please wait before trying again.');
    await app.waitForText('No posts yet');
    app.fakes.account.resetRules();
  });

  test('an invalid address in the wizard blocks the search; Enter there searches instead of loading', async () => {
    await openTab(app, 'Settings');
    await openTab(app, 'Search');
    await app.clickText('Load from URL');
    const address = await typeInto(app, '[data-testid="context-wizard"] input[type="url"]', 'not an address');
    await typeInto(app, '#search-query', 'solar');
    app.fakes.account.clearRequests();
    app.fakes.proxy.clearRequests();
    // The engine checks the form on submit and refuses it with an "invalid" event on the field.
    await app.run((el) => {
      window.__refused = false;
      el.addEventListener('invalid', () => (window.__refused = true), { once: true });
    }, address);
    await q('[data-testid="search-submit"]').click();
    await driver.wait(() => app.run(() => window.__refused), 5000, 'the form was not checked on submit');
    assert.equal(await app.run((el) => el.validity.valid, address), false);

    await typeInto(app, '[data-testid="context-wizard"] input[type="url"]', ARTICLE);
    await address.sendKeys(Key.ENTER);
    await driver.wait(async () => (await qa('[data-testid="results"] .post-card')).length > 0, 10000, 'Enter did not search');
    // The search that Enter made is the only one: the refused submit sent none.
    assert.equal(app.fakes.account.requestsTo('app.bsky.feed.searchPosts').length, 1);
    assert.equal(app.fakes.proxy.requestsTo('/get').length, 0);
    // The topic from earlier cases starts a scoring run once the authors and the history are filed;
    // the next case must not meet it, so every post has its score before the panel may be gone.
    await driver.wait(
      async () => (await qa('.post-card .badge')).length === (await qa('[data-testid="results"] .post-card')).length,
      60000,
      'the scoring run did not score every post',
    );
    await driver.wait(async () => (await qa('[data-testid="scoring-panel"]')).length === 0, 60000, 'the scoring run did not end');
  });

  test('an unreachable model server shows in Settings and refuses keyword extraction', async () => {
    await app.fakes.model.down();
    try {
      await openTab(app, 'Settings');
      await app.waitForText('Ollama Not Available');
      const scoringChoices = await qa('#settings-scoring-model option');
      assert.equal(scoringChoices.length, 1);
      await shots('settings-model-down', '[data-testid="model-section"]');

      await openTab(app, 'Search');
      await app.clickText('Paste Text');
      await app.clickText('Extract Keywords');
      await app.waitForText('Step 3 of 3');
      assert.equal(await bannerText('search-error'), 'Ollama is not available. Please configure AI settings.');
      // The earlier suggestions stay on offer.
      assert.equal((await qa('[data-testid="keyword-pills"] button')).length, KEYWORDS.length);
    } finally {
      await app.fakes.model.up();
    }
  });
});

describe('hand-offs and clearing', () => {
  test('a re-run entry left in sessionStorage is searched on the next load with 25 results', async () => {
    app.fakes.account.clearRequests();
    await app.run(() => {
      sessionStorage.setItem('rerun_query', 'solar');
      sessionStorage.setItem('rerun_summary', '');
    });
    await app.reload();
    await driver.wait(async () => (await qa('[data-testid="results"] .post-card')).length === 25, 15000);
    const [search] = app.fakes.account.requestsTo('app.bsky.feed.searchPosts');
    assert.equal(search.query.get('q'), 'solar');
    assert.equal(search.query.get('limit'), '25');
    assert.ok(search.headers.authorization, 'the search waited for the restored sign-in');
    assert.equal(await app.run(() => sessionStorage.getItem('rerun_query')), null);
    assert.equal(await q('#search-query').getAttribute('value'), 'solar');
    assert.equal((await qa('[data-testid="scoring-panel"]')).length, 0, 'no topic, no scoring');
  });

  test('NUKE EVERYTHING answered yes, no, no signs out and keeps history and people', async () => {
    await openTab(app, 'Settings');
    await app.waitForText(`Logged in as @${DEFAULT_ACCOUNT.handle}`);
    await app.clickText('💥 NUKE EVERYTHING');
    assert.equal(await answerConfirm(app, true), 'Are you sure you want to clear EVERYTHING? This cannot be undone.');
    assert.match(await answerConfirm(app, false), /permanently delete all search history/);
    assert.match(await answerConfirm(app, false), /permanently delete all people/);
    await app.waitFor('[data-testid="sign-in"]');
    // Read after anything the answers started to write.
    assert.ok(await historyGroup(app, 'solar'), 'the stored history was cleared');
    assert.ok(
      (await readStore(app, 'people')).some((p) => p.did === AUTHORS[25].did),
      'the stored people were cleared',
    );
    await openTab(app, 'People');
    await app.waitForText('Author 25');
    await openTab(app, 'History');
    await app.waitFor('[data-group-id="solar"]');
  });

  test('Clear All People asks twice and empties the list only after two yes', async () => {
    await openTab(app, 'Settings');
    await app.clickText('🗑️ Clear All People');
    assert.equal(await answerConfirm(app, false), 'Clear all people? This cannot be undone.');
    await app.clickText('🗑️ Clear All People');
    await answerConfirm(app, true);
    assert.equal(await answerConfirm(app, true), 'Are you sure you want to permanently delete all people? This cannot be undone.');
    await app.driver.wait(async () => (await readStore(app, 'people')).length === 0, 5000, 'the stored people were not cleared');
    // The screen reloads an empty list from the store: its empty state is the loaded one.
    await openTab(app, 'People');
    await app.waitFor('[data-testid="people-empty"]');
    assert.equal((await qa('[data-testid="people-cell"]')).length, 0);
    assert.doesNotMatch(await app.pageText(), /Author 25/);
  });
});
