// Stored data in the real engine: records and the sealed session across
// restarts, the window-size dependence of the vault key, and the Preferences
// layer's web implementation loaded only on first use.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pbkdf2Sync } from 'node:crypto';
import sodium from 'libsodium-wrappers';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchApp, By, ROOT } from './harness.mjs';
import { DEFAULT_ACCOUNT } from '../fakes/accountServer.mjs';
import {
  SESSION_KEY,
  acceptTerms,
  openTab,
  readDatabase,
  removeDatabase,
  submitLogin,
  typeInto,
  visitWithoutPage,
  waitForElementText,
} from './pageActions.mjs';

const QUERY = 'Local Data Probe';

let app;

before(async () => {
  await sodium.ready;
  app = await launchApp({ fakes: { account: true } });
  app.fakes.account.scriptPosts(6, 3, { text: (i) => `probe post ${i}` });
  await acceptTerms(app);
});

after(async () => {
  await app?.quit();
});

const storedSession = () => app.run((key) => localStorage.getItem(key), SESSION_KEY);

async function signedInAs() {
  await openTab(app, 'Settings');
  await app.waitFor('[data-testid="account-section"]');
  await app.driver.wait(
    async () => (await app.driver.findElements(By.css('[data-testid="signed-in"], [data-testid="sign-in"]'))).length > 0,
    15000,
  );
  return app.run(() => document.querySelector('[data-testid="signed-in"]')?.textContent ?? null);
}

// The vault's fingerprint as the engine reports its facts right now.
function fingerprintInPage() {
  return app.run(() =>
    JSON.stringify({
      ua: navigator.userAgent,
      lang: navigator.language,
      screenW: window.innerWidth,
      screenH: window.innerHeight,
      colorDepth: screen.colorDepth,
      pixelDepth: screen.pixelDepth,
      timezone: Intl.DateTimeFormat().resolvedOptions().timeZone,
      hardwareConcurrency: navigator.hardwareConcurrency || 0,
    }),
  );
}

// Opens a sealed text outside the page: Node's PBKDF2 and libsodium's secretbox.
function openOutside(sealed, fingerprint) {
  const key = pbkdf2Sync(Buffer.from(fingerprint, 'utf8'), Buffer.from('quastrel-fonyxa-r4', 'utf8'), 100000, 32, 'sha256');
  const bytes = Buffer.from(sealed, 'base64');
  return Buffer.from(sodium.crypto_secretbox_open_easy(bytes.subarray(24), bytes.subarray(0, 24), key)).toString('utf8');
}

// The engine keeps no resource timing for the app's own scheme, so the build
// output embedded in the automation binary is checked for eager loads instead.
const PAGE_DIR = join(ROOT, 'build/page-automation');

test('Preferences web implementation is a chunk of its own that nothing loads eagerly', () => {
  const files = readdirSync(PAGE_DIR);
  const chunk = files.find((f) => /^web\.[A-Za-z0-9_-]+\.js$/.test(f));
  assert.ok(chunk, `no web.<hash>.js among ${files.join(', ')}`);
  assert.ok(!readFileSync(join(PAGE_DIR, 'index.html'), 'utf8').includes(chunk), 'the entry document names the chunk');
  for (const file of files.filter((f) => f.endsWith('.js') && f !== chunk)) {
    const source = readFileSync(join(PAGE_DIR, file), 'utf8');
    const mentions = source.split(chunk).length - 1;
    const dynamic = source.split(`import(\`./${chunk}\`)`).length - 1 + source.split(`import("./${chunk}")`).length - 1;
    assert.equal(mentions, dynamic, `${file} refers to ${chunk} other than by a dynamic import`);
  }
});

const LOGGED_IN = `Logged in as @${DEFAULT_ACCOUNT.handle}`;

async function waitSignedIn() {
  await openTab(app, 'Settings');
  await app.waitForText(LOGGED_IN);
}

// Start-up loads the history only after the session restore has ended.
async function waitPastRestore() {
  await openTab(app, 'History');
  await app.waitForText(QUERY);
}

test('sign-in seals the session under the fingerprint of this start', async () => {
  assert.equal(await signedInAs(), null);
  assert.equal(await storedSession(), null);
  await typeInto(app, '#settings-handle', DEFAULT_ACCOUNT.handle, { append: true });
  await typeInto(app, '#settings-app-password', DEFAULT_ACCOUNT.password, { append: true });
  await app.clickText('Login');
  await app.waitForText(LOGGED_IN);

  const sealed = await storedSession();
  assert.match(sealed, /^[A-Za-z0-9+/]+={0,2}$/);
  assert.ok(!Buffer.from(sealed, 'base64').toString('latin1').includes(DEFAULT_ACCOUNT.handle), 'stored in the clear');
  const session = JSON.parse(openOutside(sealed, await fingerprintInPage()));
  assert.equal(session.handle, DEFAULT_ACCOUNT.handle);
  assert.equal(app.fakes.account.tokenKind(session.accessJwt), 'access');
});

test('people, history and the session survive a restart', async () => {
  await openTab(app, 'Search');
  await typeInto(app, '#search-query', QUERY, { append: true });
  await app.driver.findElement(By.css('[data-testid="search-form"] button[type="submit"]')).click();
  await app.waitFor('[data-testid="results"]');
  await app.driver.wait(
    async () => {
      const { people, history } = await readDatabase(app);
      return people.length === 3 && history.length === 1;
    },
    15000,
    'the search did not store 3 people and 1 history group',
  );

  await app.restart();
  await waitPastRestore();
  await openTab(app, 'People');
  await app.waitForText('Author 2');
  const text = await app.pageText();
  for (const name of ['Author 0', 'Author 1']) assert.ok(text.includes(name), `${name} missing after restart`);
  await waitSignedIn();

  const stored = await readDatabase(app);
  assert.equal(stored.version, 3);
  assert.deepEqual(stored.stores, ['batchEvents', 'batchOperations', 'history', 'people']);
  assert.deepEqual(
    stored.history.map((g) => g.id),
    [QUERY.toLowerCase()],
  );
  // The restore's refresh sealed the new tokens under this start's fingerprint.
  assert.equal(JSON.parse(openOutside(await storedSession(), await fingerprintInPage())).handle, DEFAULT_ACCOUNT.handle);
});

test('under another window size the stored session does not open and stays stored', async () => {
  const sealed = await storedSession();
  const size = await app.run(() => ({ w: window.innerWidth, h: window.innerHeight }));
  await app.setWindowSize(size.w - 100, size.h);
  await app.reload();
  await waitPastRestore();
  assert.equal(await signedInAs(), null, 'a session sealed under another window width must not open');
  assert.equal(await storedSession(), sealed, 'the text that does not open stays stored');

  await app.setWindowSize(size.w, size.h);
  await app.reload();
  await waitSignedIn();
});

test('a version 2 database of an older build keeps its records and gains the missing stores', async () => {
  const person = {
    did: 'did:plc:olderbuild',
    handle: 'older.bsky.social',
    displayName: 'Kept From Version Two',
    description: '',
    followersCount: 1,
    followsCount: 1,
    postsCount: 1,
    firstSeenAt: '2026-01-01T00:00:00.000Z',
    lastUpdatedAt: '2026-01-01T00:00:00.000Z',
  };
  await visitWithoutPage(
    app,
    async (record) => {
      await new Promise((ok, no) => {
        const r = indexedDB.deleteDatabase('kestrova-lumeno');
        r.onsuccess = () => ok();
        r.onerror = () => no(r.error);
      });
      await new Promise((ok, no) => {
        const r = indexedDB.open('kestrova-lumeno', 2);
        r.onupgradeneeded = () => {
          r.result.createObjectStore('people', { keyPath: 'did' }).put(record);
          r.result.createObjectStore('history', { keyPath: 'id' });
        };
        r.onsuccess = () => (r.result.close(), ok());
        r.onerror = () => no(r.error);
      });
    },
    person,
  );
  await openTab(app, 'People');
  await app.waitForText(person.displayName);
  const stored = await readDatabase(app);
  assert.equal(stored.version, 3);
  assert.deepEqual(stored.stores, ['batchEvents', 'batchOperations', 'history', 'people']);
  assert.deepEqual(stored.people, [person]);
});

test('a database above version 3 stops start-up before any preference is read; the first Preferences call still works', async () => {
  await visitWithoutPage(app, async () => {
    localStorage.setItem('CapacitorStorage.theme', 'dark');
    await new Promise((ok, no) => {
      const r = indexedDB.open('kestrova-lumeno', 4);
      r.onsuccess = () => (r.result.close(), ok());
      r.onerror = () => no(r.error);
    });
  });
  await app.waitFor('#app');
  // Start-up opens the vault right after the database and before it reads any preference; a
  // sign-in that cannot seal its session shows that it never got there.
  const sealed = await storedSession();
  await submitLogin(app);
  assert.equal(
    (await waitForElementText(app, '[data-testid="auth-error"]', (text) => text.startsWith('Login failed'))).replace(/\s*✕$/, ''),
    'Login failed: Failed to save session',
  );
  assert.equal(await storedSession(), sealed);
  // The stored dark theme was never read: start-up ended at the database step.
  assert.equal(await app.run(() => document.documentElement.classList.contains('dark')), false);
  // The first Preferences call loads the chunk through the shell and works.
  const theme = await app.runAsync(async () => (await window.Capacitor.Plugins.Preferences.get({ key: 'theme' })).value);
  assert.equal(theme, 'dark');

  await removeDatabase(app);
});
