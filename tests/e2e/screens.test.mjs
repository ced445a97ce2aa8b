// What the screens draw and lay out in the real engine: the Settings screen's model lists
// against the fields beside them (read off the drawn pixels, in both themes), a person card's
// long name against the remove button laid over it, the text of a page loaded by address
// against the engine's own text of that page, and "View on Bluesky" reaching the browser.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Key } from 'selenium-webdriver';
import { launchApp } from './harness.mjs';
import { makePosts } from '../fakes/accountServer.mjs';
import { commonest, distance, pixelsIn, readPixels, rgbOf } from '../tools/x11.mjs';
import { EULA_KEY, DB_NAME, openTab, typeInto, submitSearch, signIn } from './pageActions.mjs';

// ------------------------------------------------------------ pixels

const TOLERANCE = 3;

/** Whether a colour lies between two others, as the smoothed edge of a line drawn in one over the other does. */
function isBlend(c, from, to) {
  const channel = [0, 1, 2].reduce((a, b) => (Math.abs(to[b] - from[b]) > Math.abs(to[a] - from[a]) ? b : a));
  const t = Math.min(1, Math.max(0, (c[channel] - from[channel]) / (to[channel] - from[channel])));
  return (
    distance(
      c,
      from.map((v, i) => v + t * (to[i] - v)),
    ) <= 8
  );
}

/** Waits until nothing on the page animates or transitions, and no field holds the focus. */
async function idle(app) {
  await app.run(() => document.activeElement?.blur());
  await app.driver.wait(
    async () => (await app.run(() => document.getAnimations().filter((a) => a.playState === 'running').length)) === 0,
    15000,
    'the page kept animating',
  );
}

/** Page boxes of elements, after scrolling the first into the middle of the window; two frames let the scroll draw. */
function boxesOf(app, selectors) {
  return app.runAsync(
    (list) =>
      new Promise((resolve) => {
        document.querySelector(list[0]).scrollIntoView({ block: 'center' });
        requestAnimationFrame(() =>
          requestAnimationFrame(() =>
            resolve(
              list.map((css) => {
                const el = document.querySelector(css);
                if (!el) return null;
                const { x, y, width, height } = el.getBoundingClientRect();
                return { x, y, width, height };
              }),
            ),
          ),
        );
      }),
    selectors,
  );
}

// ------------------------------------------------------------ a browser that writes down what it opens

/** The variables the program sets for the engine when the user has not; the browser gets none of them. */
const SHELL_VARIABLES = ['GLIBC_TUNABLES', 'WEBKIT_DMABUF_RENDERER_FORCE_SHM', 'WEBKIT_SKIA_ENABLE_CPU_RENDERING'];

/** A desktop entry that takes http and https links and appends each to a file, and the shell's variables it got to another. */
function fakeBrowser(root) {
  const opened = join(root, 'opened.txt');
  const environment = join(root, 'environment.txt');
  const script = join(root, 'browser.sh');
  const writeVariables = SHELL_VARIABLES.map((name) => `[ -n "\${${name}+set}" ] && echo ${name} >> '${environment}'`).join('\n');
  writeFileSync(script, `#!/bin/sh\n${writeVariables}\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(script, 0o755);
  const dataHome = join(root, 'data');
  const configHome = join(root, 'config');
  mkdirSync(join(dataHome, 'applications'), { recursive: true });
  mkdirSync(configHome, { recursive: true });
  writeFileSync(
    join(dataHome, 'applications', 'lumeno-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  writeFileSync(
    join(configHome, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=lumeno-test-browser.desktop\nx-scheme-handler/https=lumeno-test-browser.desktop\n',
  );
  const lines = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);
  return { dataHome, configHome, opened: () => lines(opened), environment: () => lines(environment) };
}

// ------------------------------------------------------------ fixtures

const LONG_NAME = 'Wilhelmina Josephine Montgomery-Featherstonehaugh of the Northern Allotments';
const PEOPLE = [
  {
    did: 'did:plc:long',
    handle: 'wilhelmina.montgomery-featherstonehaugh.example.com',
    displayName: LONG_NAME,
    description: 'Grows heirloom roses and writes about soil. '.repeat(12),
  },
  { did: 'did:plc:short', handle: 'bo.example', displayName: 'Bo' },
].map((p) => ({
  description: '',
  followersCount: 3,
  followsCount: 2,
  postsCount: 1,
  firstSeenAt: '2026-12-01T00:00:00.000Z',
  lastUpdatedAt: '2026-12-01T00:00:00.000Z',
  ...p,
}));

const ARTICLE = 'https://example.com/home-batteries';
const ARTICLE_BODY = [
  '<h1>Home batteries</h1>',
  '<p>Storing   power\n at <b>home</b> pays.</p>',
  '<ul><li>solar</li><li>wind</li></ul>',
  '<table><tr><th>kind</th><th>cost</th></tr><tr><td>lithium</td><td>high</td></tr></table>',
  '<div>first line<br>second line</div>',
  '<section><h2>Grid</h2>Peak shaving</section>',
  // What a reader never sees: nothing of it may reach the topic.
  '<script>var analytics = 1;</script><style>h1 { color: teal }</style>',
  '<noscript><p>Turn on JavaScript</p></noscript><template><p>card</p></template>',
  '<div hidden>Cookie settings</div><p>Video<iframe>raw <b>fallback</b></iframe></p>',
  '<p><label>Name</label><input><button>Send</button> <select><option>AC</option><option selected>DC</option></select> <textarea>short note</textarea> for   the\n  grid</p>',
  '<pre><code>def f():\n    <b>return</b> 1</code></pre>',
  // After preformatted text white space shrinks again; a heading stands on its own line.
  '<h2>Outlook</h2>Prices   fall\n  every <i>year</i>.',
].join('\n');

describe('the screens in the real engine', () => {
  let app;
  let browser;
  before(async () => {
    const root = mkdtempSync(join(tmpdir(), 'lumeno-screens-'));
    browser = fakeBrowser(root);
    app = await launchApp({
      dataHome: browser.dataHome,
      env: { XDG_CONFIG_HOME: browser.configHome },
      fakes: {
        account: { posts: makePosts(2, 2, { text: (i) => `solar post ${i}` }) },
        model: true,
        proxy: { pages: { [ARTICLE]: `<html><head><title>No</title></head><body>${ARTICLE_BODY}</body></html>` } },
      },
    });
    // Past the terms, with the model server's address, and two people stored, as a restart reads them.
    await app.runAsync(
      (eula, dbName, people) =>
        new Promise((resolve, reject) => {
          localStorage.setItem(eula, 'true');
          localStorage.setItem(
            'CapacitorStorage.user_settings',
            JSON.stringify({
              theme: 'light',
              ollamaHost: '127.0.0.1',
              ollamaPort: 28104,
              selectedModel: '',
              scoringModel: '',
              brandVoice: '',
              authorBio: '',
            }),
          );
          const open = indexedDB.open(dbName);
          open.onerror = () => reject(open.error);
          open.onsuccess = () => {
            const db = open.result;
            const tx = db.transaction('people', 'readwrite');
            for (const p of people) tx.objectStore('people').put(p);
            tx.oncomplete = () => (db.close(), resolve());
            tx.onerror = () => reject(tx.error);
          };
        }),
      EULA_KEY,
      DB_NAME,
      PEOPLE,
    );
    await app.restart();
  });
  after(async () => {
    await app?.quit();
  });

  test('the model lists are drawn as the fields beside them, in the light and the dark theme', async () => {
    await openTab(app, 'Settings');
    await app.waitFor('[data-testid="ollama-status"][data-connected="true"]');
    await app.waitFor('#settings-model option[value="llama3.2:latest"]', { visible: false });
    // [theme button, the fields' fill, their border, the arrow's ink, the text's ink]
    const themes = [
      ['Dark', '#334155', '#475569', '#94a3b8', '#f8fafc'],
      ['Light', '#ffffff', '#cbd5e1', '#64748b', '#0f172a'],
    ];
    for (const [label, fill, border, arrow, ink] of themes) {
      await app.click(`[data-testid="appearance-section"] button[aria-label="Switch to ${label.toLowerCase()} theme"]`);
      await app.waitFor(`[data-testid="appearance-section"] button[aria-label="${label} theme selected"]`);
      await idle(app);
      const [model, scoring, host] = await boxesOf(app, ['#settings-model', '#settings-scoring-model', '#settings-host']);
      const image = await readPixels(await app.screenshot(`settings-models-${label.toLowerCase()}`));
      for (const [what, box] of [
        ['the default model list', model],
        ['the speed model list', scoring],
        ['the server address field', host],
      ]) {
        const where = `${label}: ${what}`;
        const drawn = commonest(pixelsIn(image, box, 4));
        assert.ok(distance(drawn, rgbOf(fill)) <= TOLERANCE, `${where} is filled rgb(${drawn}), not ${fill}`);
        // The 1 px border halfway down each side, and along the top away from the corners.
        const mid = Math.floor(box.y + box.height / 2);
        for (const [side, px] of [
          ['left', image.at(Math.ceil(box.x), mid)],
          ['right', image.at(Math.floor(box.x + box.width) - 1, mid)],
          ['top', image.at(Math.floor(box.x + box.width / 2), Math.ceil(box.y))],
        ]) {
          assert.ok(distance(px, rgbOf(border)) <= TOLERANCE, `${where}: its ${side} border is rgb(${px}), not ${border}`);
        }
        assert.equal(Math.round(box.height), Math.round(host.height), `${where} is not as high as the address field`);
      }
      for (const [what, box] of [
        ['the default model list', model],
        ['the speed model list', scoring],
      ]) {
        const where = `${label}: ${what}`;
        // Its own arrow in the last 40 px, and its first entry's letters before it.
        // Clear of the rounded corners, whose edge pixels blend border and fill.
        const end = pixelsIn(image, { x: box.x + box.width - 40, y: box.y + 8, width: 32, height: box.height - 16 });
        const arrowInk = end.filter((c) => distance(c, rgbOf(arrow)) <= 40).length;
        const strays = end.filter((c) => !isBlend(c, rgbOf(fill), rgbOf(arrow))).length;
        assert.ok(arrowInk >= 6, `${where}: the arrow has ${arrowInk} pixels near ${arrow}`);
        assert.equal(strays, 0, `${where}: ${strays} pixels of its end are neither its fill nor its arrow`);
        const text = pixelsIn(image, { x: box.x, y: box.y, width: box.width - 40, height: box.height }, 2);
        const letters = text.filter((c) => distance(c, rgbOf(ink)) <= 40).length;
        assert.ok(letters >= 20, `${where}: its text has ${letters} pixels near ${ink}`);
      }
    }
  });

  test('a long name and its ellipsis end before the remove button, at every width', async () => {
    await openTab(app, 'People');
    await app.waitFor('[data-did="did:plc:long"] [data-testid="person-name"]');
    try {
      for (const [width, height] of [
        [1400, 900],
        [900, 900],
        [800, 900],
      ]) {
        await app.setWindowSize(width, height);
        const cells = await app.run(() =>
          [...document.querySelectorAll('[data-testid="people-cell"]')].map((cell) => {
            const box = (css) => cell.querySelector(css).getBoundingClientRect();
            const name = cell.querySelector('[data-testid="person-name"]');
            return {
              did: cell.dataset.did,
              name: box('[data-testid="person-name"]').toJSON(),
              handle: box('[data-testid="person-handle"]').toJSON(),
              button: box('[data-testid="person-remove"]').toJSON(),
              cut: name.scrollWidth > name.clientWidth,
              ellipsis: getComputedStyle(name).textOverflow,
            };
          }),
        );
        assert.deepEqual(
          cells.map((c) => c.did),
          ['did:plc:long', 'did:plc:short'],
        );
        for (const cell of cells) {
          const at = `${width} px, ${cell.did}`;
          assert.ok(cell.name.top < cell.button.bottom, `${at}: the name line lies beside the button, so the case means something`);
          for (const line of ['name', 'handle']) {
            const overlapsRows = cell[line].top < cell.button.bottom && cell[line].bottom > cell.button.top;
            if (overlapsRows)
              assert.ok(
                cell[line].right <= cell.button.left,
                `${at}: the ${line} ends at ${cell[line].right}, the button starts at ${cell.button.left}`,
              );
          }
        }
        // A long description stops after two lines.
        const description = await app.run(() => {
          const el = document.querySelector('[data-did="did:plc:long"] [data-testid="person-description"]');
          return {
            height: el.getBoundingClientRect().height,
            line: parseFloat(getComputedStyle(el).lineHeight),
            more: el.scrollHeight > el.clientHeight,
          };
        });
        assert.deepEqual(
          [Math.round(description.height), description.more],
          [Math.round(2 * description.line), true],
          `${width} px: the description`,
        );
        const long = cells[0];
        assert.deepEqual([long.cut, long.ellipsis], [true, 'ellipsis'], `${width} px: the long name is cut with an ellipsis`);
      }
    } finally {
      await app.setWindowSize(1400, 900);
    }
  });

  test("a page loaded by address gives the engine's own lines and words", async () => {
    await openTab(app, 'Search');
    const loaded = app.fakes.proxy.requestsTo('/get').length;
    await app.clickText('Load from URL');
    await typeInto(app, 'input[type="url"]', ARTICLE);
    await app.clickText('Load Content');
    // No default model is chosen: the wizard keeps step 2 with the loaded topic.
    await app.waitForText('Please select an AI model in Settings');
    assert.equal(app.fakes.proxy.requestsTo('/get').length, loaded + 1);
    await app.clickText('Back');
    await app.clickText('Paste Text');
    const topic = await app.run(() => document.querySelector('textarea[aria-label="Context"]').value);
    // The engine's text of the same body as it lays it out with its own default styles.
    const engine = await app.runAsync(
      (html) =>
        new Promise((resolve) => {
          const frame = document.createElement('iframe');
          frame.style.width = '1200px';
          document.body.append(frame);
          const doc = frame.contentDocument;
          doc.open();
          doc.write(`<!doctype html><html><body>${html}</body></html>`);
          doc.close();
          // The engine's text has nothing of a select or textarea and runs a button's words into
          // its neighbours'; a reader sees each control's words as a box of their own.
          for (const control of doc.querySelectorAll('button, select, textarea')) {
            const shown =
              control.localName === 'select'
                ? [...control.selectedOptions].map((option) => option.label).join(' ')
                : control.localName === 'textarea'
                  ? control.value
                  : control.innerText;
            control.replaceWith(` ${shown} `);
          }
          const text = doc.body.innerText;
          frame.remove();
          resolve(text);
        }),
      ARTICLE_BODY,
    );
    // Blank lines between blocks follow the blocks' margins in the engine; the lines and words do not.
    const lines = (text) =>
      text
        .replace(/\u00a0/g, ' ')
        .split(/\n+/)
        .filter(Boolean);
    assert.deepEqual(lines(topic), lines(engine));
    assert.deepEqual(lines(topic), [
      'Home batteries',
      'Storing power at home pays.',
      'solar',
      'wind',
      'kind\tcost',
      'lithium\thigh',
      'first line',
      'second line',
      'Grid',
      'Peak shaving',
      'Video',
      'Name Send DC short note for the grid',
      'def f():',
      '    return 1',
      'Outlook',
      'Prices fall every year.',
    ]);
    await app.run(() => document.querySelector('[data-testid="search-error"] button')?.click());
  });

  test('Enter in the keywords field submits the search and leaves the wizard where it is', async () => {
    await signIn(app);
    await openTab(app, 'Search');
    await app.clickText('Paste Text');
    await app.waitForText('Step 2 of 3');
    const before = app.fakes.account.requestsTo('app.bsky.feed.searchPosts').length;
    const field = await typeInto(app, '#search-query', 'wind');
    await field.sendKeys(Key.ENTER);
    await app.driver.wait(
      async () => app.fakes.account.requestsTo('app.bsky.feed.searchPosts').length > before,
      15000,
      'Enter sent no search',
    );
    await app.waitForNoText('Searching...');
    assert.match(await app.pageText(), /Step 2 of 3/);
    assert.equal(app.fakes.account.requestsTo('app.bsky.feed.searchPosts').length, before + 1);
  });

  test('"View on Bluesky" opens the post in the browser', async () => {
    await submitSearch(app, 'solar');
    const link = await app.waitFor('[data-testid="results"] .post-card a[href*="/post/"]');
    const href = await link.getAttribute('href');
    const before = browser.opened().length;
    await app.driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', link);
    await link.click();
    await app.driver.wait(async () => browser.opened().length > before, 15000, 'the browser was not asked to open the post');
    assert.deepEqual(browser.opened().slice(before), [href]);
    // What the user set reaches the browser as it would without the program.
    const theUsers = SHELL_VARIABLES.filter((name) => name in process.env);
    assert.deepEqual(browser.environment(), theUsers, 'the browser inherited what the program set for the engine');
    // The page itself stays where it was.
    assert.equal(await app.run(() => location.href), 'app://localhost/');
  });
});
