// How the window draws: compositing through shared memory with CPU painting,
// each set only where the user has not set WebKit's variable; and the
// harness's screenshots when the engine draws without compositing.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { launchApp } from './harness.mjs';
import { run } from '../tools/x11.mjs';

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
    for (let i = 0; i < 3; i++) {
      await new Promise((r) => setTimeout(r, 2000));
      const path = await limit(app.screenshot(`drawing-idle-${i}`), 15000, 'a screenshot');
      const r = await run('identify', ['-format', '%w %h %k', path]);
      const [width, height, colours] = r.stdout.toString().trim().split(' ').map(Number);
      assert.deepEqual([width, height], [1400, 900]);
      assert.ok(colours > 1, `screenshot ${i} is one colour`);
    }
  });
});
