// Figures of the People and History pages at the size of months of use (not a test), run by
// `make bench` after storage.mjs. For each size the records are written into the page's database
// as the page stores them, the program is started again, and then:
//
//   first record   click on the page's link in the navigation -> the first animation frame that
//                  holds a record (a person's cell, a history group).
//   longest frame  the longest gap between two screen frames (X DAMAGE, build/tools/frame-times)
//                  from that click until 1 s after the first record; a box that the bench lays
//                  over the window changes colour on every animation frame, so an idle window
//                  still draws and a gap is the page's main thread being busy.
//   scroll p95     95th percentile of the screen frame gaps while a script scrolls the list at
//                  3,000 px/s for 6 s from its top, its middle and into its end; the Search page
//                  with 100 posts, scrolled the same way, is the peer.
//   memory         PSS of all the program's processes once up, at its highest of the samples taken
//                  as each page has opened and has been scrolled to its end, after both, and 3 s
//                  and 15 s after going back to Search;
//                  then once more with the levers build and the memory levers off, for the peer.
//   changes        the longest frame from a change of the list under the user until 1 s after
//                  it: a sort, Delete of a History group and Remove of a person in view; and the
//                  longest frame and frame gap p95 while Score All's scores arrive (for its first
//                  5 s, from a model server that answers at once).
//
// BENCH_LISTS_SIZES (small, large; comma-separated) and BENCH_LISTS_PAGES (people, history,
// search) measure only some of them.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD_DIR, launchApp, startFakes } from '../e2e/harness.mjs';
import { makeAuthors, makePosts } from '../fakes/accountServer.mjs';
import { SETTINGS_KEY, acceptTerms, openTab, settingsRecord, signIn, typeInto } from '../e2e/pageActions.mjs';
import { bursts, gaps, printTable, pssKiB, withScreenFrames } from './benchKit.mjs';

const WIDTH = 1400;
const HEIGHT = 900;
const SIZES = [
  { id: 'small', people: 100, groups: 10, runs: 5 },
  { id: 'large', people: 10000, groups: 1000, runs: 20 },
];
const pick = (name, all) => (process.env[name] ? process.env[name].split(',') : all);
const sizes = SIZES.filter((s) => pick('BENCH_LISTS_SIZES', ['small', 'large']).includes(s.id));
const pages = pick('BENCH_LISTS_PAGES', ['people', 'history', 'search']);
const SEARCH_POSTS = 100;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)] : null;
};
// The X server's clock is CLOCK_MONOTONIC in milliseconds, as is this one.
const xNow = () => Number(process.hrtime.bigint() / 1000000n) % 2 ** 32;

// ---------------------------------------------------------------- processes

function childrenOf() {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!parents.has(ppid)) parents.set(ppid, []);
      parents.get(ppid).push(Number(name));
    } catch {
      // gone
    }
  }
  return parents;
}

/** Total PSS in MiB of the program and every process below it. */
function totalPss(rootPid) {
  const tree = childrenOf();
  let kib = 0;
  const queue = [rootPid];
  while (queue.length) {
    const p = queue.shift();
    kib += pssKiB(p);
    queue.push(...(tree.get(p) ?? []));
  }
  return kib / 1024;
}

// ---------------------------------------------------------------- in the page

/** Lays the box that changes colour on every animation frame over the window's corner. */
const startTicker = (app) =>
  app.run(() => {
    const box = document.createElement('div');
    box.id = 'bench-ticker';
    box.style.cssText = 'position:fixed;right:0;bottom:0;width:200px;height:200px;z-index:99999;pointer-events:none';
    document.body.appendChild(box);
    let on = false;
    const tick = () => {
      if (!box.isConnected) return;
      on = !on;
      box.style.background = on ? '#f0abfc' : '#a5f3fc';
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
const stopTicker = (app) => app.run(() => document.getElementById('bench-ticker')?.remove());

/** Waits until the page has kept up with its animation frames for `quietMs` (no gap over 100 ms). */
async function settle(app, quietMs = 1500) {
  await app.runAsync(
    (quiet) =>
      new Promise((resolve) => {
        let since = performance.now();
        let last = since;
        const step = (t) => {
          if (t - last > 100) since = t;
          last = t;
          if (t - since >= quiet) resolve();
          else requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      }),
    quietMs,
  );
}

/** Clicks the navigation link and resolves to the ms until an animation frame holds `css`. */
function openAndWatch(app, label, css) {
  return app.runAsync(
    (text, sel) =>
      new Promise((resolve) => {
        const link = [...document.querySelectorAll('header nav a')].find((a) => a.textContent.trim() === text);
        const t0 = performance.now();
        link.click();
        const step = (t) => {
          if (document.querySelector(sel)) resolve(t - t0);
          else requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      }),
    label,
    css,
  );
}

/** Opens a page from the navigation: its first record and its longest frame. */
async function openPage(app, label, css) {
  await startTicker(app);
  await sleep(500);
  const clickedAt = xNow();
  const { result: firstMs, frames } = await withScreenFrames(
    async () => {
      const ms = await openAndWatch(app, label, css);
      await sleep(1000);
      return ms;
    },
    { width: WIDTH, height: HEIGHT, seconds: 300 },
  );
  await stopTicker(app);
  const until = clickedAt + firstMs + 1000;
  const during = frames.filter((t) => t > clickedAt && t <= until);
  const longest = Math.max(...gaps([clickedAt, ...during]));
  return { firstMs, longest };
}

// A brisk scroll of a person reading along, the same on every page, so that each page draws as
// much that is new in each frame as the others do.
const SCROLL_PX_PER_S = 3000;
const STRETCH_MS = 6000;

/**
 * Scrolls the list at SCROLL_PX_PER_S for STRETCH_MS from its top, from its middle and into its
 * end (a short list: from the top to the end once); the screen frame gaps of all stretches.
 */
async function scrollWhole(app) {
  const stretch = (where) =>
    app.runAsync(
      (where, speed, stretchMs) =>
        new Promise((resolve) => {
          const el = document.scrollingElement;
          const max = el.scrollHeight - innerHeight;
          const span = (speed * stretchMs) / 1000;
          const from = where === 'top' ? 0 : where === 'middle' ? Math.max(0, max / 2 - span / 2) : Math.max(0, max - span);
          el.scrollTop = from;
          setTimeout(() => {
            const to = Math.min(max, from + span);
            const times = [];
            const step = (t) => {
              times.push(t);
              el.scrollTop = Math.min(to, from + ((t - times[0]) * speed) / 1000);
              if (el.scrollTop < to - 1 && t - times[0] < stretchMs * 2) requestAnimationFrame(step);
              else resolve({ distance: el.scrollTop - from, max });
            };
            requestAnimationFrame(step);
          }, 500);
        }),
      where,
      SCROLL_PX_PER_S,
      STRETCH_MS,
    );
  const all = [];
  let distance = 0;
  let max = 0;
  for (const where of ['top', 'middle', 'end']) {
    const { result, frames } = await withScreenFrames(() => stretch(where), { width: WIDTH, height: HEIGHT });
    distance += result.distance;
    max = result.max;
    // The frames of the scroll: the longest burst unbroken by a pause of half a second.
    all.push(...gaps(bursts(frames, 500).reduce((a, b) => (b.length > a.length ? b : a), [])));
    if (max <= (SCROLL_PX_PER_S * STRETCH_MS) / 1000) break;
  }
  if (distance < 1000) throw new Error(`scrolled only ${distance} px`);
  await app.run(() => window.scrollTo(0, 0));
  return { p95: percentile(all, 95), distance, length: max };
}

/** The screen frame gaps from the start of `during` (the window's ticker going) until `withinMs` after. */
async function gapsOf(app, during, withinMs = Infinity) {
  await startTicker(app);
  await sleep(500);
  const at = xNow();
  const { frames } = await withScreenFrames(during, { width: WIDTH, height: HEIGHT });
  await stopTicker(app);
  return gaps([at, ...frames.filter((t) => t > at && t <= at + withinMs)]);
}

/** The longest frame from `act` (run in the page) until 1 s after. */
async function longestAfter(app, act, ...args) {
  const during = await gapsOf(
    app,
    async () => {
      await app.run(act, ...args);
      await sleep(1000);
    },
    1000,
  );
  return Math.max(...during);
}

const clickPill = (testid, label) =>
  [...document.querySelectorAll(`[data-testid=${testid}] button`)].find((b) => b.textContent.trim() === label).click();

/** Clicks the first `css` standing in the window's view, its confirmation answered yes. */
const clickInView = (css) => {
  window.confirm = () => true;
  [...document.querySelectorAll(css)].find((el) => el.getBoundingClientRect().top > 0).click();
};

/** The frames while Score All's scores arrive: for its first 5 s, or until the run ends. */
async function whileScoring(app) {
  await app.run(() => document.querySelector('[data-testid=people-analyze-toggle]').click());
  await settle(app);
  const during = await gapsOf(app, () =>
    app.runAsync(
      () =>
        new Promise((resolve) => {
          document.querySelector('[data-testid=people-score-all]').click();
          const t0 = performance.now();
          const look = () => {
            if (!document.querySelector('[data-testid=people-progress]') || performance.now() - t0 > 5000) resolve();
            else setTimeout(look, 50);
          };
          setTimeout(look, 200);
        }),
    ),
  );
  return { longest: Math.max(...during), p95: percentile(during, 95) };
}

/** Sort, Delete and Remove under the user, in each page at its top, and then Score All. */
async function listChanges(app) {
  const changes = {};
  if (pages.includes('history')) {
    await openTab(app, 'History');
    await app.waitFor('[data-testid=history-group]');
    await settle(app);
    changes.historySort = await longestAfter(app, clickPill, 'history-sort', 'Posts');
    await settle(app);
    changes.historyDelete = await longestAfter(app, clickInView, '[data-testid=group-delete]');
    await settle(app);
  }
  if (pages.includes('people')) {
    await openTab(app, 'People');
    await app.waitFor('[data-testid=people-cell]');
    await settle(app);
    changes.peopleSort = await longestAfter(app, clickPill, 'people-sort', 'Popular');
    await settle(app);
    changes.peopleRemove = await longestAfter(app, clickInView, '[data-testid=person-remove]');
    await settle(app);
    changes.scoring = await whileScoring(app);
  }
  return changes;
}

// ---------------------------------------------------------------- stored records

/** Writes persons and history groups into the page's database in the shape the page stores them. */
function seed(app, size) {
  return app.runAsync(
    async ({ people, groups, runs }) => {
      const db = await new Promise((ok, no) => {
        const r = indexedDB.open('kestrova-lumeno');
        r.onsuccess = () => ok(r.result);
        r.onerror = () => no(r.error);
      });
      const letters = 'abcdefghijklmnopqrstuvwxyz234567';
      const didOf = (i) => {
        let s = '';
        for (let k = 0, n = i * 2654435761; k < 24; k++, n = Math.floor(n / 7) + k * 131) s += letters[n % 32];
        return `did:plc:${s}`;
      };
      const WORDS = ['solar', 'garden', 'compost', 'rust', 'vue', 'bikes', 'tidal', 'roses', 'cameras', 'jazz', 'bread', 'chess'];
      const day = Date.parse('2026-12-15T09:00:00.000Z');
      const iso = (t) => new Date(t).toISOString();
      const tx = db.transaction(['people', 'history'], 'readwrite');
      const peopleStore = tx.objectStore('people');
      const historyStore = tx.objectStore('history');
      peopleStore.clear();
      historyStore.clear();
      for (let i = 0; i < people; i++) {
        const seen = day - i * 3_600_000;
        peopleStore.put({
          did: didOf(i),
          handle: `${WORDS[i % WORDS.length]}fan${i}.bsky.social`,
          displayName: `${WORDS[(i * 7) % WORDS.length]} person ${i}`,
          description:
            i % 6 === 5
              ? ''
              : `Writes about ${WORDS[i % WORDS.length]} and ${WORDS[(i + 3) % WORDS.length]}; ${'notes from the week, links and the odd photo. '.repeat(1 + (i % 3))}`,
          followersCount: (i * 7919) % 250000,
          followsCount: (i * 104729) % 3000,
          postsCount: (i * 31) % 12000,
          firstSeenAt: iso(seen),
          lastUpdatedAt: iso(seen + 600_000),
          ...(i % 10 < 7 ? { compatibilityScore: (i * 37) % 101 } : {}),
        });
      }
      for (let g = 0; g < groups; g++) {
        const keywords = `${WORDS[g % WORDS.length]} ${WORDS[(g * 5 + 1) % WORDS.length]} ${g}`;
        const list = [];
        for (let r = 0; r < runs; r++) {
          const at = day - (g * runs + r) * 1_800_000;
          const posts = 100 - ((g + r) % 30);
          const authorDids = [];
          for (let a = 0; a < posts - ((g * r) % 20); a++) authorDids.push(didOf((g * 53 + r * 7 + a * 11) % Math.max(1, people)));
          list.push({
            runId: `run_${at}`,
            date: iso(at),
            limit: 25,
            totalPosts: posts,
            relevantCount: (g + r) % 40,
            spamCount: (g * r) % 9,
            totalRelevanceScore: posts * ((g + r) % 80),
            postsScoredForRelevance: posts,
            totalLikes: posts * 12 + g,
            totalReposts: posts * 3 + r,
            totalReplies: posts * 2,
            authorDids,
            firstPostDate: iso(at - 86_400_000 * 3),
            lastPostDate: iso(at - 60_000),
          });
        }
        historyStore.put({
          id: keywords.trim().toLowerCase(),
          keywords,
          postSummary: `What people say about ${keywords}: the questions that come back, the tools they use and what they would change.`,
          runs: list,
          firstRan: list[list.length - 1].date,
          lastUpdated: list[0].date,
        });
      }
      await new Promise((ok, no) => ((tx.oncomplete = ok), (tx.onerror = () => no(tx.error))));
      db.close();
    },
    { people: size.people, groups: size.groups, runs: size.runs },
  );
}

/** Once the stores' start-up loads have read everything: a write to both stores queues behind any read. */
async function upAndLoaded(app) {
  await app.waitFor('[data-testid=search-page]', { timeout: 60000 });
  await sleep(2000);
  await settle(app);
  await app.runAsync(async () => {
    const db = await new Promise((ok, no) => {
      const r = indexedDB.open('kestrova-lumeno');
      r.onsuccess = () => ok(r.result);
      r.onerror = () => no(r.error);
    });
    const tx = db.transaction(['people', 'history'], 'readwrite');
    await new Promise((ok) => (tx.oncomplete = ok));
    db.close();
  });
  await settle(app);
}

// ---------------------------------------------------------------- main

const launch = (options = {}) => launchApp({ timeouts: { script: 600000, pageLoad: 60000 }, ...options });
const MODEL = 'llama3.2:latest';

/** Seeds one size, starts the program again on it, opens both lists and leaves them; `changes` adds the change figures. */
async function measureSize(size, launchOptions, { changes }) {
  const app = await launch({ fakes: { model: true }, ...launchOptions });
  try {
    app.fakes.model.setAnswer(() => '42');
    await acceptTerms(app);
    await app.waitFor('[data-testid=search-page]');
    await seed(app, size);
    await app.run(
      (key, value) => localStorage.setItem(key, value),
      SETTINGS_KEY,
      JSON.stringify(settingsRecord({ selectedModel: MODEL, authorBio: 'Gardener who writes about soil.' })),
    );
    await app.restart();
    await app.setWindowSize(WIDTH, HEIGHT);
    await upAndLoaded(app);
    const figures = { up: totalPss(app.browserPid), highest: 0 };
    const sample = () => (figures.highest = Math.max(figures.highest, totalPss(app.browserPid)));
    for (const [page, label, css] of [
      ['people', 'People', '[data-testid=people-cell]'],
      ['history', 'History', '[data-testid=history-group]'],
    ]) {
      if (!pages.includes(page)) continue;
      console.error(`lists: ${size.id}: ${page}`);
      figures[page] = await openPage(app, label, css);
      await settle(app);
      sample();
      figures[page].scroll = await scrollWhole(app);
      await settle(app);
      sample();
    }
    figures.opened = totalPss(app.browserPid);
    await openTab(app, 'Search');
    await sleep(3000);
    figures.left = totalPss(app.browserPid);
    await sleep(12000);
    figures.later = totalPss(app.browserPid);
    if (changes) figures.changes = await listChanges(app);
    return figures;
  } finally {
    await app.quit();
  }
}

// The drawing as built, with the engine's and the C library's own ways of giving memory back.
const WITHOUT_MEMORY_LEVERS = {
  binary: join(BUILD_DIR, 'kestrova-lumeno-levers-automation'),
  env: { LUMENO_BENCH_LEVERS: 'shm,cpu-paint' },
};

const results = {};
for (const size of sizes.filter(() => pages.includes('people') || pages.includes('history'))) {
  console.error(`lists: ${size.id}: seeding ${size.people} persons, ${size.groups} groups of ${size.runs} runs`);
  results[size.id] = await measureSize(size, {}, { changes: true });
  if (existsSync(WITHOUT_MEMORY_LEVERS.binary)) {
    console.error(`lists: ${size.id}: again without the memory levers`);
    results[size.id].without = await measureSize(size, WITHOUT_MEMORY_LEVERS, { changes: false });
  }
}

let searchScroll = null;
if (pages.includes('search')) {
  console.error(`lists: the Search page with ${SEARCH_POSTS} posts`);
  const authors = makeAuthors(40).map(({ avatar: _avatar, ...a }) => a);
  const fakes = await startFakes({
    account: { posts: makePosts(SEARCH_POSTS, authors.length, { authors, text: (i) => `Post #${i} on home solar` }) },
  });
  fakes.account.addProfiles(authors);
  const app = await launch();
  try {
    await app.setWindowSize(WIDTH, HEIGHT);
    await acceptTerms(app);
    await signIn(app);
    await openTab(app, 'Search');
    await typeInto(app, '#search-query', 'solar');
    await app.clickText(String(SEARCH_POSTS));
    await app.click('[data-testid=search-submit]');
    await app.driver.wait(
      async () => (await app.run(() => document.querySelectorAll('.post-card').length)) === SEARCH_POSTS,
      60000,
      'the search did not list every post',
    );
    await settle(app);
    searchScroll = await scrollWhole(app);
  } finally {
    await app.quit();
    await fakes.close();
  }
}

const ms = (x) => (x === null || x === undefined ? 'n/a' : `${x.toFixed(0)} ms`);
const mib = (x) => (x === null || x === undefined ? 'n/a' : `${x.toFixed(0)} MiB`);
const shown = sizes.filter((s) => results[s.id]);
const column = (s) => `${s.people.toLocaleString('en')} persons, ${s.groups.toLocaleString('en')} groups of ${s.runs} runs`;
const rows = [['', ...shown.map(column)]];
for (const [page, name] of [
  ['people', 'People'],
  ['history', 'History'],
]) {
  if (!pages.includes(page)) continue;
  rows.push([`${name}: click -> first record`, ...shown.map((s) => ms(results[s.id][page]?.firstMs))]);
  rows.push([`${name}: longest frame while opening`, ...shown.map((s) => ms(results[s.id][page]?.longest))]);
  rows.push([`${name}: scroll at 3,000 px/s (top, middle, end), frame gap p95`, ...shown.map((s) => ms(results[s.id][page]?.scroll.p95))]);
}
for (const [key, name] of [
  ['historySort', 'History: sort by Posts, longest frame'],
  ['historyDelete', 'History: Delete of a group in view, longest frame'],
  ['peopleSort', 'People: sort by Popular, longest frame'],
  ['peopleRemove', 'People: Remove of a person in view, longest frame'],
]) {
  if (shown.some((s) => results[s.id].changes[key] !== undefined)) rows.push([name, ...shown.map((s) => ms(results[s.id].changes[key]))]);
}
if (shown.some((s) => results[s.id].changes.scoring)) {
  rows.push(['People: while Score All scores, longest frame', ...shown.map((s) => ms(results[s.id].changes.scoring?.longest))]);
  rows.push(['People: while Score All scores, frame gap p95', ...shown.map((s) => ms(results[s.id].changes.scoring?.p95))]);
}
rows.push(['memory once up (PSS, all processes)', ...shown.map((s) => mib(results[s.id].up))]);
rows.push(['memory at its highest while the pages were open', ...shown.map((s) => mib(results[s.id].highest))]);
rows.push(['memory after opening the pages', ...shown.map((s) => mib(results[s.id].opened))]);
rows.push(['memory 3 s after going back to Search', ...shown.map((s) => mib(results[s.id].left))]);
rows.push(['memory 15 s after going back to Search', ...shown.map((s) => mib(results[s.id].later))]);
if (shown.some((s) => results[s.id].without)) {
  const without = (key) => shown.map((s) => mib(results[s.id].without?.[key]));
  for (const [page, name] of [
    ['people', 'People'],
    ['history', 'History'],
  ]) {
    if (pages.includes(page))
      rows.push([
        `without the memory levers: ${name} scroll, frame gap p95`,
        ...shown.map((s) => ms(results[s.id].without?.[page]?.scroll.p95)),
      ]);
  }
  rows.push(['without the memory levers: once up', ...without('up')]);
  rows.push(['without the memory levers: at its highest while the pages were open', ...without('highest')]);
  rows.push(['without the memory levers: after opening the pages', ...without('opened')]);
  rows.push(['without the memory levers: 15 s after going back to Search', ...without('later')]);
}
console.log('\nPeople and History at two sizes (records stored as the page stores them, program started again)');
if (shown.length) printTable(rows);
if (searchScroll)
  console.log(`Search page with ${SEARCH_POSTS} posts: scroll at 3,000 px/s (top, middle, end), frame gap p95 ${ms(searchScroll.p95)}`);
