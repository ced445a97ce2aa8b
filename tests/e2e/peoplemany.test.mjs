// The People page with two thousand persons in the real engine: only the rows near the view are
// drawn, so every check scrolls to the cards it reads, as a person would.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp } from './harness.mjs';
import {
  DB_NAME,
  answerConfirm,
  assertProgress,
  openTab,
  readStore,
  scrolledPeople,
  seedAndRestart,
  seenTexts,
  settingsRecord,
  textOf,
  watchTexts,
} from './pageActions.mjs';

const MODEL = 'llama3.2:latest';
const PEOPLE = 2000;
// Stored without a score; the model gives each of them 1, which keeps them behind every seeded score.
const UNSCORED = [3, 700, 1401, 1999];

const pad = (i) => String(i).padStart(4, '0');
const crowd = Array.from({ length: PEOPLE }, (_, i) => ({
  did: `did:plc:crowd${pad(i)}`,
  handle: `crowd${i}.bsky.social`,
  displayName: `Crowd ${i}`,
  description: i % 3 ? `Notes on ${['soil', 'roses', 'bees'][i % 3]}. `.repeat(1 + (i % 4)) : '',
  followersCount: (i * 7919) % 100000,
  followsCount: i % 500,
  postsCount: (i * 31) % 5000,
  firstSeenAt: new Date(Date.parse('2026-12-01T00:00:00.000Z') + ((i * 613) % PEOPLE) * 60000).toISOString(),
  lastUpdatedAt: '2026-12-15T00:00:00.000Z',
  ...(UNSCORED.includes(i) ? {} : { compatibilityScore: 2 + ((i * 37) % 99) }),
}));
const byDid = new Map(crowd.map((p) => [p.did, p]));

/** A stable sort, largest first, as the store's pills sort. */
const stableSorted = (list, key) =>
  list
    .map((v, i) => [v, i])
    .sort((a, b) => key(b[0]) - key(a[0]) || a[1] - b[1])
    .map(([v]) => v);
const compatibility = (did) => byDid.get(did).compatibilityScore || -1;

/** Writes the persons into the page's database in one go, shaped as the page stores them. */
function seedPeople(app) {
  return app.runAsync(
    async (name, records) => {
      const db = await new Promise((ok, no) => {
        const r = indexedDB.open(name);
        r.onsuccess = () => ok(r.result);
        r.onerror = () => no(r.error);
      });
      const tx = db.transaction('people', 'readwrite');
      for (const record of records) tx.objectStore('people').put(record);
      await new Promise((ok, no) => ((tx.oncomplete = ok), (tx.onerror = () => no(tx.error))));
      db.close();
    },
    DB_NAME,
    crowd,
  );
}

const counts = (app) => textOf(app, '[data-testid=people-counts]');

describe('People page with two thousand persons', () => {
  let app;
  before(async () => {
    app = await launchApp({ fakes: { model: true }, timeouts: { script: 180000, pageLoad: 30000 } });
    app.fakes.model.setAnswer(() => '1');
    await seedPeople(app);
    await seedAndRestart(app, settingsRecord({ selectedModel: MODEL, authorBio: 'Gardener who writes about soil.' }));
    await app.setWindowSize(1400, 900);
    await openTab(app, 'People');
    await app.click('[data-testid=people-analyze-toggle]');
    await app.driver.wait(async () => (await counts(app)) === `People: ${PEOPLE} | Scored: ${PEOPLE - UNSCORED.length}`, 30000);
  });
  after(async () => {
    await app?.quit();
  });

  test('scrolling reaches the last person, past every other once, in compatibility order', async () => {
    // The store gave the stored persons (in key order) the compatibility order at start-up.
    const expected = stableSorted(
      crowd.map((p) => p.did),
      compatibility,
    );
    // Stopped at the last card, which then stays drawn to be read.
    const order = await scrolledPeople(app, expected.at(-1));
    assert.equal(order.length, PEOPLE);
    assert.deepEqual(order, expected);
    const last = await textOf(app, `[data-did="${expected.at(-1)}"]`);
    assert.ok(last.includes(`@${byDid.get(expected.at(-1)).handle}`), last);
  });

  test('after "Popular" and a removal far down, the cards stand in order beside the right neighbours', async () => {
    // The order the first case scrolled through.
    const before = stableSorted(
      crowd.map((p) => p.did),
      compatibility,
    );
    await app.clickText('Popular');
    const popular = stableSorted(before, (did) => byDid.get(did).followersCount);
    assert.deepEqual(await scrolledPeople(app), popular);

    const victim = popular[1500];
    await scrolledPeople(app, victim);
    const remove = await app.waitFor(`[data-did="${victim}"] [data-testid=person-remove]`);
    await remove.click();
    assert.equal(await answerConfirm(app, true), 'Remove this person?');
    await app.driver.wait(async () => (await counts(app)) !== null && !(await counts(app)).startsWith(`People: ${PEOPLE} `), 10000);
    const neighbours = await app.run((did) => {
      const cells = [...document.querySelectorAll('[data-testid=people-cell]')].map((c) => c.dataset.did);
      const at = cells.indexOf(did);
      return [cells[at - 1], cells[at + 1]];
    }, popular[1501]);
    assert.deepEqual(neighbours, [popular[1499], popular[1502]]);
    assert.deepEqual(
      await scrolledPeople(app),
      popular.filter((did) => did !== victim),
    );
    assert.ok(!(await readStore(app, 'people')).some((p) => p.did === victim), 'removed from storage');
  });

  test("Score All's progress reaches the cards at the end of the list", async () => {
    await app.clickText('Score');
    // Under "Score" the unscored persons stand last, in the order "Popular" left them.
    const popular = stableSorted(
      crowd.map((p) => p.did),
      (did) => byDid.get(did).followersCount,
    );
    const last = popular.filter((did) => UNSCORED.includes(Number(did.slice(-4))));
    assert.equal(last.length, UNSCORED.length);
    await watchTexts(app, '[data-testid=people-progress-figures]');
    // Seen from the end of the list while the run goes.
    await app.run(() => document.querySelector('[data-testid=people-score-all]').click());
    await app.run(() => window.scrollTo(0, document.scrollingElement.scrollHeight));
    await app.driver.wait(
      async () =>
        (
          await app.run(
            (dids) => dids.map((did) => document.querySelector(`[data-did="${did}"] [data-testid=person-score]`)?.textContent ?? null),
            last,
          )
        ).every((score) => score === '1%'),
      60000,
      'the cards at the end never showed their scores',
    );
    await app.driver.wait(async () => (await counts(app)) === `People: ${PEOPLE - 1} | Scored: ${PEOPLE - 1}`, 30000);
    assertProgress(await seenTexts(app, '[data-testid=people-progress-figures]'), UNSCORED.length);
    assert.deepEqual((await scrolledPeople(app)).slice(-UNSCORED.length), last, 'scored 1, they stay at the end');
  });
});
