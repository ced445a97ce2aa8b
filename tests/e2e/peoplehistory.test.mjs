// The People and History screens in the real engine, driven as a person would,
// against the loopback account and model servers.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, By, FAKE_MODEL_SETTINGS } from './harness.mjs';
import { makeAuthors, makePosts } from '../fakes/accountServer.mjs';
import {
  acceptTerms,
  chooseOption,
  clickAndAnswer,
  historyGroup,
  loadedAnewSinceRerun,
  openTab,
  readStore,
  rerunGroup,
  scrollToHistoryGroup,
  scrolledPeople,
  signIn,
  submitSearch,
  textOf,
  typeInto,
} from './pageActions.mjs';

const MODEL = 'llama3.2:latest';
const BIO = 'Organic gardener writing about soil, compost and heirloom roses.';

// ------------------------------------------------------------ page actions

/** Points the page at the fake model server, picks the model and saves. */
async function configureModel(app, { bio = '' } = {}) {
  await openTab(app, 'Settings');
  await typeInto(app, '#settings-host', FAKE_MODEL_SETTINGS.ollamaHost);
  await typeInto(app, '#settings-port', String(FAKE_MODEL_SETTINGS.ollamaPort));
  await typeInto(app, '#settings-bio', bio);
  await app.clickText('Save Settings');
  await chooseOption(app, '#settings-model', MODEL);
  await app.clickText('Save Settings');
  await app.waitForText('Save Settings');
}

/** Runs one search from the Search page, with an optional topic typed into the wizard, and waits for its end. */
async function search(app, query, topic = '') {
  const account = app.fakes.account;
  const before = account.requestsTo('app.bsky.feed.searchPosts').length;
  await submitSearch(app, query, topic);
  await app.driver.wait(async () => account.requestsTo('app.bsky.feed.searchPosts').length > before, 15000, 'no search reached the server');
  await app.driver.wait(async () => !(await app.pageText()).includes('Searching...'), 15000, 'the search did not end');
}

const visibleOrder = (app, cellTestid, attr) =>
  app.run((tid, a) => [...document.querySelectorAll(`[data-testid=${tid}]`)].map((el) => el.getAttribute(a)), cellTestid, attr);

const pressedPill = (app, barTestid) =>
  app.run((tid) => document.querySelector(`[data-testid=${tid}] [aria-pressed=true]`)?.textContent.trim(), barTestid);

/** Screenshots of the page in the light and the dark theme, once the theme's fade has ended. */
async function screenshotBothThemes(app, name) {
  for (const dark of [false, true]) {
    await app.run((on) => document.documentElement.classList.toggle('dark', on), dark);
    await app.driver.wait(
      async () => (await app.run(() => document.getAnimations().filter((a) => a.playState === 'running').length)) === 0,
      15000,
      'theme transitions',
    );
    for (const [end, label] of [
      [false, name],
      [true, `${name}-end`],
    ]) {
      // Two frames after the scroll, so the shot shows the new position.
      await app.runAsync(
        (bottom) =>
          new Promise((resolve) => {
            window.scrollTo(0, bottom ? document.documentElement.scrollHeight : 0);
            requestAnimationFrame(() => requestAnimationFrame(() => resolve(window.scrollY)));
          }),
        end,
      );
      await app.screenshot(`${label}-${dark ? 'dark' : 'light'}`);
    }
  }
  await app.run(() => {
    document.documentElement.classList.remove('dark');
    window.scrollTo(0, 0);
  });
}

/** A stable sort, as the store is expected to do it. */
const stableSorted = (list, key) =>
  list
    .map((v, i) => [v, i])
    .sort((a, b) => key(b[0]) - key(a[0]) || a[1] - b[1])
    .map(([v]) => v);

const avatar = (hue) =>
  `data:image/svg+xml;utf8,${encodeURIComponent(
    `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" fill="hsl(${hue},60%,55%)"/><circle cx="32" cy="26" r="12" fill="white" opacity="0.8"/><rect x="14" y="42" width="36" height="22" rx="11" fill="white" opacity="0.8"/></svg>`,
  )}`;

// ------------------------------------------------------------ history

describe('History page', () => {
  let app;
  before(async () => {
    app = await launchApp({ fakes: { account: true } });
    const account = app.fakes.account;
    const authors = makeAuthors(12, { prefix: 'hist' }).map((a, j) => ({ ...a, avatar: avatar(j * 30) }));
    account.addProfiles(authors);
    const topic = (word, count, from) =>
      makePosts(count, count, { authors: authors.slice(from, from + count), text: (i) => `${word} post number ${i}` });
    account.setPosts([
      ...topic('solar power', 5, 0),
      ...topic('wind', 3, 5),
      ...topic('tidal energy', 1, 8),
      ...topic('geothermal', 4, 0),
      ...topic('battery storage', 6, 4),
    ]);
    account.setFilter((post, q) => post.record.text.toLowerCase().includes(q.trim().toLowerCase()));
    await acceptTerms(app);
    await signIn(app);
  });
  after(async () => {
    await app?.quit();
  });

  test('an empty history shows zero counts, the sort bar and the empty card', async () => {
    await openTab(app, 'History');
    await app.waitForText('No search history yet');
    const text = await app.pageText();
    for (const part of [
      'Search History',
      'View past searches and trends',
      'Groups: 0 | Runs: 0',
      'Run a search from the Search page to see history here',
    ]) {
      assert.ok(text.includes(part), part);
    }
    assert.deepEqual(
      await app.run(() => [...document.querySelectorAll('[data-testid=history-sort] button')].map((b) => b.textContent.trim())),
      ['Recent', 'Posts', 'Score', 'Updated'],
    );
    assert.equal(await pressedPill(app, 'history-sort'), 'Recent');
  });

  test('one query typed in two cases is one group with two runs; sorting works on a copy', async () => {
    await search(app, 'Solar Power');
    await search(app, '  solar power ');
    await search(app, 'wind', 'Offshore turbines and grid balancing');
    await openTab(app, 'History');
    await app.waitForText('Groups: 2 | Runs: 3');
    assert.deepEqual(await visibleOrder(app, 'history-group', 'data-group-id'), ['wind', 'solar power']);

    const solarText = await textOf(app, '[data-group-id="solar power"]');
    assert.match(solarText, /^Solar Power/, 'keywords as first typed');
    assert.ok(solarText.includes('Runs (2)'));
    const figures = await app.run(() => {
      const card = document.querySelector('[data-group-id="solar power"]');
      const out = {};
      for (const el of card.querySelectorAll('[data-stat]')) out[el.dataset.stat] = el.textContent.trim();
      out.runs = [...card.querySelectorAll('[data-testid=run-figures]')].map((el) => el.textContent.trim());
      out.summary = card.querySelector('[data-testid=group-summary]');
      return out;
    });
    // Five posts by five authors, twice; likes 0..4 per run average 2.0; nothing was scored.
    assert.deepEqual(
      { ...figures, summary: figures.summary === null },
      {
        posts: '10',
        relevance: '0%',
        spam: '0',
        authors: '5',
        likes: '2.0',
        reposts: '2.0',
        replies: '0.8',
        runs: ['5 posts | 0 spam | 0 relevant', '5 posts | 0 spam | 0 relevant'],
        summary: true,
      },
    );
    const windText = await textOf(app, '[data-group-id="wind"]');
    assert.ok(windText.includes('Offshore turbines and grid balancing'));

    await app.clickText('Posts');
    await app.driver.wait(async () => (await visibleOrder(app, 'history-group', 'data-group-id'))[0] === 'solar power', 5000);
    assert.equal(await pressedPill(app, 'history-sort'), 'Posts');
    // Coming back opens at "Recent" again.
    await openTab(app, 'Search');
    await openTab(app, 'History');
    await app.waitForText('Groups: 2 | Runs: 3');
    assert.equal(await pressedPill(app, 'history-sort'), 'Recent');
    assert.deepEqual(await visibleOrder(app, 'history-group', 'data-group-id'), ['wind', 'solar power']);
  });

  test('deleting a run asks first, then moves its group to the top; the last run takes the card', async () => {
    const runButtons = () => app.driver.findElements(By.css('[data-group-id="solar power"] [data-testid=run-delete]'));
    let question = await clickAndAnswer(app, (await runButtons())[1], false);
    assert.equal(question, 'Delete this run?');
    // Read after anything the answer started to write, so a deletion would show by now.
    assert.equal((await historyGroup(app, 'solar power')).runs.length, 2, 'declining keeps the stored run');
    assert.equal((await runButtons()).length, 2, 'declining keeps the run');

    await clickAndAnswer(app, (await runButtons())[1], true);
    await app.waitForText('Groups: 2 | Runs: 2');
    assert.deepEqual(await visibleOrder(app, 'history-group', 'data-group-id'), ['solar power', 'wind']);
    assert.ok((await textOf(app, '[data-group-id="solar power"]')).includes('Runs (1)'));

    question = await clickAndAnswer(app, (await runButtons())[0], true);
    assert.equal(question, 'Delete this run?');
    await app.waitForText('Groups: 1 | Runs: 1');
    assert.deepEqual(await visibleOrder(app, 'history-group', 'data-group-id'), ['wind']);
    assert.deepEqual(
      (await readStore(app, 'history')).map((g) => g.id),
      ['wind'],
    );
  });

  test('a screenshot of several groups in light and dark', async () => {
    await search(app, 'Tidal Energy', 'Tidal lagoons and the economics of predictable renewable power along the coast.');
    await search(app, 'geothermal');
    await search(app, 'battery storage', 'Grid-scale batteries');
    await search(app, 'Battery Storage');
    await openTab(app, 'History');
    await app.waitForText('Groups: 4 | Runs: 5');
    await scrollToHistoryGroup(app, 'tidal energy');
    assert.equal(await textOf(app, '[data-group-id="tidal energy"] [data-testid=run-figures]'), '1 posts | 0 spam | 0 relevant');
    await screenshotBothThemes(app, 'history');
  });

  test('Re-run reloads the page and searches again with the stored topic; Delete removes a group', async () => {
    const sent = await rerunGroup(app, 'wind');
    assert.equal(sent.query.get('q'), 'wind');
    assert.equal(sent.query.get('limit'), '25');
    await app.waitFor('[data-testid=search-page]');
    assert.equal(await loadedAnewSinceRerun(app), true, 'the whole document was loaded anew');
    assert.deepEqual(await app.run(() => [sessionStorage.getItem('rerun_query'), sessionStorage.getItem('rerun_summary')]), [null, null]);
    assert.equal(await (await app.waitFor('[data-testid=search-submit]')).getText(), 'Search & Score');

    await openTab(app, 'History');
    await app.waitForText('Groups: 4 | Runs: 6');
    await scrollToHistoryGroup(app, 'wind');
    const wind = await textOf(app, '[data-group-id="wind"]');
    assert.ok(wind.includes('Runs (2)') && wind.includes('Offshore turbines and grid balancing'), wind);

    await scrollToHistoryGroup(app, 'geothermal');
    const del = await app.waitFor('[data-group-id="geothermal"] [data-testid=group-delete]');
    assert.equal(await clickAndAnswer(app, del, false), 'Delete this search group and all its runs?');
    assert.ok(await historyGroup(app, 'geothermal'), 'declining keeps the stored group');
    assert.ok((await visibleOrder(app, 'history-group', 'data-group-id')).includes('geothermal'));
    await scrollToHistoryGroup(app, 'geothermal');
    await clickAndAnswer(app, await app.waitFor('[data-group-id="geothermal"] [data-testid=group-delete]'), true);
    await app.waitForText('Groups: 3 | Runs: 5');
    assert.ok(!(await visibleOrder(app, 'history-group', 'data-group-id')).includes('geothermal'));
  });
});

// ------------------------------------------------------------ people

describe('People page', () => {
  let app;
  const AUTHORS = makeAuthors(30, { prefix: 'grower' }).map((a, j) => ({
    ...a,
    displayName: j % 11 === 4 ? undefined : `Grower ${j} ${['Okafor', 'Lindqvist', 'Moreau', 'Tanaka', 'Silva'][j % 5]}`,
    avatar: j % 4 === 1 ? undefined : avatar(j * 12),
    description:
      j % 6 === 5
        ? undefined
        : `Grows ${['tomatoes', 'roses', 'beans', 'herbs'][j % 4]} on a ${j % 2 ? 'rooftop' : 'allotment'}; ${'writes weekly notes about soil health and seed saving. '.repeat(1 + (j % 3))}`,
    followersCount: [12, 1500, 999950, 1250, 3_400_000, 0][j % 6] + j,
    followsCount: (j * 97) % 800,
    postsCount: (j * 53) % 97,
  }));
  const byHandle = new Map(AUTHORS.map((a, j) => [a.handle, j]));
  const FAILING = 13; // its answers are never a number
  const scoreOf = (j) => (j * 37) % 101; // grower0 scores 0
  let gate;

  function makeGate() {
    let open = false;
    const waiting = [];
    return {
      wait: () => (open ? Promise.resolve() : new Promise((r) => waiting.push(r))),
      release(n) {
        for (let i = 0; i < n && waiting.length; i++) waiting.shift()();
      },
      openAll() {
        open = true;
        while (waiting.length) waiting.shift()();
      },
      get waiting() {
        return waiting.length;
      },
    };
  }

  before(async () => {
    gate = makeGate();
    gate.openAll();
    app = await launchApp({ fakes: { account: true, model: true } });
    const account = app.fakes.account;
    account.addProfiles(AUTHORS);
    account.setPosts([
      ...makePosts(15, 15, { authors: AUTHORS.slice(0, 15), text: (i) => `garden diary ${i}` }),
      ...makePosts(15, 15, { authors: AUTHORS.slice(15), text: (i) => `roses in bloom ${i}` }),
    ]);
    account.setFilter((post, q) => post.record.text.includes(q.trim().toLowerCase()));
    app.fakes.model.setAnswer(async (req) => {
      const handle = /Handle: @(\S+)/.exec(req.prompt)?.[1];
      await gate.wait();
      const j = byHandle.get(handle);
      if (j === undefined) return '50';
      return j === FAILING ? 'I would rather not say.' : String(scoreOf(j));
    });
    await acceptTerms(app);
    await signIn(app);
  });
  after(async () => {
    await app?.quit();
  });

  const cellOrder = () => scrolledPeople(app);
  const people = () => readStore(app, 'people');
  const openAnalyze = async () => {
    if (!(await app.driver.findElements(By.css('[data-testid=people-analyze]'))).length) {
      await (await app.waitFor('[data-testid=people-analyze-toggle]')).click();
    }
    await app.waitFor('[data-testid=people-score-all]');
  };

  test('with nobody yet: the empty card, both buttons disabled, zero counts', async () => {
    await openTab(app, 'People');
    await app.waitForText('No people yet');
    await app.waitForText('People discovered during search will appear here');
    await openAnalyze();
    assert.equal(await (await app.waitFor('[data-testid=people-score-all]')).isEnabled(), false);
    assert.equal(await (await app.waitFor('[data-testid=people-reset]')).isEnabled(), false);
    assert.equal(await (await app.waitFor('[data-testid=people-counts]')).getText(), 'People: 0 | Scored: 0');
    const chevronTurned = () =>
      app.run(() => document.querySelector('[data-testid=people-analyze-toggle] svg:last-child').classList.contains('rotate-180'));
    assert.equal(await chevronTurned(), true);
    await (await app.waitFor('[data-testid=people-analyze-toggle]')).click();
    await app.driver.wait(
      async () => (await app.driver.findElements(By.css('[data-testid=people-analyze]'))).length === 0,
      5000,
      'the panel closes',
    );
    assert.equal(await chevronTurned(), false);

    await (await app.waitFor('[data-testid=people-help-toggle][title=Help]')).click();
    const help = await textOf(app, '[data-testid=people-help]');
    for (const line of [
      'Help & Tips',
      'Click Analyze to access scoring controls',
      'Score All for Compatibility - evaluates people against your Author Bio',
      'Reset Scores - clears all scores to start fresh',
      'Sort by Score to see your highest compatibility matches',
      'Scoring requires an AI model and your Author Bio configured in Settings',
    ]) {
      assert.ok(help.includes(line), line);
    }
    await app.screenshot('people-help');
    assert.equal(await (await app.waitFor('[data-testid=people-help-close]')).getAccessibleName(), 'Close help');
    await (await app.waitFor('[data-testid=people-help-close]')).click();
    assert.equal((await app.driver.findElements(By.css('[data-testid=people-help]'))).length, 0);
  });

  test('the grid fills from searches; the page refuses to score without a bio', async () => {
    await configureModel(app, { bio: '' });
    await search(app, 'garden');
    await search(app, 'roses');
    await openTab(app, 'People');
    await app.driver.wait(async () => (await cellOrder()).length === 30, 15000, 'thirty people');
    assert.deepEqual(
      await cellOrder(),
      AUTHORS.map((a) => a.did),
    );

    const text = await textOf(app, `[data-did="${AUTHORS[1].did}"]`);
    for (const part of ['Grower 1 Lindqvist', '@grower1.bsky.social', '1.5K', 'Followers', 'Following', 'Posts'])
      assert.ok(text.includes(part), part);
    assert.equal(
      await app.run(
        (did) => document.querySelector(`[data-did="${did}"] [data-testid=person-initial]`)?.textContent.trim(),
        AUTHORS[1].did,
      ),
      'G',
    );
    const href = await app.run(
      (did) => [...document.querySelectorAll(`[data-did="${did}"] a`)].map((a) => [a.getAttribute('href'), a.target]),
      AUTHORS[2].did,
    );
    assert.deepEqual(href, Array(3).fill(['http://127.0.0.1:28102/profile/grower2.bsky.social', '_blank']));
    assert.ok((await textOf(app, `[data-did="${AUTHORS[4].did}"]`)).includes('3.4M'));
    assert.equal(
      await app.run((did) => document.querySelector(`[data-did="${did}"] [data-testid=person-name]`).textContent, AUTHORS[4].did),
      '',
    );
    // The empty name keeps its line: the handle stands where it stands under a name. Blocks 16 px apart.
    const cardLayout = (did) =>
      app.run((d) => {
        const cell = document.querySelector(`[data-did="${d}"]`);
        const top = (css) => cell.querySelector(css).getBoundingClientRect().top;
        const card = cell.querySelector('[data-testid=person-card]');
        return {
          name: cell.querySelector('[data-testid=person-name]').getBoundingClientRect().height,
          handle: top('[data-testid=person-handle]') - top('[data-testid=person-card]'),
          gaps: [...card.children].slice(1).map((c) => getComputedStyle(c).marginTop),
        };
      }, did);
    const unnamed = await cardLayout(AUTHORS[4].did);
    const named = await cardLayout(AUTHORS[2].did);
    assert.ok(named.name > 0);
    assert.deepEqual([unnamed.name, unnamed.handle], [named.name, named.handle]);
    assert.ok(named.gaps.length >= 2 && [...named.gaps, ...unnamed.gaps].every((g) => g === '16px'), JSON.stringify([named, unnamed]));

    await openAnalyze();
    await app.click('[data-testid=people-score-all]');
    await app.waitForText('Please set your Author Bio in Settings first');
    assert.equal((await app.driver.findElements(By.css('[data-testid=people-progress]'))).length, 0);
    assert.equal(app.fakes.model.generateRequests().length, 0);
  });

  test('Score All shows its progress to the end and leaves the list in compatibility order', async () => {
    await configureModel(app, { bio: BIO });
    await openTab(app, 'People');
    await openAnalyze();
    gate = makeGate();
    await app.click('[data-testid=people-score-all]');
    const figures = () => app.run(() => document.querySelector('[data-testid=people-progress-figures]')?.textContent.trim() ?? null);
    const fill = () => app.run(() => document.querySelector('[data-testid=people-progress-bar]')?.style.width ?? null);
    await app.driver.wait(async () => (await figures()) === '0 / 30', 10000, 'panel at 0 of 30');
    assert.equal(await fill(), '0%');
    await app.waitForText('Scoring People for Compatibility');

    await app.driver.wait(async () => gate.waiting === 1, 10000);
    gate.release(1);
    await app.driver.wait(async () => (await figures()) === '1 / 30', 10000, 'panel at 1 of 30');
    assert.equal(await fill(), '3%');
    assert.equal(await (await app.waitFor('[data-testid=people-score-all]')).isEnabled(), true, 'stays enabled during a run');
    await app.driver.wait(async () => gate.waiting === 1, 10000);
    gate.release(1);
    await app.driver.wait(async () => (await figures()) === '2 / 30', 10000, 'panel at 2 of 30');
    assert.equal(await fill(), '7%');
    await app.screenshot('people-progress');

    gate.openAll();
    await app.driver.wait(async () => (await figures()) === null, 30000, 'the run did not end');
    assert.equal(await (await app.waitFor('[data-testid=people-counts]')).getText(), 'People: 30 | Scored: 29');
    const expected = stableSorted(
      AUTHORS.map((a, j) => ({ did: a.did, j })),
      ({ j }) => (j === FAILING || scoreOf(j) === 0 ? -1 : scoreOf(j)),
    ).map((p) => p.did);
    assert.deepEqual(await cellOrder(), expected);
    // Both sort among the unscored, at the end: scrolled to before they are read.
    await scrolledPeople(app, AUTHORS[0].did);
    assert.equal(
      await app.run((did) => document.querySelector(`[data-did="${did}"] [data-testid=person-score]`)?.textContent, AUTHORS[0].did),
      '0%',
    );
    await scrolledPeople(app, AUTHORS[FAILING].did);
    assert.deepEqual(
      await app.run(
        (did) => [
          !!document.querySelector(`[data-did="${did}"]`),
          document.querySelector(`[data-did="${did}"] [data-testid=person-compatibility]`),
        ],
        AUTHORS[FAILING].did,
      ),
      [true, null],
    );
    await scrolledPeople(app, expected[0]);
    const top = AUTHORS.findIndex((a) => a.did === expected[0]);
    assert.equal(
      await app.run((did) => document.querySelector(`[data-did="${did}"] [data-testid=person-score-bar]`).style.width, expected[0]),
      `${scoreOf(top)}%`,
    );
    assert.equal(
      (await textOf(app, '[data-testid=people-error]'))?.replace(/\s*✕$/, ''),
      '1 of 30 people could not be scored: Scoring failed: Invalid score returned',
      'the one person never scored',
    );

    await screenshotBothThemes(app, 'people');
  });

  test('each pill reorders the shared list in place, stably, and marks itself', async () => {
    const stored = new Map((await people()).map((p) => [p.did, p]));
    const keys = {
      Popular: (p) => p.followersCount,
      Posts: (p) => p.postsCount,
      New: (p) => Date.parse(p.firstSeenAt),
      Score: (p) => (p.compatibilityScore ? p.compatibilityScore : -1),
    };
    for (const pill of ['Popular', 'Posts', 'New', 'Score', 'Popular']) {
      const before = (await cellOrder()).map((did) => stored.get(did));
      await app.clickText(pill);
      const expected = stableSorted(before, keys[pill]).map((p) => p.did);
      await app.driver.wait(async () => JSON.stringify(await cellOrder()) === JSON.stringify(expected), 5000, `${pill} order`);
      assert.equal(await pressedPill(app, 'people-sort'), pill);
    }
    // The order belongs to the store: coming back shows "Score" marked over the follower order.
    const popular = await cellOrder();
    await openTab(app, 'History');
    await openTab(app, 'People');
    assert.equal(await pressedPill(app, 'people-sort'), 'Score');
    assert.deepEqual(await cellOrder(), popular);
  });

  test('the list and its scores survive a restart', async () => {
    const scores = new Map((await people()).map((p) => [p.did, p.compatibilityScore]));
    await app.restart();
    await openTab(app, 'People');
    await app.driver.wait(async () => (await cellOrder()).length === 30, 15000, 'thirty people after the restart');
    const shown = await scrolledPeople(app, null, '[data-testid=person-score]');
    assert.equal(shown.length, 30);
    for (const [did, score] of shown) assert.equal(score, scores.get(did) === undefined ? null : `${scores.get(did)}%`, did);
    const order = shown.map(([did]) => did);
    assert.deepEqual(
      order,
      stableSorted(order, (did) => (scores.get(did) ? scores.get(did) : -1)),
    );
  });

  test('Reset clears every score without asking and keeps the order; remove asks first', async () => {
    await openAnalyze();
    const order = await cellOrder();
    await (await app.waitFor('[data-testid=people-reset]')).click();
    await app.driver.wait(
      async () => (await app.run(() => document.querySelectorAll('[data-testid=person-compatibility]').length)) === 0,
      5000,
      'scores cleared',
    );
    assert.deepEqual(
      await scrolledPeople(app, null, '[data-testid=person-compatibility]'),
      order.map((did) => [did, null]),
    );
    assert.equal(await (await app.waitFor('[data-testid=people-counts]')).getText(), 'People: 30 | Scored: 0');
    assert.equal(await (await app.waitFor('[data-testid=people-reset]')).isEnabled(), false);
    await app.driver.wait(async () => (await people()).every((p) => p.compatibilityScore === undefined), 5000, 'scores cleared in storage');

    const victim = order[3];
    const removeButton = () => app.waitFor(`[data-did="${victim}"] [data-testid=person-remove]`);
    assert.equal(await (await removeButton()).getAccessibleName(), 'Remove person');
    assert.equal(await clickAndAnswer(app, await removeButton(), false), 'Remove this person?');
    // Read after anything the answer started to write, so a removal would show by now.
    assert.ok(
      (await people()).some((p) => p.did === victim),
      'declining keeps the stored person',
    );
    assert.ok((await cellOrder()).includes(victim), 'declining keeps the card');
    await clickAndAnswer(app, await removeButton(), true);
    await app.driver.wait(async () => !(await cellOrder()).includes(victim), 5000, 'card removed');
    assert.deepEqual(
      await cellOrder(),
      order.filter((d) => d !== victim),
    );
    await app.driver.wait(async () => !(await people()).some((p) => p.did === victim), 5000, 'removed from storage');
    assert.equal(await (await app.waitFor('[data-testid=people-counts]')).getText(), 'People: 29 | Scored: 0');
  });
});
