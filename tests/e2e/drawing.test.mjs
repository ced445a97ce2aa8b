// How the window draws: compositing through shared memory with CPU painting,
// each set only where the user has not set WebKit's variable; and the
// harness's screenshots when the engine draws without compositing.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { launchApp } from './harness.mjs';
import { commonest, distance, pixelsIn, readPixels, rgbOf } from '../tools/x11.mjs';

const LEVERS = ['WEBKIT_DMABUF_RENDERER_FORCE_SHM', 'WEBKIT_SKIA_ENABLE_CPU_RENDERING'];

// Only a compositing engine renders 3D transforms, and the media query says which it is.
const composites = (app) => app.run(() => matchMedia('(-webkit-transform-3d)').matches);

/** The app's web process: its pid. */
function webProcess(app) {
  for (const name of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const [state, parent] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(parent) === app.browserPid && state !== 'Z' && stat.includes('(WebKitWebProces')) return Number(name);
    } catch {
      // gone meanwhile
    }
  }
  throw new Error('no web process of the app');
}

/** The drawing variables in the environment of the app's web process. */
function webProcessLevers(app) {
  const env = Object.fromEntries(
    readFileSync(`/proc/${webProcess(app)}/environ`, 'utf8')
      .split('\0')
      .map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]),
  );
  return Object.fromEntries(LEVERS.map((k) => [k, env[k]]));
}

/**
 * Where the web process paints, told by its painting threads: 'GPU' once it has GPU painting
 * workers (the engine may keep a CPU one beside them), 'CPU' with CPU workers alone. Waits for the
 * kind expected to show, so a slow start is not taken for the other kind.
 */
async function painting(app, expected) {
  const workers = () => {
    const pid = webProcess(app);
    const names = readdirSync(`/proc/${pid}/task`).map((t) => {
      try {
        return readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim();
      } catch {
        return '';
      }
    });
    return { gpu: names.filter((n) => n === 'SkiaGPUWorker').length, cpu: names.filter((n) => n === 'SkiaCPUWorker').length };
  };
  const deadline = Date.now() + 15000;
  let seen = workers();
  while (Date.now() < deadline && !(expected === 'GPU' ? seen.gpu > 0 : seen.cpu > 0)) {
    await new Promise((r) => setTimeout(r, 100));
    seen = workers();
  }
  return seen.gpu > 0 ? 'GPU' : seen.cpu > 0 ? 'CPU' : 'none yet';
}

async function limit(promise, ms, what) {
  let timer;
  try {
    return await Promise.race([
      promise,
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what} took more than ${ms} ms`)), ms);
      }),
    ]);
  } finally {
    clearTimeout(timer);
  }
}

// Colours of the palette on the idle Search screen: [what, where, fill].
const FILLS = [
  ['the top bar', 'header', '#ffffff'],
  ['the current tab', 'header a[aria-current="page"]', '#0ea5e9'],
  ['another tab', 'header a[href="/history"]', '#e2e8f0'],
  ['the chosen result count', '[data-testid="result-counts"] button[aria-pressed="true"]', '#0284c7'],
];
// [what, where, its letters' colour, the colour behind them]
const TEXTS = [
  ['the name in the top bar', 'header h1', '#0284c7', '#ffffff'],
  ['the screen title', '[data-testid="search-page"] h1', '#0f172a', '#ffffff'],
];
// How far a drawn colour may stray from the palette's, per channel.
const TOLERANCE = 3;

// [case, the user's environment, what the web process must carry, where it paints]
// "0" is the README's way back to the engine's own painting: WebKit takes any other value as on.
const cases = [
  ['as built', {}, { WEBKIT_DMABUF_RENDERER_FORCE_SHM: '1', WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' }, 'CPU'],
  [
    "the user's own values",
    { WEBKIT_DMABUF_RENDERER_FORCE_SHM: '0', WEBKIT_SKIA_ENABLE_CPU_RENDERING: '0' },
    { WEBKIT_DMABUF_RENDERER_FORCE_SHM: '0', WEBKIT_SKIA_ENABLE_CPU_RENDERING: '0' },
    'GPU',
  ],
];

for (const [name, env, expected, paints] of cases) {
  describe(`drawing, ${name}`, () => {
    let app;
    before(async () => {
      app = await launchApp({ env });
    });
    after(async () => {
      await app?.quit();
    });

    test('the page composites, and the engine gets the drawing variables and paints where they say', async () => {
      assert.equal(await composites(app), true);
      assert.deepEqual(webProcessLevers(app), expected);
      assert.equal(await painting(app, paints), paints);
    });
  });
}

describe("without compositing (the README's way out of a blank window)", () => {
  let app;
  before(async () => {
    app = await launchApp({ env: { WEBKIT_DISABLE_COMPOSITING_MODE: '1' } });
    await app.run(() => localStorage.setItem('lumeno_eula_accepted_v1', 'true'));
    await app.reload();
  });
  after(async () => {
    await app?.quit();
  });

  test('screenshots of an idle page are the drawn window', async () => {
    assert.equal(await composites(app), false);
    // Nothing left to repaint: no transition runs, no field holds a blinking caret.
    await app.driver.wait(async () => (await app.run(() => document.getAnimations().length)) === 0, 10000);
    await app.run(() => document.activeElement?.blur());
    const boxes = await app.run(
      (selectors) =>
        Object.fromEntries(
          selectors.map((css) => {
            const el = document.querySelector(css);
            if (!el) return [css, null];
            const { x, y, width, height } = el.getBoundingClientRect();
            return [css, { x, y, width, height }];
          }),
        ),
      [...FILLS, ...TEXTS].map(([, css]) => css),
    );
    const view = await app.run(() => ({ width: innerWidth, height: innerHeight, ratio: devicePixelRatio }));
    for (const [what, css] of [...FILLS, ...TEXTS]) assert.ok(boxes[css]?.width > 0, `${what} (${css}) is not on the screen`);
    for (let i = 0; i < 3; i++) {
      await new Promise((r) => setTimeout(r, 2000));
      const path = await limit(app.screenshot(`drawing-idle-${i}`), 15000, 'a screenshot');
      const image = await readPixels(path);
      assert.deepEqual([image.width, image.height], [1400, 900]);
      // The page fills the window, one pixel to a CSS pixel: its boxes are where the screenshot has them.
      assert.deepEqual(view, { width: image.width, height: image.height, ratio: 1 });
      for (const [what, css, fill] of FILLS) {
        // In from the rounded corners; the letters on it are too few to be the commonest colour.
        const drawn = commonest(pixelsIn(image, boxes[css], 6));
        assert.ok(distance(drawn, rgbOf(fill)) <= TOLERANCE, `screenshot ${i}: ${what} is rgb(${drawn}), not ${fill}`);
      }
      for (const [what, css, ink, paper] of TEXTS) {
        const box = pixelsIn(image, boxes[css]);
        // Whatever the font's smoothing, some of a letter's pixels carry its colour, and the
        // letters cover part of their box but not all of it.
        const inked = box.filter((c) => distance(c, rgbOf(paper)) > TOLERANCE).length / box.length;
        const solid = box.filter((c) => distance(c, rgbOf(ink)) <= 24).length;
        assert.ok(inked > 0.03 && inked < 0.6, `screenshot ${i}: ${what} covers ${(inked * 100).toFixed(1)} % of its box`);
        assert.ok(solid >= 20, `screenshot ${i}: ${what} has ${solid} pixels of its colour ${ink}`);
      }
    }
  });
});
