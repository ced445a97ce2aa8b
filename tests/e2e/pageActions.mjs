// What a person does on the screens, and probes of the page's stored data,
// shared by every end-to-end suite. Each takes the app returned by launchApp.
import assert from 'node:assert/strict';
import { Key, until } from 'selenium-webdriver';
import { By, FAKE_MODEL_SETTINGS } from './harness.mjs';
import { DEFAULT_ACCOUNT } from '../fakes/accountServer.mjs';

export const EULA_KEY = 'lumeno_eula_accepted_v1';
export const SESSION_KEY = 'CapacitorStorage.bluesky_session';
export const SETTINGS_KEY = 'CapacitorStorage.user_settings';
export const THEME_KEY = 'CapacitorStorage.theme';
export const DB_NAME = 'kestrova-lumeno';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Screens re-render while they settle, and a field may still fade in or sit under a closing overlay.
const RETRY_TYPING = new Set(['StaleElementReferenceError', 'ElementClickInterceptedError', 'ElementNotInteractableError']);

/** Clicks a screen's link in the navigation and waits for that screen. */
export async function openTab(app, label) {
  await app.clickText(label);
  await app.waitFor(`[data-testid="${label.toLowerCase()}-page"]`);
}

/**
 * Replaces a field's text the way a person does: click, select all, type.
 * With append the text is typed after what the field holds, without a click.
 * Resolves to the field.
 */
export async function typeInto(app, css, text, { append = false, timeout = 5000 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      const el = await app.waitFor(css);
      // Centred, so the sticky top bar never sits over it.
      await app.driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', el);
      if (!append) {
        await el.click();
        await el.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
      }
      if (text) await el.sendKeys(text);
      return el;
    } catch (error) {
      if (!RETRY_TYPING.has(error.name) || Date.now() > deadline) throw error;
      await sleep(50);
    }
  }
}

/** Picks an option of a select by its value and waits until the select holds it. */
export async function chooseOption(app, selectCss, value) {
  await app.driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', await app.waitFor(selectCss));
  await (await app.waitFor(`${selectCss} option[value="${value}"]`, { visible: false })).click();
  await app.driver.wait(
    async () => (await app.run((css) => document.querySelector(css).value, selectCss)) === value,
    5000,
    `${selectCss} did not take ${value}`,
  );
}

/** A whole settings record pointing at the fake model server; `fields` replace its defaults. */
export const settingsRecord = (fields = {}) => ({
  theme: 'light',
  ...FAKE_MODEL_SETTINGS,
  selectedModel: '',
  scoringModel: '',
  brandVoice: '',
  authorBio: '',
  ...fields,
});

/** Stores the terms flag (and a settings record) and starts the app again so start-up reads them. */
export async function seedAndRestart(app, settings) {
  await app.run(
    (eula, key, value) => {
      localStorage.setItem(eula, 'true');
      if (value) localStorage.setItem(key, value);
    },
    EULA_KEY,
    SETTINGS_KEY,
    settings ? JSON.stringify(settings) : null,
  );
  await app.restart();
}

/** Marks the terms as accepted and loads the page again, so it starts past the terms. */
export async function acceptTerms(app) {
  await app.run((key) => localStorage.setItem(key, 'true'), EULA_KEY);
  await app.reload();
}

/** Text of the first element matching css (innerText, trimmed), or null when there is none. */
export const textOf = (app, css) => app.run((c) => document.querySelector(c)?.innerText.trim() ?? null, css);

/** Waits until the element's text satisfies the test; resolves to that text. */
export async function waitForElementText(app, css, test, { timeout = 15000, message } = {}) {
  let last = null;
  await app.driver
    .wait(
      async () => {
        last = await textOf(app, css);
        return last !== null && test(last);
      },
      timeout,
      message ?? `${css} never showed the expected text`,
    )
    .catch((error) => {
      throw new Error(`${error.message} (last: ${JSON.stringify(last)})`);
    });
  return last;
}

export async function submitLogin(app, handle = DEFAULT_ACCOUNT.handle, password = DEFAULT_ACCOUNT.password) {
  await openTab(app, 'Settings');
  await typeInto(app, '#settings-handle', handle);
  await typeInto(app, '#settings-app-password', password);
  await app.driver.findElement(By.css('[data-testid="sign-in"] button[type="submit"]')).click();
}

export async function signIn(app) {
  await submitLogin(app);
  await app.waitForText(`Logged in as @${DEFAULT_ACCOUNT.handle}`);
}

/** Types the topic (empty for none) and the query on the Search page and submits. */
export async function submitSearch(app, query, topic = '') {
  await openTab(app, 'Search');
  // The topic lives in the shared store: set it (or empty it) every time.
  const areas = await app.driver.findElements(By.css('textarea[aria-label="Context"]'));
  if (!areas.length || !(await areas[0].isDisplayed())) await app.clickText('Paste Text');
  await typeInto(app, 'textarea[aria-label="Context"]', topic);
  await typeInto(app, '#search-query', query);
  await (await app.waitFor('[data-testid="search-submit"]')).click();
}

/**
 * Scrolls History to a group's card and centres it; resolves to the card. History draws only the
 * cards near the screen, so the page is walked down a screen at a time until the card is drawn,
 * starting from the top or, with `share` (the group's place in the list, 0 to 1), from some
 * screens above the place that share of the page points at, as a drag of the scroll bar would.
 */
export async function scrollToHistoryGroup(app, groupId, share = 0) {
  const found = await app.runAsync(
    async (gid, part) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const el = document.scrollingElement;
      el.scrollTop = Math.max(0, part * el.scrollHeight - 5 * innerHeight);
      for (let stops = 0; stops < 5000; stops++) {
        await frame();
        await frame();
        const card = document.querySelector(`[data-group-id="${gid}"]`);
        if (card) {
          card.scrollIntoView({ block: 'center' });
          await frame();
          await frame();
          return true;
        }
        if (el.scrollTop + innerHeight >= el.scrollHeight - 1) return false;
        el.scrollTop += innerHeight;
      }
      return false;
    },
    groupId,
    share,
  );
  assert.ok(found, `the History group ${groupId} was never drawn`);
  return app.waitFor(`[data-group-id="${groupId}"]`);
}

/** Cards of the Search page's results: each card's text and its badge text (null while unscored). */
/**
 * Clicks a History group's Re-run and waits until the page, loaded anew, has asked the account fake
 * for its search; resolves to the search's request.
 */
export async function rerunGroup(app, groupId) {
  const account = app.fakes.account;
  const searched = account.requestsTo('app.bsky.feed.searchPosts').length;
  await app.run(() => {
    window.__beforeRerun = true;
  });
  await scrollToHistoryGroup(app, groupId);
  const rerun = await app.waitFor(`[data-group-id="${groupId}"] [data-testid=group-rerun]`);
  await app.driver.executeScript('arguments[0].scrollIntoView({block: "center"})', rerun);
  await rerun.click();
  await app.driver.wait(async () => account.requestsTo('app.bsky.feed.searchPosts').length > searched, 15000, 'the re-run did not search');
  return account.requestsTo('app.bsky.feed.searchPosts').at(-1);
}

/** True once the document a Re-run left has been replaced by a new one. */
export async function loadedAnewSinceRerun(app) {
  return app.run(() => window.__beforeRerun !== true);
}

export function resultCards(app) {
  return app.run(() =>
    [...document.querySelectorAll('[data-testid="results"] .post-card')].map((card) => ({
      text: card.querySelector('[data-testid="post-text"]')?.innerText.trim() ?? '',
      badge: card.querySelector('[data-testid="score-row"]')?.innerText.trim() ?? null,
    })),
  );
}

/**
 * Scrolls the window from the top of the page to its end a screen at a time, and answers every
 * person's did in the order the cards stood, then goes back to the top; `until` (a did) stops at
 * that card, centred. With `read` (a selector inside a card), each entry is [did, that element's
 * text or null], as the card showed it when it was first drawn.
 */
export function scrolledPeople(app, until = null, read = null) {
  return app.runAsync(
    async (stopAt, readCss) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const el = document.scrollingElement;
      const cells = () => [...document.querySelectorAll('[data-testid=people-cell]')];
      // The drawn cards cover what the window shows of the grid.
      const covered = () => {
        const grid = document.querySelector('[data-testid=people-grid]').getBoundingClientRect();
        const shown = cells();
        if (shown.length === 0) return false;
        return (
          shown[0].getBoundingClientRect().top <= Math.max(grid.top, 0) + 1 &&
          shown.at(-1).getBoundingClientRect().bottom >= Math.min(grid.bottom, innerHeight) - 1
        );
      };
      const order = [];
      const seen = new Set();
      el.scrollTop = 0;
      for (;;) {
        await frame();
        for (let i = 0; i < 120 && !covered(); i++) await frame();
        await frame();
        const drawn = cells();
        if (order.length > 0 && !seen.has(drawn[0].dataset.did)) {
          throw new Error(`the cards at ${el.scrollTop} px do not follow those above`);
        }
        for (const cell of drawn) {
          const did = cell.dataset.did;
          if (!seen.has(did)) {
            seen.add(did);
            order.push(readCss ? [did, cell.querySelector(readCss)?.textContent.trim() ?? null] : did);
          }
        }
        if (stopAt && seen.has(stopAt)) {
          document.querySelector(`[data-did="${stopAt}"]`).scrollIntoView({ block: 'center' });
          await frame();
          await frame();
          return order;
        }
        if (el.scrollTop + innerHeight >= el.scrollHeight - 1) {
          // Back at the top, where the cards drawn are those a reader of the page meets first.
          el.scrollTop = 0;
          for (let i = 0; i < 120 && !covered(); i++) await frame();
          await frame();
          return order;
        }
        el.scrollTop += innerHeight;
      }
    },
    until,
    read,
  );
}

/** Closes a banner with its ✕ button and waits until it is gone; a banner that is not shown fails. */
export async function dismissBanner(app, testid) {
  const css = `[data-testid="${testid}"]`;
  const close = await app.driver.findElements(By.css(`${css} button`));
  assert.ok(close.length > 0, `no ${testid} banner to close`);
  await close[0].click();
  await app.driver.wait(async () => (await app.driver.findElements(By.css(css))).length === 0, 5000, `${testid} stayed open`);
}

/**
 * Answers the web view's yes/no question and waits until it has closed (or the
 * page has gone on to its next question); resolves to the question.
 */
export async function answerConfirm(app, yes) {
  await app.driver.wait(until.alertIsPresent(), 10000, 'no confirmation was asked');
  const alert = await app.driver.switchTo().alert();
  const question = await alert.getText();
  if (yes) await alert.accept();
  else await alert.dismiss();
  await app.driver.wait(
    async () => {
      try {
        return (await (await app.driver.switchTo().alert()).getText()) !== question;
      } catch {
        return true;
      }
    },
    5000,
    `the question "${question}" stayed open`,
  );
  return question;
}

/** Clicks the element and answers the question it asks. */
export async function clickAndAnswer(app, element, yes) {
  await app.driver.executeScript('arguments[0].scrollIntoView({block: "center"})', element);
  await element.click();
  return answerConfirm(app, yes);
}

/** Records every text a selector shows from now on, so short-lived texts are not missed. */
export function watchTexts(app, selector) {
  return app.run((sel) => {
    const seen = [];
    (window.__seen ??= {})[sel] = seen;
    const note = () => {
      const text = document.querySelector(sel)?.textContent.trim();
      if (text && seen.at(-1) !== text) seen.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    note();
  }, selector);
}

/** The texts watchTexts has recorded for the selector, in order. */
export const seenTexts = (app, selector) => app.run((sel) => window.__seen[sel], selector);

/**
 * Progress figures "n / total" seen by watchTexts: they start at 0 of the run's total and
 * count every item scored, one by one, up to the last (the panel may close as the last lands).
 */
export function assertProgress(seen, total) {
  assert.ok(seen?.length > 0, 'no progress figures were shown');
  const counts = seen.map((f) => {
    const [n, of] = f.split(' / ').map(Number);
    assert.equal(of, total, f);
    return n;
  });
  assert.deepEqual(
    counts,
    counts.map((_, i) => i),
    `progress did not count one by one from 0: ${seen.join(', ')}`,
  );
  assert.ok(counts.at(-1) >= total - 1, `progress stopped at ${seen.at(-1)}`);
}

/**
 * The page's database read by a connection of its own: { version, stores, <store>: records... }.
 * Its one transaction over every store starts after any write the page has begun, so what it
 * reads includes that write.
 */
export function readDatabase(app) {
  return app.runAsync(
    (name) =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open(name);
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const db = open.result;
          const stores = [...db.objectStoreNames];
          const out = { version: db.version, stores };
          if (stores.length === 0) {
            db.close();
            resolve(out);
            return;
          }
          const tx = db.transaction(stores);
          for (const store of stores) {
            const req = tx.objectStore(store).getAll();
            req.onsuccess = () => {
              out[store] = req.result;
            };
          }
          tx.oncomplete = () => {
            db.close();
            resolve(out);
          };
          tx.onerror = () => {
            db.close();
            reject(tx.error);
          };
        };
      }),
    DB_NAME,
  );
}

/** Every record of one object store, or null when the database has no such store. */
export async function readStore(app, storeName) {
  return (await readDatabase(app))[storeName] ?? null;
}

export async function historyGroup(app, id) {
  return ((await readStore(app, 'history')) ?? []).find((g) => g.id === id) ?? null;
}

/**
 * Runs a script in a document of the app's origin where the page does not run
 * (the stylesheet shown as text), so no connection of the page is open; then
 * goes back to the page.
 */
export async function visitWithoutPage(app, script, ...args) {
  const css = await app.run(() => document.querySelector('link[rel="stylesheet"]').href);
  await app.driver.get(css);
  try {
    return await app.runAsync(script, ...args);
  } finally {
    await app.driver.get('app://localhost/');
    await app.driver.wait(async () => (await app.run(() => document.readyState)) === 'complete', 15000);
  }
}

/** Deletes the page's database while no page holds it open, so the next start begins without it. */
export async function removeDatabase(app) {
  const left = await visitWithoutPage(
    app,
    async (name) => {
      await new Promise((ok, no) => {
        const r = indexedDB.deleteDatabase(name);
        r.onsuccess = () => ok();
        r.onerror = () => no(r.error);
      });
      return (await indexedDB.databases()).map((d) => d.name);
    },
    DB_NAME,
  );
  assert.ok(!left.includes(DB_NAME), `${DB_NAME} is still there after its deletion`);
}
