// The first seconds of a start, in the real engine. Start-up restores the sign-in only after the
// model server's connection test, with one token refresh. Meanwhile Settings asks for no password,
// a search (submitted or handed over by a Re-run) waits busy and then goes with the session, and
// what the user does (NUKE EVERYTHING) wins over the restore; a refresh the server refuses ends it
// signed out. The cases hold the refresh, or the model server's answer, at the fake until they
// have looked, so none of them depends on which of the page and the test comes first.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, By } from './harness.mjs';
import { DEFAULT_ACCOUNT } from '../fakes/accountServer.mjs';
import {
  SESSION_KEY,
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
const SIGNED_IN = `Logged in as @${DEFAULT_ACCOUNT.handle}`;
const RESTORING = 'Restoring your sign-in...';
const EXPIRED = 'Your saved sign-in has expired. Please log in again.';

describe('the first seconds of a start', () => {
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
  const storedSession = () => app.run((key) => localStorage.getItem(key), SESSION_KEY);

  /** Starts the program again; its restore's refresh is held at the account server until released. */
  async function startWithRefreshHeld() {
    account.clearRequests();
    account.stall('refreshSession', { times: 1 });
    await app.restart();
  }

  /** Waits until the held refresh has reached the account server. */
  const refreshHeld = () =>
    app.driver
      .wait(async () => account.stalledCount() === 1, 15000)
      .catch(async () => {
        const asked = account.requests.filter((r) => r.method !== 'OPTIONS').map((r) => r.path.replace(/^\/xrpc\//, ''));
        const stored = (await storedSession()) !== null;
        assert.fail(`the refresh never reached the account server (asked: ${JSON.stringify(asked)}; session stored: ${stored})`);
      });

  /** Starts again with the refresh held, watching the account section from Settings until it has arrived. */
  async function settingsWhileRefreshHeld() {
    await startWithRefreshHeld();
    await watchAccountViews();
    await openTab(app, 'Settings');
    await refreshHeld();
  }

  /** Waits until the page itself has the answer to its refresh, and then a little, for what it does with it. */
  async function refreshAnsweredAtPage() {
    await app.driver.wait(
      () => app.run(() => performance.getEntriesByType('resource').some((entry) => entry.name.includes('refreshSession'))),
      15000,
      'the page never had the answer to its refresh',
    );
    await app.runAsync(() => new Promise((settle) => setTimeout(settle, 300)));
  }

  /** The next start restores nothing: Settings shows only the form, and no refresh goes out. */
  async function nextStartSignedOut() {
    account.clearRequests();
    await app.restart();
    await watchAccountViews();
    await openTab(app, 'Settings');
    await app.waitFor('input[type="password"]');
    assert.deepEqual(await accountViews(), ['password field']);
    assert.equal(refreshes().length, 0);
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

  /** Records every view the account section shows from now on, from the first moment it shows. */
  function watchAccountViews() {
    return app.run(() => {
      const seen = (window.__accountViews = []);
      const note = () => {
        const section = document.querySelector('[data-testid="account-section"]');
        if (!section) return;
        const expired = section.querySelector('[data-testid="sign-in-expired"]');
        const view = section.querySelector('[data-testid="signed-in"]')
          ? section.querySelector('[data-testid="signed-in"] p').textContent.trim()
          : section.querySelector('input[type="password"]')
            ? (expired ? `${expired.textContent.trim()} + ` : '') + 'password field'
            : (section.querySelector('[data-testid="restoring-sign-in"]')?.textContent.trim() ?? 'other');
        if (seen.at(-1) !== view) seen.push(view);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
      note();
    });
  }
  const accountViews = () => app.run(() => window.__accountViews);

  test('a search made before the sign-in is restored waits busy, then goes once with the access token and files one run', async () => {
    model.setDelay(SLOW_MODEL_MS);
    try {
      await startWithRefreshHeld();
      const started = Date.now();
      await typeInto(app, '#search-query', QUERY);
      await app.click('[data-testid="search-submit"]');
      assert.deepEqual(await submitButton(), ['Searching...', true]);
      // The busy button takes no second search.
      await app.driver.findElement(By.css('[data-testid="search-submit"]')).click();
      await refreshHeld();
      assert.equal(searches().length, 0, 'a search went out before the sign-in was restored');
      // The test's own pace, for reading a failure: the click was meant to come before the model answered.
      console.log(`# the search was submitted ${Date.now() - started} ms after the page loaded`);
      account.releaseStalls();

      await fourPostsShown('the first search');
      assert.deepEqual(bearerKinds(searches()), ['access']);
      assert.ok(account.requests.indexOf(searches()[0]) > account.requests.indexOf(refreshes()[0]), 'the search went before the refresh');
      assert.equal(await textOf(app, '[data-testid="search-error"]'), null);
      await runsFiled([4]);
    } finally {
      model.setDelay(0);
      account.resetRules();
    }
  });

  test('while the sign-in is restored Settings says so, and asks for no password before showing it signed in', async () => {
    try {
      await settingsWhileRefreshHeld();
      assert.deepEqual(await accountViews(), [RESTORING]);
      account.releaseStalls();
      await app.waitForText(SIGNED_IN);
      assert.deepEqual(await accountViews(), [RESTORING, SIGNED_IN]);
    } finally {
      account.resetRules();
    }
  });

  test("during a Re-run's wait the submit button is disabled, and a click on it sends nothing", async () => {
    await openTab(app, 'History');
    account.clearRequests();
    account.stall('refreshSession', { times: 1 });
    try {
      await app.run(() => {
        window.__beforeRerun = true;
      });
      const rerun = await app.waitFor(`[data-group-id="${QUERY.toLowerCase()}"] [data-testid=group-rerun]`);
      await app.driver.executeScript('arguments[0].scrollIntoView({block: "center"})', rerun);
      await rerun.click();
      const loadedAnew = async () => {
        try {
          return await app.run(() => window.__beforeRerun !== true && !!document.querySelector('[data-testid="search-submit"]'));
        } catch {
          return false; // between the two documents
        }
      };
      await app.driver.wait(loadedAnew, 15000, 'the Re-run did not load the page anew');
      assert.deepEqual(await submitButton(), ['Searching...', true]);
      assert.equal(await app.run(() => document.querySelector('#search-query').value), QUERY);
      await app.screenshot('rerun-waiting-for-sign-in');
      await app.driver.findElement(By.css('[data-testid="search-submit"]')).click();
      await refreshHeld();
      assert.equal(searches().length, 0, 'a search went out before the sign-in was restored');
      account.releaseStalls();

      await fourPostsShown('the Re-run');
      assert.deepEqual(bearerKinds(searches()), ['access']);
      await runsFiled([4, 4]);
    } finally {
      account.resetRules();
    }
  });

  test('a refresh that gets no answer, or is answered 500, keeps the user signed in and the session stored', async () => {
    const sealed = await storedSession();
    assert.ok(sealed, 'no session stored to restore');
    for (const [name, fault, mend] of [
      ['no answer', () => account.down(), () => account.up()],
      [
        '500',
        () => account.fail('refreshSession', { status: 500, body: { error: 'InternalServerError', message: 'Internal Server Error' } }),
        () => account.resetRules(),
      ],
    ]) {
      fault();
      try {
        await app.restart();
        await watchAccountViews();
        await openTab(app, 'Settings');
        await app.waitForText(SIGNED_IN);
        const views = await accountViews();
        assert.equal(views.at(-1), SIGNED_IN, `${name}: ${JSON.stringify(views)}`);
        assert.ok(!views.some((view) => view.includes('password')), `${name}: asked for a password: ${JSON.stringify(views)}`);
        assert.equal(await storedSession(), sealed, `${name}: the stored session changed`);
      } finally {
        await mend();
      }
    }
  });

  test('a refresh the server refuses ends the restore signed out: the form and why, nothing stored, no refresh at the next start', async () => {
    try {
      await settingsWhileRefreshHeld();
      // As when the app password is deleted: 400 ExpiredToken "Token has been revoked".
      account.expireRefreshTokens();
      account.releaseStalls();
      await app.driver.wait(async () => (await accountViews()).at(-1) !== RESTORING, 15000, 'the restore never ended');
      assert.deepEqual(await accountViews(), [RESTORING, `${EXPIRED} + password field`]);
      assert.equal(await storedSession(), null);

      // Still there when Settings is opened later.
      await openTab(app, 'Search');
      await openTab(app, 'Settings');
      assert.equal(await textOf(app, '[data-testid="sign-in-expired"]'), EXPIRED);

      await nextStartSignedOut();
    } finally {
      account.resetRules();
    }
    await signIn(app);
  });

  test('NUKE EVERYTHING while the refresh is on its way signs out for good: nothing stored, signed out at the next start', async () => {
    try {
      await settingsWhileRefreshHeld();
      await app.clickText('💥 NUKE EVERYTHING');
      await answerConfirm(app, true);
      // The history and people questions: each keeps its own data.
      await answerConfirm(app, false);
      await answerConfirm(app, false);
      account.releaseStalls();
      await refreshAnsweredAtPage();
      assert.deepEqual(await accountViews(), [RESTORING, 'password field']);
      assert.equal(await storedSession(), null, 'the refresh stored its session after the sign-out');
      assert.ok((await historyGroup(app, QUERY.toLowerCase()))?.runs.length > 0, 'the history was cleared');

      await nextStartSignedOut();
    } finally {
      account.resetRules();
    }
  });

  test('with no sign-in stored, nothing waits: Settings shows only the form in every start, and a search goes at once', async () => {
    assert.equal(await storedSession(), null);
    // The connection test, and so every later step of start-up, waits for the model server.
    model.holdTags();
    try {
      for (let start = 1; start <= 10; start++) {
        await app.restart();
        await watchAccountViews();
        await openTab(app, 'Settings');
        await app.waitFor('input[type="password"]');
        assert.deepEqual(await accountViews(), ['password field'], `start ${start}`);
      }

      account.clearRequests();
      await app.restart();
      await typeInto(app, '#search-query', QUERY);
      await app.click('[data-testid="search-submit"]');
      await app.driver.wait(async () => searches().length === 1, 15000, 'no search went out');
      // Gone while start-up still waited for the model server's answer.
      assert.ok(model.heldTagsCount() > 0, "the search waited for the model server's answer");
      // It goes without a token, and the account server refuses it.
      assert.deepEqual(bearerKinds(searches()), ['none']);
      assert.equal(refreshes().length, 0);
    } finally {
      model.releaseTags();
    }
  });
});
