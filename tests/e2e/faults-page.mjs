// Page actions and stored-data probes shared by the fault tests.
import { Key } from 'selenium-webdriver';
import { By } from './harness.mjs';
import { DEFAULT_ACCOUNT } from '../fakes/accountServer.mjs';

export const EULA_KEY = 'lumeno_eula_accepted_v1';
export const SESSION_KEY = 'CapacitorStorage.bluesky_session';
export const SETTINGS_KEY = 'CapacitorStorage.user_settings';
export const THEME_KEY = 'CapacitorStorage.theme';

export async function openTab(app, label) {
  await app.clickText(label);
  await app.waitFor(`[data-testid="${label.toLowerCase()}-page"]`);
}

/** Replaces a field's text the way a person does; screens re-render while they settle. */
export async function typeInto(app, css, text) {
  for (let attempt = 0; ; attempt++) {
    try {
      const el = await app.waitFor(css);
      await el.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
      if (text) await el.sendKeys(text);
      return el;
    } catch (error) {
      if (error.name !== 'StaleElementReferenceError' || attempt >= 3) throw error;
    }
  }
}

/** Text of the first element matching css, or null when there is none. */
export const textOf = (app, css) => app.run((c) => document.querySelector(c)?.innerText.trim() ?? null, css);

/** Waits until the element's text satisfies the test; resolves to that text. */
export async function waitForElementText(app, css, test, { timeout = 15000, message } = {}) {
  let last = null;
  await app.driver.wait(
    async () => {
      last = await textOf(app, css);
      return last !== null && test(last);
    },
    timeout,
    message ?? `${css} never showed the expected text`,
  ).catch((error) => {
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
  const areas = await app.driver.findElements(By.css('textarea[aria-label="Context"]'));
  if (!areas.length || !(await areas[0].isDisplayed())) await app.clickText('Paste Text');
  await typeInto(app, 'textarea[aria-label="Context"]', topic);
  await typeInto(app, '#search-query', query);
  await (await app.waitFor('[data-testid="search-submit"]')).click();
}

/** Every record of one object store, read by a connection of its own. */
export function readStore(app, storeName) {
  return app.runAsync(
    (name) =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open('kestrova-lumeno');
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains(name)) {
            db.close();
            resolve(null);
            return;
          }
          const req = db.transaction(name).objectStore(name).getAll();
          req.onsuccess = () => {
            db.close();
            resolve(req.result);
          };
          req.onerror = () => reject(req.error);
        };
      }),
    storeName,
  );
}

export async function historyGroup(app, id) {
  return ((await readStore(app, 'history')) ?? []).find((g) => g.id === id) ?? null;
}

/**
 * Runs a script in a document of the app's origin where the page does not run
 * (the stylesheet shown as text), so no connection of the page is open; then
 * goes back to the page.
 */
export async function outsideThePage(app, script, ...args) {
  const css = await app.run(() => document.querySelector('link[rel="stylesheet"]').href);
  await app.driver.get(css);
  const result = await app.runAsync(script, ...args);
  await app.driver.get('app://localhost/');
  await app.driver.wait(async () => (await app.run(() => document.readyState)) === 'complete', 15000);
  return result;
}

/** Cards of the Search page's results: each card's text and its badge text (null while unscored). */
export function resultCards(app) {
  return app.run(() =>
    [...document.querySelectorAll('[data-testid="results"] .post-card')].map((card) => ({
      text: card.querySelector('[data-testid="post-text"]')?.innerText.trim() ?? '',
      badge: card.querySelector('[data-testid="score-row"]')?.innerText.trim() ?? null,
    })),
  );
}

/** Closes a banner with its ✕ button and waits until it is gone. */
export async function dismissBanner(app, testid) {
  const css = `[data-testid="${testid}"]`;
  const close = await app.driver.findElements(By.css(`${css} button`));
  if (!close.length) return;
  await close[0].click();
  await app.driver.wait(async () => (await app.driver.findElements(By.css(css))).length === 0, 5000, `${testid} stayed open`);
}
