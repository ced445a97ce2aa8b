// How the window draws: without the engine's compositing unless the user's own
// WebKit variable asks for it, and the harness's screenshots of an idle page.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp } from './harness.mjs';
import { run } from '../tools/x11.mjs';

// Only a compositing engine renders 3D transforms, and the media query says which it is.
const composites = (app) => app.run(() => matchMedia('(-webkit-transform-3d)').matches);

async function acceptTerms(app) {
  await app.run(() => localStorage.setItem('lumeno_eula_accepted_v1', 'true'));
  await app.reload();
}

async function limit(promise, ms, what) {
  let timer;
  try {
    return await Promise.race([promise, new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} took more than ${ms} ms`)), ms); })]);
  } finally {
    clearTimeout(timer);
  }
}

describe('as built', () => {
  let app;
  before(async () => {
    app = await launchApp();
    await acceptTerms(app);
  });
  after(async () => {
    await app?.quit();
  });

  test('the page is drawn without compositing', async () => {
    assert.equal(await composites(app), false);
  });

  test('screenshots of an idle page are the drawn window', async () => {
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

describe("WebKit's own variable, when the user sets it", () => {
  let app;
  before(async () => {
    app = await launchApp({ env: { WEBKIT_DISABLE_COMPOSITING_MODE: '0' } });
  });
  after(async () => {
    await app?.quit();
  });

  test('WEBKIT_DISABLE_COMPOSITING_MODE=0 brings compositing back', async () => {
    assert.equal(await composites(app), true);
  });
});
