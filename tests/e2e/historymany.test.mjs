// History with a long list in the real engine: 300 groups stored as the page stores them. The page
// draws only the cards near the screen, so every check reaches its cards by scrolling.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp } from './harness.mjs';
import { makePosts } from '../fakes/accountServer.mjs';
import {
  DB_NAME,
  acceptTerms,
  clickAndAnswer,
  historyGroup,
  loadedAnewSinceRerun,
  openTab,
  rerunGroup,
  scrollToHistoryGroup,
  signIn,
} from './pageActions.mjs';

const GROUPS = 300;
const HOUR = 3600000;
const START = Date.parse('2026-06-01T08:00:00.000Z');

/** Group i: updated i hours after START, 1 to 4 runs, posts that tie in tens so that ties fall back to time. */
function groupOf(i) {
  const runs = Array.from({ length: 1 + (i % 4) }, (_, r) => {
    const date = new Date(START + i * HOUR - r * 60000).toISOString();
    return {
      runId: `run_${Date.parse(date)}`,
      date,
      limit: 25,
      totalPosts: 10 * ((i * 7) % 13),
      relevantCount: r,
      spamCount: i % 3,
      totalRelevanceScore: 50 * ((i * 7) % 13),
      postsScoredForRelevance: 10,
      totalLikes: i,
      totalReposts: 1,
      totalReplies: 0,
      authorDids: [`did:plc:many${i % 17}`, `did:plc:many${r}`],
    };
  });
  return {
    id: `topic ${String(i).padStart(3, '0')}`,
    keywords: `Topic ${String(i).padStart(3, '0')}`,
    postSummary: i % 5 ? `Notes on topic ${i}` : '',
    runs,
    firstRan: runs.at(-1).date,
    lastUpdated: runs[0].date,
  };
}

const GROUP_LIST = Array.from({ length: GROUPS }, (_, i) => groupOf(i));
const posts = (g) => g.runs.reduce((n, r) => n + r.totalPosts, 0);
const newestFirst = (list) => [...list].sort((a, b) => Date.parse(b.lastUpdated) - Date.parse(a.lastUpdated));
const byPosts = (list) => newestFirst(list).sort((a, b) => posts(b) - posts(a));
const ids = (list) => list.map((g) => g.id);

describe('History with 300 groups', () => {
  let app;

  before(async () => {
    // A walk through the whole list is one script of some two hundred stops.
    app = await launchApp({ fakes: { account: true }, timeouts: { script: 120000, pageLoad: 30000 } });
    await acceptTerms(app);
    await signIn(app);
    await app.runAsync(
      (name, groups) =>
        new Promise((resolve, reject) => {
          const open = indexedDB.open(name);
          open.onerror = () => reject(open.error);
          open.onsuccess = () => {
            const tx = open.result.transaction('history', 'readwrite');
            for (const group of groups) tx.objectStore('history').put(group);
            tx.oncomplete = () => {
              open.result.close();
              resolve();
            };
            tx.onerror = () => reject(tx.error);
          };
        }),
      DB_NAME,
      GROUP_LIST,
    );
    // Start-up reads the history as after months of use.
    await app.restart();
    await app.waitFor('[data-testid=search-page]');
  });
  after(async () => {
    await app?.quit();
  });

  /**
   * Scrolls the page from the top to the end, a screen at a time, and gives the ids of the cards
   * in the order they were drawn. At each stop it waits until the drawn cards cover the screen,
   * so no card can be passed unseen.
   */
  const scrolledOrder = () =>
    app.runAsync(async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const el = document.scrollingElement;
      const cards = () => [...document.querySelectorAll('[data-testid=history-group]')];
      const covered = () => {
        const drawn = cards();
        if (!drawn.length) return false;
        const first = drawn[0].getBoundingClientRect();
        const last = drawn.at(-1).getBoundingClientRect();
        const atEnd = el.scrollTop + innerHeight >= el.scrollHeight - 1;
        return first.top <= innerHeight && (last.bottom >= innerHeight || atEnd);
      };
      const seen = [];
      el.scrollTop = 0;
      for (let stops = 0; stops < 5000; stops++) {
        for (let f = 0; f < 60 && !covered(); f++) await frame();
        for (const card of cards()) if (!seen.includes(card.dataset.groupId)) seen.push(card.dataset.groupId);
        if (el.scrollTop + innerHeight >= el.scrollHeight - 1) break;
        el.scrollTop += innerHeight;
        await frame();
        await frame();
      }
      el.scrollTop = 0;
      return seen;
    });

  const scrollToGroup = (id, order) => scrollToHistoryGroup(app, id, order.indexOf(id) / order.length);

  /** The ids of the drawn cards just before and after the group's. */
  const neighbours = (id) =>
    app.run((gid) => {
      const drawn = [...document.querySelectorAll('[data-testid=history-group]')].map((c) => c.dataset.groupId);
      const at = drawn.indexOf(gid);
      return [drawn[at - 1] ?? null, drawn[at + 1] ?? null];
    }, id);

  const runTotal = (list) => list.reduce((n, g) => n + g.runs.length, 0);

  /** Opens History (when it is not on screen) and picks the sort pill. */
  async function showSorted(label) {
    if (!(await app.run(() => !!document.querySelector('[data-testid=history-page]')))) await openTab(app, 'History');
    await app.click(`[data-testid=history-sort] [data-sort="${label}"]`);
    await app.driver.wait(
      async () => (await app.run((l) => document.querySelector(`[data-sort="${l}"]`).getAttribute('aria-pressed'), label)) === 'true',
      5000,
    );
  }

  test('every group is reached by scrolling, newest first, down to the oldest', async () => {
    await showSorted('recent');
    await app.waitForText(`Groups: ${GROUPS} | Runs: ${runTotal(GROUP_LIST)}`);
    const order = await scrolledOrder();
    assert.equal(order.at(-1), 'topic 000', 'the oldest group was not reached last');
    assert.deepEqual(order, ids(newestFirst(GROUP_LIST)));
  });

  test('Posts puts every group among the right neighbours, ties newest first', async () => {
    await showSorted('posts');
    const expected = ids(byPosts(GROUP_LIST));
    assert.deepEqual(await scrolledOrder(), expected);
    const far = expected[250];
    await scrollToGroup(far, expected);
    assert.deepEqual(await neighbours(far), [expected[249], expected[251]]);
  });

  test('Delete of a group far down asks first, then takes it out of the list and storage', async () => {
    await showSorted('recent');
    const order = ids(newestFirst(GROUP_LIST));
    const [before, target, next] = order.slice(259, 262);
    const del = () => scrollToGroup(target, order).then(() => app.waitFor(`[data-group-id="${target}"] [data-testid=group-delete]`));
    assert.equal(await clickAndAnswer(app, await del(), false), 'Delete this search group and all its runs?');
    assert.ok(await historyGroup(app, target), 'declining kept the stored group');

    await clickAndAnswer(app, await del(), true);
    const left = GROUP_LIST.filter((g) => g.id !== target);
    await app.waitForText(`Groups: ${GROUPS - 1} | Runs: ${runTotal(left)}`);
    assert.equal(await historyGroup(app, target), null);
    await scrollToGroup(before, order);
    assert.deepEqual((await neighbours(before))[1], next);
  });

  test('Delete of one run far down moves its group to the top', async () => {
    const order = ids(newestFirst(GROUP_LIST));
    const target = order[280];
    const runs = GROUP_LIST.find((g) => g.id === target).runs;
    assert.ok(runs.length > 1, `${target} has a single run`);
    await showSorted('recent');
    await scrollToGroup(target, order);
    const button = await app.waitFor(`[data-group-id="${target}"] [data-testid=run-delete]`);
    assert.equal(await clickAndAnswer(app, button, true), 'Delete this run?');
    await app.driver.wait(async () => (await historyGroup(app, target))?.runs.length === runs.length - 1, 10000, 'the run was not deleted');
    await app.run(() => window.scrollTo(0, 0));
    await app.driver.wait(
      async () => (await app.run(() => document.querySelector('[data-testid=history-group]')?.dataset.groupId)) === target,
      10000,
      'the group did not move to the top',
    );
    assert.deepEqual(
      await app.run(
        (gid) => [...document.querySelectorAll(`[data-group-id="${gid}"] [data-testid=history-run]`)].map((r) => r.dataset.runId),
        target,
      ),
      runs.slice(1).map((r) => r.runId),
    );
  });

  test('Re-run of a group far down searches its query again and files the run in its group', async () => {
    app.fakes.account.setPosts(makePosts(3, 3, { text: (i) => `far topic post ${i}` }));
    const order = ids(newestFirst(GROUP_LIST));
    const target = order[290];
    const group = GROUP_LIST.find((g) => g.id === target);
    await showSorted('recent');
    await scrollToGroup(target, order);
    const sent = await rerunGroup(app, target);
    assert.equal(sent.query.get('q'), group.keywords);
    await app.waitFor('[data-testid=search-page]');
    assert.equal(await loadedAnewSinceRerun(app), true, 'the whole document was not loaded anew');
    await app.driver.wait(
      async () => (await historyGroup(app, target))?.runs.length === group.runs.length + 1,
      15000,
      'the re-run filed no run in the group',
    );
    await openTab(app, 'History');
    await app.driver.wait(
      async () => (await app.run(() => document.querySelector('[data-testid=history-group]')?.dataset.groupId)) === target,
      10000,
      'the re-run group is not at the top',
    );
    assert.equal(
      await app.run((gid) => document.querySelector(`[data-group-id="${gid}"] [data-testid=run-figures]`)?.textContent.trim(), target),
      '3 posts | 0 spam | 0 relevant',
    );
  });
});
