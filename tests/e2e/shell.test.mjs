// The automation binary serves the page over app://localhost to the real engine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, APP_URL } from './harness.mjs';

let app;
let files; // paths of the built files, read from the entry document

before(async () => {
  app = await launchApp();
  files = await app.run(() => {
    const path = (u) => new URL(u, location.href).pathname;
    return {
      module: path(document.querySelector('script[type="module"][src]').src),
      style: path(document.querySelector('link[rel="stylesheet"][href]').href),
      preload: [...document.querySelectorAll('link[rel="modulepreload"][href]')].map((l) => path(l.href)),
    };
  });
});

after(async () => {
  await app?.quit();
});

// fetch() every path from inside the page; headers and a body digest come back.
function fetchAll(paths) {
  return app.runAsync(async (list) => {
    const digest = async (buf) => {
      const h = new Uint8Array(await crypto.subtle.digest('SHA-256', buf));
      return Array.from(h, (b) => b.toString(16).padStart(2, '0')).join('');
    };
    const out = {};
    for (const p of list) {
      const res = await fetch(p, { cache: 'no-store' });
      const body = await res.arrayBuffer();
      out[p] = {
        status: res.status,
        type: res.headers.get('Content-Type'),
        allowOrigin: res.headers.get('Access-Control-Allow-Origin'),
        csp: res.headers.get('Content-Security-Policy'),
        size: body.byteLength,
        digest: await digest(body),
        head: new TextDecoder().decode(body.slice(0, 32)),
      };
    }
    return out;
  }, paths);
}

test('the page opens from app://localhost in a secure context with its title', async () => {
  assert.equal(await app.driver.getTitle(), 'Lumeno');
  const where = await app.run(() => ({
    href: location.href,
    secure: window.isSecureContext,
    subtle: typeof crypto.subtle?.deriveKey === 'function',
  }));
  assert.equal(where.href, APP_URL);
  // The vault's key derivation needs Web Crypto, which only a secure context gets.
  assert.equal(where.secure, true);
  assert.equal(where.subtle, true);
});

test('served files carry their content type, the page origin and no content policy', async () => {
  const mod = files.module; // e.g. /index.<hash>.js
  const framework = files.preload.find((p) => p.startsWith('/vue.')) ?? files.preload[0];
  assert.ok(mod && files.style, 'entry document names its module and stylesheet');
  assert.ok(framework, 'entry document preloads the framework');
  const escapedDot = mod.replace(/\.js$/, '%2Ejs');

  // [request path, expected Content-Type, file whose bytes it must serve]
  const cases = [
    ['/', 'text/html', '/index.html'],
    ['/index.html', 'text/html', '/index.html'],
    [mod, 'text/javascript', mod],
    [`${mod}?v=1#top`, 'text/javascript', mod],
    [escapedDot, 'text/javascript', mod],
    [files.style, 'text/css', files.style],
    [`${framework}/`, 'text/javascript', framework],
    [`${framework}//`, 'text/html', '/index.html'],
    ['/search', 'text/html', '/index.html'],
    ['/missing.js', 'text/html', '/index.html'],
    ['/missing.svg', 'image/svg+xml', '/index.html'],
  ];
  const got = await fetchAll([...new Set(cases.flatMap(([p, , f]) => [p, f]))]);

  for (const [path, type, file] of cases) {
    const r = got[path];
    assert.equal(r.status, 200, `${path} status`);
    assert.equal(r.type, type, `${path} Content-Type`);
    assert.equal(r.allowOrigin, 'app://localhost', `${path} Access-Control-Allow-Origin`);
    assert.equal(r.csp, null, `${path} carries no content policy`);
    assert.ok(r.size > 0, `${path} has a body`);
    assert.equal(r.digest, got[file].digest, `${path} serves the bytes of ${file}`);
  }
  assert.match(got['/'].head, /^<!doctype html>/i);
  assert.notEqual(got[mod].digest, got['/index.html'].digest, 'the module is not the entry document');
});

test('a reload shows the application again', async () => {
  await app.run(() => {
    window.__beforeReload = true;
  });
  await app.reload();
  assert.equal(await app.run(() => window.__beforeReload === undefined), true);
  assert.equal(await app.driver.getTitle(), 'Lumeno');
  assert.equal(await app.run(() => document.querySelector('#app')?.children.length > 0), true);
});
