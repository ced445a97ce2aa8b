// What a scoring run leaves behind, in the real engine: History's figures of a
// scored search, also of one cut short by a reload or a closed window, and the banner of a run whose
// posts or people could not be scored.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp } from './harness.mjs';
import {
  historyGroup,
  loadedAnewSinceRerun,
  openTab,
  readStore,
  rerunGroup,
  resultCards,
  seedAndRestart,
  settingsRecord,
  signIn,
  submitSearch,
  textOf,
  waitForElementText,
} from './pageActions.mjs';

const MODEL = 'llama3.2:latest';
const TOPIC = 'Heat pumps in old houses';
const BIO = 'Retrofit engineer writing about heat pumps and insulation.';
const SERVER_ERROR = { status: 500, statusText: 'Internal Server Error' };
const FAILED = 'Scoring failed: Generation failed: Ollama error: Internal Server Error';

const postOf = (prompt) => /\nPost: "([\s\S]*)"\n/.exec(prompt)?.[1] ?? '';
const withoutDismiss = (text) => text.replace(/\s*✕$/, '');

describe('what a scoring run leaves behind', () => {
  let app;
  let account;
  let model;

  before(async () => {
    app = await launchApp({ fakes: { account: true, model: true } });
    ({ account, model } = app.fakes);
    await seedAndRestart(app, settingsRecord({ selectedModel: MODEL, authorBio: BIO }));
    await signIn(app);
  });
  after(async () => {
    await app?.quit();
  });

  /** Four posts whose texts name the query; resolves once the road, with its scoring when `scored`, has ended. */
  async function search(query, topic = '', { scored = topic !== '' } = {}) {
    account.scriptPosts(4, 4, { text: (i) => `${query} post ${i}` });
    const searched = account.requestsTo('app.bsky.feed.searchPosts').length;
    const asked = model.generateRequests().length;
    await submitSearch(app, query, topic);
    await app.driver.wait(async () => account.requestsTo('app.bsky.feed.searchPosts').length > searched, 15000, `${query}: no search`);
    if (scored) await app.driver.wait(async () => model.generateRequests().length > asked, 15000, `${query}: scoring never started`);
    await app.driver.wait(
      async () =>
        !(await app.run(
          () => !!document.querySelector('[data-testid="scoring-panel"]') || document.body.innerText.includes('Searching...'),
        )),
      60000,
      `${query}: the road did not end`,
    );
  }

  /** What the History page shows of one group: its figures and the line of each run. */
  const shownGroup = (id) =>
    app.run((gid) => {
      const card = document.querySelector(`[data-group-id="${gid}"]`);
      if (!card) return null;
      const out = {};
      for (const el of card.querySelectorAll('[data-stat]')) out[el.dataset.stat] = el.textContent.trim();
      out.runs = [...card.querySelectorAll('[data-testid=run-figures]')].map((el) => el.textContent.trim());
      return out;
    }, id);

  const shownOrder = () => app.run(() => [...document.querySelectorAll('[data-testid=history-group]')].map((el) => el.dataset.groupId));

  test("History shows a scored search's own figures, a failed search files no run, and Score sorts by them", async () => {
    // 91 and 64 are relevant, 12 is spam, 40 neither: 207 over four posts.
    const scores = ['91', '64', '12', '40'];
    model.setAnswer(({ prompt }) => scores[Number(/ post (\d)$/.exec(postOf(prompt))?.[1])] ?? '50');
    await search('Heat Pumps', TOPIC);
    assert.equal(model.generateRequests().length, 4);
    account.fail('searchPosts', { status: 500, body: { error: 'InternalServerError', message: 'boom' }, times: 1 });
    await search('heat pumps', TOPIC, { scored: false });
    await search('Geothermal');

    await openTab(app, 'History');
    await app.waitForText('Groups: 2 | Runs: 2');
    assert.deepEqual(await shownGroup('heat pumps'), {
      posts: '4',
      relevance: '52%',
      spam: '1',
      authors: '4',
      likes: '1.5',
      reposts: '1.5',
      replies: '0.8',
      runs: ['4 posts | 1 spam | 2 relevant'],
    });
    assert.deepEqual(
      (await historyGroup(app, 'heat pumps')).runs.map((r) => [
        r.relevantCount,
        r.spamCount,
        r.totalRelevanceScore,
        r.postsScoredForRelevance,
      ]),
      [[2, 1, 207, 4]],
    );
    assert.equal((await shownGroup('geothermal')).relevance, '0%');
    assert.deepEqual(await shownOrder(), ['geothermal', 'heat pumps']);
    await app.clickText('Score');
    await app.driver.wait(async () => (await shownOrder())[0] === 'heat pumps', 5000, 'Score did not put the scored group first');
    await app.screenshot('history-figures');
  });

  test('a run whose every post fails ends saying how many could not be scored and why; its run stays at 0', async () => {
    model.setAnswer(() => SERVER_ERROR);
    await search('Tea Fails', TOPIC);
    const text = await waitForElementText(app, '[data-testid="search-error"]', (t) => / could not be scored: /.test(t), { timeout: 5000 });
    assert.equal(withoutDismiss(text), `4 of 4 posts could not be scored: ${FAILED}`);
    assert.equal(model.generateRequests().filter((r) => postOf(r.json.prompt).startsWith('Tea Fails')).length, 12);
    await app.screenshot('scoring-skipped-banner');

    await openTab(app, 'History');
    await app.driver.wait(async () => (await shownGroup('tea fails')) !== null, 5000, 'no group for the failed run');
    assert.deepEqual((await shownGroup('tea fails')).runs, ['4 posts | 0 spam | 0 relevant']);
  });

  test('a people run that had to skip persons ends saying how many of how many', async () => {
    const people = await readStore(app, 'people');
    assert.ok(people.length >= 2, `${people.length} people`);
    const scoredOne = people[0].handle;
    model.setAnswer(({ prompt }) => (prompt.includes(`Handle: @${scoredOne}\n`) ? '70' : SERVER_ERROR));
    await openTab(app, 'People');
    if (!(await app.run(() => !!document.querySelector('[data-testid=people-analyze]')))) {
      await (await app.waitFor('[data-testid=people-analyze-toggle]')).click();
    }
    await app.click('[data-testid=people-score-all]');
    const text = await waitForElementText(app, '[data-testid=people-error]', (t) => / could not be scored: /.test(t), {
      timeout: 60000,
      message: 'the people run did not end with its message',
    });
    assert.equal(withoutDismiss(text), `${people.length - 1} of ${people.length} people could not be scored: ${FAILED}`);
    assert.equal((await readStore(app, 'people')).filter((p) => p.compatibilityScore !== undefined).length, 1);
  });

  test('a run cut short by a Re-run keeps the figures of the posts scored by then', async () => {
    // Three of eight posts score 90; the others never get an answer.
    account.scriptPosts(8, 4, { text: (i) => `Cut Short post ${i}` });
    model.setAnswer(({ prompt }) => (Number(/ post (\d)$/.exec(postOf(prompt))?.[1]) < 3 ? '90' : { text: '90', stallHead: true }));
    await submitSearch(app, 'Cut Short', TOPIC);
    await app.driver.wait(async () => (await resultCards(app)).filter((c) => c.badge).length === 3, 15000, 'three posts were not scored');

    await openTab(app, 'History');
    await app.driver.wait(
      async () => (await shownGroup('cut short'))?.runs[0] === '8 posts | 0 spam | 3 relevant',
      15000,
      'the run does not show the three scores while its scoring goes on',
    );
    await app.driver.wait(
      async () => (await historyGroup(app, 'cut short'))?.runs[0].relevantCount === 3,
      15000,
      'the figures were not stored',
    );

    // The re-run's own search fails and files no run, so the group's figures are those of the run cut short.
    account.fail('searchPosts', { status: 500, body: { error: 'InternalServerError', message: 'boom' }, times: 1 });
    await rerunGroup(app, 'cut short');
    await waitForElementText(app, '[data-testid="search-error"]', (t) => t.startsWith('Search failed: boom'));
    assert.equal(await loadedAnewSinceRerun(app), true, 'the whole document was not loaded anew');

    await openTab(app, 'History');
    await app.driver.wait(async () => (await shownGroup('cut short')) !== null, 15000, 'the group is gone');
    assert.deepEqual(await shownGroup('cut short'), {
      posts: '8',
      relevance: '34%',
      spam: '0',
      authors: '4',
      likes: '2.6',
      reposts: '1.6',
      replies: '0.9',
      runs: ['8 posts | 0 spam | 3 relevant'],
    });
    const [cut] = (await historyGroup(app, 'cut short')).runs;
    assert.deepEqual([cut.relevantCount, cut.spamCount, cut.totalRelevanceScore, cut.postsScoredForRelevance], [3, 0, 270, 3]);
    await app.screenshot('history-cut-short');
  });

  test('a run cut short by closing the window keeps the figures of the posts scored by then', async () => {
    account.scriptPosts(8, 4, { text: (i) => `Window Closed post ${i}` });
    model.setAnswer(({ prompt }) => (Number(/ post (\d)$/.exec(postOf(prompt))?.[1]) < 3 ? '90' : { text: '90', stallHead: true }));
    await submitSearch(app, 'Window Closed', TOPIC);
    await app.driver.wait(async () => (await resultCards(app)).filter((c) => c.badge).length === 3, 15000, 'three posts were not scored');
    // Stored while the fourth post is still being scored, a second behind the scores at most.
    await app.driver.wait(
      async () => (await historyGroup(app, 'window closed'))?.runs[0].relevantCount === 3,
      15000,
      'the figures were not stored during the run',
    );
    assert.equal(await app.run(() => !!document.querySelector('[data-testid="scoring-panel"]')), true, 'the run had ended');

    await app.restart();
    await openTab(app, 'History');
    await app.driver.wait(async () => (await shownGroup('window closed'))?.runs.length === 1, 15000, 'the run is not in History');
    const shown = await shownGroup('window closed');
    assert.deepEqual([shown.posts, shown.relevance, shown.runs], ['8', '34%', ['8 posts | 0 spam | 3 relevant']]);
    const [run] = (await historyGroup(app, 'window closed')).runs;
    assert.deepEqual([run.relevantCount, run.spamCount, run.totalRelevanceScore, run.postsScoredForRelevance], [3, 0, 270, 3]);
  });

  test('a Re-run behind a model server slow to answer searches with the sign-in that start-up restores', async () => {
    // Start-up restores the sign-in only after the model server's connection test, here 1.5 s.
    account.scriptPosts(4, 4, { text: (i) => `Geothermal post ${i}` });
    model.setDelay(1500);
    try {
      const sent = await rerunGroup(app, 'geothermal');
      const token = sent.headers.authorization?.replace(/^Bearer /, '');
      assert.equal(account.tokenKind(token), 'access', `the re-run searched with ${sent.headers.authorization ?? 'no token'}`);
      await app.driver.wait(async () => (await resultCards(app)).length === 4, 15000, 'the four results did not show');
      assert.equal(await textOf(app, '[data-testid="search-error"]'), null);
      await openTab(app, 'History');
      await app.driver.wait(
        async () => (await shownGroup('geothermal'))?.runs[0] === '4 posts | 0 spam | 0 relevant',
        15000,
        'the re-run did not file a run of its four posts',
      );
    } finally {
      model.setDelay(0);
    }
  });
});
