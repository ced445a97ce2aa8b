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

/** The drawing variables in the environment of the app's web process. */
function webProcessLevers(app) {
  for (const name of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const [state, parent] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(parent) !== app.browserPid || state === 'Z' || !stat.includes('(WebKitWebProces')) continue;
      const env = Object.fromEntries(
        readFileSync(`/proc/${name}/environ`, 'utf8')
          .split('\0')
          .map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]),
      );
      return Object.fromEntries(LEVERS.map((k) => [k, env[k]]));
    } catch {
      // gone meanwhile
    }
  }
  throw new Error('no web process of the app');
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

// [case, the user's environment, what the web process must carry]
const cases = [
  ['as built', {}, { WEBKIT_DMABUF_RENDERER_FORCE_SHM: '1', WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' }],
  [
    "the user's own values",
    { WEBKIT_DMABUF_RENDERER_FORCE_SHM: '0', WEBKIT_SKIA_ENABLE_CPU_RENDERING: '0' },
    { WEBKIT_DMABUF_RENDERER_FORCE_SHM: '0', WEBKIT_SKIA_ENABLE_CPU_RENDERING: '0' },
  ],
];

for (const [name, env, expected] of cases) {
  describe(`drawing, ${name}`, () => {
    let app;
    before(async () => {
      app = await launchApp({ env });
    });
    after(async () => {
      await app?.quit();
    });

    test('the page composites, and the engine gets the drawing variables', async () => {
      assert.equal(await composites(app), true);
      assert.deepEqual(webProcessLevers(app), expected);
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
