// People (2,000 persons) and History (1,000 groups) in the real engine, by keyboard and at new
// widths. Both draw only the items near the view; a keyboard user still meets every card in order,
// and assistive technology is told each card's place in the whole list.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';
import { launchApp } from './harness.mjs';
import { DB_NAME, acceptTerms, openTab, seedAndRestart, settingsRecord } from './pageActions.mjs';

const WIDTH = 1400;
const HEIGHT = 900;

/** Writes records into one of the page's object stores, shaped as the page stores them. */
function putRecords(app, storeName, records) {
  return app.runAsync(
    async (name, store, list) => {
      const db = await new Promise((ok, no) => {
        const r = indexedDB.open(name);
        r.onsuccess = () => ok(r.result);
        r.onerror = () => no(r.error);
      });
      const tx = db.transaction(store, 'readwrite');
      for (const record of list) tx.objectStore(store).put(record);
      await new Promise((ok, no) => ((tx.oncomplete = ok), (tx.onerror = () => no(tx.error))));
      db.close();
    },
    DB_NAME,
    storeName,
    records,
  );
}

/**
 * The control that holds focus: the card's place and the list's size as the card tells them, the
 * control's place among the card's controls, and whether it shows between the sticky header and
 * the window's bottom. Read after a frame, once the list has followed.
 */
const focused = (app) =>
  app.runAsync(async () => {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const el = document.activeElement;
    const item = el?.closest('[role=listitem]');
    const box = el.getBoundingClientRect();
    const top = document.querySelector('header').getBoundingClientRect().bottom;
    return {
      place: item ? Number(item.getAttribute('aria-posinset')) : null,
      size: item ? Number(item.getAttribute('aria-setsize')) : null,
      list: item?.parentElement.closest('[role=list]')?.getAttribute('aria-label') ?? null,
      control: item ? [...item.querySelectorAll('a[href], button')].indexOf(el) : -1,
      key: item ? (item.dataset.did ?? item.querySelector('[data-group-id]')?.dataset.groupId) : el?.textContent.trim(),
      inView: el !== document.body && box.top >= top - 1 && box.bottom <= innerHeight + 1,
      at: `${Math.round(box.top)} to ${Math.round(box.bottom)} px, the view ${Math.round(top)} to ${innerHeight} px`,
    };
  });

const press = (app, shift = false) =>
  (shift ? app.driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT) : app.driver.actions().sendKeys(Key.TAB)).perform();

/** Presses Tab (or Shift+Tab) `times` times and gives where focus stood after each. */
async function tabs(app, times, shift = false) {
  const stops = [];
  for (let i = 0; i < times; i++) {
    await press(app, shift);
    stops.push(await focused(app));
  }
  return stops;
}

/** Focuses a control without scrolling to it, as where a reader left it. */
const focusQuietly = (app, css) => app.run((c) => document.querySelector(c).focus({ preventScroll: true }), css);

/** The first item that shows below the sticky header: its place, once the list has settled. */
const firstInView = (app) =>
  app.runAsync(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const read = () => {
      const top = document.querySelector('header').getBoundingClientRect().bottom;
      const item = [...document.querySelectorAll('[role=listitem]')].find((i) => i.getBoundingClientRect().bottom > top);
      return item ? Number(item.getAttribute('aria-posinset')) : null;
    };
    let last = read();
    for (let same = 0, f = 0; same < 10 && f < 300; f++) {
      await frame();
      const now = read();
      same = now === last ? same + 1 : 0;
      last = now;
    }
    return last;
  });

/** Scrolls to a share of the page's height and waits until the drawn items cover the view. */
const scrollToShare = (app, share) =>
  app.runAsync(async (s) => {
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const el = document.scrollingElement;
    el.scrollTop = (el.scrollHeight - innerHeight) * s;
    for (let f = 0; f < 120; f++) {
      await frame();
      const items = [...document.querySelectorAll('[role=listitem]')];
      if (!items.length) continue;
      const list = items[0].closest('[role=list]').getBoundingClientRect();
      const [first, last] = [items[0], items.at(-1)].map((i) => i.getBoundingClientRect());
      if (first.top <= Math.max(list.top, 0) + 1 && last.bottom >= Math.min(list.bottom, innerHeight) - 1) return;
    }
    throw new Error(`the items never covered the view at ${el.scrollTop} px`);
  }, share);

/**
 * A third, half and two thirds down the list, focus left (without a scroll) on the last control
 * of the last card drawn, then Tab; and on the first control of the first card drawn, then
 * Shift+Tab. Gives each move that did not reach the next card's first (or the previous card's
 * last) control in view; `keyAt` and `controls` tell each place's key and number of controls.
 */
async function acrossDrawnEnds(app, keyAt, controls) {
  const wrong = [];
  for (const share of [0.3, 0.5, 0.7]) {
    for (const back of [false, true]) {
      // Focus elsewhere holds no card drawn.
      await app.run(() => document.activeElement.blur());
      await scrollToShare(app, share);
      const from = await app.run((b) => {
        const items = [...document.querySelectorAll('[role=listitem]')];
        const item = b ? items[0] : items.at(-1);
        const stops = [...item.querySelectorAll('a[href], button')];
        (b ? stops[0] : stops.at(-1)).focus({ preventScroll: true });
        return Number(item.getAttribute('aria-posinset'));
      }, back);
      const [to] = await tabs(app, 1, back);
      const [place, control] = back ? [from - 1, controls(from - 1) - 1] : [from + 1, 0];
      if (to.place !== place || to.control !== control || to.key !== keyAt(place) || !to.inView) {
        wrong.push(`${back ? 'Shift+Tab' : 'Tab'} from card ${from} went to card ${to.place}, control ${to.control}: ${to.at}`);
      }
    }
  }
  return wrong;
}

/** The control stops that Tab meets on the cards from place `from` on, `controls(place)` each. */
function expectedStops(from, count, controls) {
  const stops = [];
  for (let place = from; stops.length < count; place++) {
    for (let control = 0; control < controls(place) && stops.length < count; control++) stops.push([place, control]);
  }
  return stops;
}

const asStops = (seen) => seen.map((s) => [s.place, s.control]);
const outOfView = (seen) => seen.filter((s) => !s.inView).map((s) => `card ${s.place}, control ${s.control}: ${s.at}`);

describe('People with 2,000 persons', () => {
  const PEOPLE = 2000;
  const pad = (i) => String(i).padStart(4, '0');
  // Scored in descending steps of 20 persons: the store's order at start-up is their order here.
  const crowd = Array.from({ length: PEOPLE }, (_, i) => ({
    did: `did:plc:keys${pad(i)}`,
    handle: `keys${i}.bsky.social`,
    displayName: `Keys ${i}`,
    description: i % 3 ? `Notes on ${['soil', 'roses', 'bees'][i % 3]}. `.repeat(1 + (i % 4)) : '',
    followersCount: (i * 7919) % 100000,
    followsCount: i % 500,
    postsCount: (i * 31) % 5000,
    firstSeenAt: '2026-12-01T00:00:00.000Z',
    lastUpdatedAt: '2026-12-15T00:00:00.000Z',
    compatibilityScore: 100 - Math.floor(i / 20),
  }));
  // An avatar link, the name, the handle and the remove button.
  const CONTROLS = 4;
  const didAt = (place) => crowd[place - 1].did;
  let app;

  before(async () => {
    app = await launchApp({ timeouts: { script: 120000, pageLoad: 30000 } });
    await putRecords(app, 'people', crowd);
    await seedAndRestart(app, settingsRecord());
    await app.setWindowSize(WIDTH, HEIGHT);
    await openTab(app, 'People');
    await app.waitFor(`[data-did="${didAt(1)}"]`);
  });
  after(async () => {
    await app?.quit();
  });

  test('Tab goes from the first card through every card in order, past those drawn, and Shift+Tab back; the view follows', async () => {
    await focusQuietly(app, '[data-testid=people-analyze-toggle]');
    const stops = 24 * CONTROLS;
    const forth = await tabs(app, stops);
    assert.deepEqual(
      asStops(forth),
      expectedStops(1, stops, () => CONTROLS),
    );
    assert.deepEqual(
      forth.filter((s) => s.key !== didAt(s.place)),
      [],
      'a card stands at another place than its person',
    );
    assert.deepEqual(outOfView(forth), [], 'focus went to controls out of view');
    assert.ok(
      forth.every((s) => s.size === PEOPLE && s.list === 'People'),
      'a card does not tell its place in the whole list',
    );

    const back = await tabs(app, stops - 1, true);
    assert.deepEqual(asStops(back), expectedStops(1, stops - 1, () => CONTROLS).reverse());
    assert.deepEqual(outOfView(back), [], 'focus went to controls out of view');
    assert.equal((await tabs(app, 1, true))[0].key, 'Analyze', 'Shift+Tab from the first card did not go back to the controls');
  });

  test('down the list, Tab past the last card drawn and Shift+Tab before the first one reach the next card, in view', async () => {
    assert.deepEqual(await acrossDrawnEnds(app, didAt, () => CONTROLS), []);
  });

  test('a card that holds focus stays focused when scrolled far away, and Tab goes on from it', async () => {
    const place = 10;
    await scrollToShare(app, 0);
    await app.run((did) => document.querySelector(`[data-did="${did}"] a`).focus(), didAt(place));
    await scrollToShare(app, 1);
    const held = await app.run(() => ({
      did: document.activeElement.closest('[data-testid=people-cell]')?.dataset.did ?? null,
      connected: document.activeElement.isConnected,
    }));
    assert.deepEqual(held, { did: didAt(place), connected: true });
    const [next] = await tabs(app, 1);
    assert.deepEqual([next.place, next.control, next.inView], [place, 1, true], next.at);
  });

  test('a resize to 800 px and back keeps the first card in view within its row', async () => {
    await scrollToShare(app, 0.5);
    const start = await firstInView(app);
    await app.setWindowSize(800, HEIGHT);
    const narrow = await firstInView(app);
    // Two columns: the row of the card first in view stands at the top.
    assert.equal(Math.floor((narrow - 1) / 2), Math.floor((start - 1) / 2), `card ${start} was first in view, then card ${narrow}`);
    await app.setWindowSize(WIDTH, HEIGHT);
    const wide = await firstInView(app);
    assert.ok(
      Math.abs(Math.floor((wide - 1) / 3) - Math.floor((start - 1) / 3)) <= 1,
      `card ${start} was first in view, then card ${wide}`,
    );
  });

  test('with the panels above the grid open, the cards drawn cover the view wherever it scrolls', async () => {
    await app.run(() => window.scrollTo(0, 0));
    await app.click('[data-testid=people-help-toggle]');
    await app.click('[data-testid=people-analyze-toggle]');
    await app.waitFor('[data-testid=people-analyze]');
    const gaps = await app.runAsync(async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const covered = () => {
        const grid = document.querySelector('[data-testid=people-grid]').getBoundingClientRect();
        const cells = [...document.querySelectorAll('[data-testid=people-cell]')];
        if (grid.top >= innerHeight) return true;
        return (
          cells.length > 0 &&
          cells[0].getBoundingClientRect().top <= Math.max(grid.top, 0) + 1 &&
          cells.at(-1).getBoundingClientRect().bottom >= Math.min(grid.bottom, innerHeight) - 1
        );
      };
      const bare = [];
      // Once the panels have grown, down the first hundred rows a third of a screen at a time.
      const gridTop = () => document.querySelector('[data-testid=people-grid]').getBoundingClientRect().top;
      for (let still = 0, last = gridTop(), f = 0; still < 10 && f < 300; f++) {
        await frame();
        still = gridTop() === last ? still + 1 : 0;
        last = gridTop();
      }
      for (let y = 0; y < 25000; y += 300) {
        window.scrollTo(0, y);
        // The list hears of the scroll on the next frame: until then the view shows what it drew before.
        await frame();
        await frame();
        for (let f = 0; f < 60 && !covered(); f++) await frame();
        if (!covered()) bare.push(y);
      }
      window.scrollTo(0, 0);
      return bare;
    });
    assert.deepEqual(gaps, [], 'at these offsets part of the view showed no cards');
  });
});

describe('History with 1,000 groups', () => {
  const GROUPS = 1000;
  const HOUR = 3600000;
  const START = Date.parse('2025-12-01T08:00:00.000Z');
  const groupOf = (i) => {
    const runs = Array.from({ length: 1 + (i % 4) }, (_, r) => {
      const date = new Date(START + i * HOUR - r * 60000).toISOString();
      return {
        runId: `run_${Date.parse(date)}`,
        date,
        limit: 25,
        totalPosts: 10 + (i % 7),
        relevantCount: r,
        spamCount: i % 3,
        totalRelevanceScore: 40 * (10 + (i % 7)),
        postsScoredForRelevance: 10,
        totalLikes: i,
        totalReposts: 1,
        totalReplies: 0,
        authorDids: [`did:plc:keys${i % 17}`],
      };
    });
    const id = `keys ${String(i).padStart(4, '0')}`;
    return { id, keywords: id, postSummary: i % 5 ? `Notes on ${id}` : '', runs, firstRan: runs.at(-1).date, lastUpdated: runs[0].date };
  };
  const groups = Array.from({ length: GROUPS }, (_, i) => groupOf(i));
  // Under "Recent", newest first: place 1 is the last group made.
  const groupAt = (place) => groups[GROUPS - place];
  // Re-run, Delete, and a Delete for each run.
  const controls = (place) => 2 + groupAt(place).runs.length;
  let app;

  before(async () => {
    app = await launchApp({ timeouts: { script: 120000, pageLoad: 30000 } });
    await acceptTerms(app);
    await putRecords(app, 'history', groups);
    await app.restart();
    await app.setWindowSize(WIDTH, HEIGHT);
    await openTab(app, 'History');
    await app.waitFor(`[data-group-id="${groupAt(1).id}"]`);
  });
  after(async () => {
    await app?.quit();
  });

  test('the first card stands right under the sort bar', async () => {
    const { bar, card, gap } = await app.run(() => {
      const list = document.querySelector('[role=list]');
      return {
        bar: list.previousElementSibling.getBoundingClientRect().bottom,
        card: document.querySelector('[data-testid=history-group]').getBoundingClientRect().top,
        gap: parseFloat(getComputedStyle(list).marginTop),
      };
    });
    // Apart by the space between the page's blocks.
    assert.ok(gap > 0 && Math.abs(card - bar - gap) <= 1, `the sort bar ends at ${bar} px, the first card begins at ${card} px`);
  });

  test('Tab goes from the sort bar through every card in order, past those drawn, and Shift+Tab back; the view follows', async () => {
    await focusQuietly(app, '[data-testid=history-sort] [data-sort="updated"]');
    const stops = expectedStops(1, 80, controls);
    const forth = await tabs(app, stops.length);
    assert.deepEqual(asStops(forth), stops);
    assert.deepEqual(
      forth.filter((s) => s.key !== groupAt(s.place).id),
      [],
      'a card stands at another place than its group',
    );
    assert.deepEqual(outOfView(forth), [], 'focus went to controls out of view');
    assert.ok(
      forth.every((s) => s.size === GROUPS && s.list === 'Search history'),
      'a card does not tell its place in the whole list',
    );

    const back = await tabs(app, stops.length - 1, true);
    assert.deepEqual(asStops(back), stops.slice(0, -1).reverse());
    assert.deepEqual(outOfView(back), [], 'focus went to controls out of view');
  });

  test('down the list, Tab past the last card drawn and Shift+Tab before the first one reach the next card, in view', async () => {
    assert.deepEqual(await acrossDrawnEnds(app, (place) => groupAt(place).id, controls), []);
  });

  test('a card that holds focus stays focused when scrolled far away, and Tab goes on from it', async () => {
    await scrollToShare(app, 0);
    await app.run((id) => document.querySelector(`[data-group-id="${id}"] [data-testid=group-rerun]`).focus(), groupAt(2).id);
    await scrollToShare(app, 1);
    const held = await app.run(() => ({
      id: document.activeElement.closest('[data-group-id]')?.dataset.groupId ?? null,
      connected: document.activeElement.isConnected,
    }));
    assert.deepEqual(held, { id: groupAt(2).id, connected: true });
    const [next] = await tabs(app, 1);
    assert.deepEqual([next.place, next.control, next.inView], [2, 1, true], next.at);
  });

  test('a resize to 800 px and back keeps the first card in view', async () => {
    await scrollToShare(app, 0.5);
    const start = await firstInView(app);
    await app.setWindowSize(800, HEIGHT);
    const narrow = await firstInView(app);
    await app.setWindowSize(WIDTH, HEIGHT);
    const wide = await firstInView(app);
    assert.deepEqual([narrow, wide], [start, start]);
  });
});
