// The first seconds of a start, in the real engine: start-up restores the sign-in only after the
// model server's connection test, here 3 s late. Meanwhile Settings asks for no password, and a
// search, submitted or handed over by a Re-run, waits busy and then goes with the session.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, By } from './harness.mjs';
import { DEFAULT_ACCOUNT } from '../fakes/accountServer.mjs';
import {
  answerConfirm,
  historyGroup,
  openTab,
  resultCards,
  seedAndRestart,
  settingsRecord,
  signIn,
  textOf,
  typeInto,
} from './pageActions.mjs';

const QUERY = 'Kelp Farming';
const SLOW_MODEL_MS = 3000;

describe('the first seconds of a start behind a slow model server', () => {
  let app;
  let account;
  let model;

  before(async () => {
    app = await launchApp({ fakes: { account: true, model: true } });
    ({ account, model } = app.fakes);
    account.scriptPosts(4, 4, { text: (i) => `${QUERY} post ${i}` });
    await seedAndRestart(app, settingsRecord());
    await signIn(app);
  });
  after(async () => {
    await app?.quit();
  });

  const searches = () => account.requestsTo('app.bsky.feed.searchPosts');
  const refreshes = () => account.requestsTo('com.atproto.server.refreshSession');
  const submitButton = () =>
    app.run(() => {
      const button = document.querySelector('[data-testid="search-submit"]');
      return button && [button.textContent.trim(), button.disabled];
    });
  const bearerKinds = (requests) => requests.map((r) => account.tokenKind(r.headers.authorization?.replace(/^Bearer /, '')) ?? 'none');

  /** Starts the program again with the model server answering late; the sign-in restore waits for it. */
  async function slowStart(delay = SLOW_MODEL_MS) {
    account.clearRequests();
    model.setDelay(delay);
    await app.restart();
  }

  /** Waits until the road of the search has ended, its four posts shown. */
  async function fourPostsShown(what) {
    await app.driver.wait(async () => (await resultCards(app)).length === 4, 15000, `${what}: the four posts did not show`);
    await app.driver.wait(async () => (await submitButton())?.[1] === false, 15000, `${what}: the search stayed busy`);
  }

  /** Waits until the query's group holds runs of these post counts, newest first, and no other. */
  async function runsFiled(counts) {
    let last;
    await app.driver
      .wait(async () => {
        last = (await historyGroup(app, QUERY.toLowerCase()))?.runs.map((r) => r.totalPosts);
        return JSON.stringify(last) === JSON.stringify(counts);
      }, 15000)
      .catch(() => assert.fail(`the runs filed: ${JSON.stringify(last)}, not ${JSON.stringify(counts)}`));
  }

  test('a search clicked in the first second waits for the sign-in, then files one run of its posts; every search carries the access token', async (t) => {
    try {
      await slowStart();
      const started = Date.now();
      await typeInto(app, '#search-query', QUERY);
      await app.click('[data-testid="search-submit"]');
      t.diagnostic(`clicked ${Date.now() - started} ms after the page loaded`);
      assert.equal(refreshes().length, 0, 'the click came after start-up had restored the sign-in');
      assert.deepEqual(await submitButton(), ['Searching...', true]);
      // The busy button takes no second search.
      await app.driver.findElement(By.css('[data-testid="search-submit"]')).click();
      assert.equal(searches().length, 0, 'a search went out before the sign-in was restored');

      await fourPostsShown('the first search');
      assert.deepEqual(bearerKinds(searches()), ['access']);
      assert.ok(account.requests.indexOf(searches()[0]) > account.requests.indexOf(refreshes()[0]), 'the search went before the refresh');
      assert.equal(await textOf(app, '[data-testid="search-error"]'), null);
      await runsFiled([4]);
    } finally {
      model.setDelay(0);
    }
  });

  test('after a start Settings shows no password field until the user shows as signed in', async () => {
    try {
      await slowStart();
      await watchAccountViews();
      await openTab(app, 'Settings');
      await app.waitForText(`Logged in as @${DEFAULT_ACCOUNT.handle}`);
      assert.deepEqual(await app.run(() => window.__accountViews), ['Restoring your sign-in...', 'signed in']);
    } finally {
      model.setDelay(0);
    }
  });

  /** Records every view the account section shows, from the first moment it shows. */
  function watchAccountViews() {
    return app.run(() => {
      const seen = (window.__accountViews = []);
      const note = () => {
        const section = document.querySelector('[data-testid="account-section"]');
        if (!section) return;
        const view = section.querySelector('[data-testid="signed-in"]')
          ? 'signed in'
          : section.querySelector('input[type="password"]')
            ? 'password field'
            : (section.querySelector('[data-testid="restoring-sign-in"]')?.textContent.trim() ?? 'other');
        if (seen.at(-1) !== view) seen.push(view);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true });
      note();
    });
  }

  test("during a Re-run's wait the submit button is disabled, and a click on it sends nothing", async () => {
    await openTab(app, 'History');
    account.clearRequests();
    model.setDelay(SLOW_MODEL_MS);
    try {
      await app.run(() => {
        window.__beforeRerun = true;
      });
      const rerun = await app.waitFor(`[data-group-id="${QUERY.toLowerCase()}"] [data-testid=group-rerun]`);
      await app.driver.executeScript('arguments[0].scrollIntoView({block: "center"})', rerun);
      await rerun.click();
      await app.driver.wait(
        async () => await app.run(() => window.__beforeRerun !== true && !!document.querySelector('[data-testid="search-submit"]')),
        15000,
        'the Re-run did not load the page anew',
      );
      assert.equal(refreshes().length, 0, 'the page came up after start-up had restored the sign-in');
      assert.deepEqual(await submitButton(), ['Searching...', true]);
      assert.equal(await app.run(() => document.querySelector('#search-query').value), QUERY);
      await app.screenshot('rerun-waiting-for-sign-in');
      await app.driver.findElement(By.css('[data-testid="search-submit"]')).click();
      assert.equal(searches().length, 0, 'a search went out before the sign-in was restored');

      await fourPostsShown('the Re-run');
      assert.deepEqual(bearerKinds(searches()), ['access']);
      await runsFiled([4, 4]);
    } finally {
      model.setDelay(0);
    }
  });

  test('with no sign-in stored, nothing waits: Settings shows the sign-in form at once, and a search goes at once', async () => {
    await openTab(app, 'Settings');
    await app.clickText('Logout');
    await answerConfirm(app, true);
    await app.waitFor('[data-testid="sign-in"]');
    // Long enough to tell a search that goes at once from one that waits for the restore.
    const delay = 3 * SLOW_MODEL_MS;
    try {
      await slowStart(delay);
      const started = Date.now();
      await watchAccountViews();
      await openTab(app, 'Settings');
      await app.waitFor('input[type="password"]');
      assert.deepEqual(await app.run(() => window.__accountViews), ['password field']);
      await openTab(app, 'Search');
      await typeInto(app, '#search-query', QUERY);
      await app.click('[data-testid="search-submit"]');
      await app.driver.wait(async () => searches().length === 1, delay - (Date.now() - started) - 1000, 'the search waited');
      // It goes without a token, and the account server refuses it.
      assert.deepEqual(bearerKinds(searches()), ['none']);
      assert.equal(refreshes().length, 0);
    } finally {
      model.setDelay(0);
    }
  });
});
