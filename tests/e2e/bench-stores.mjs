// Store figures in the real engine (not a test): run under Xvfb, e.g.
//   xvfb-run -a -s "-screen 0 1920x1080x24" node tests/e2e/bench-stores.mjs
// The people and search stores, with the real local store and model client,
// are bundled into one script, served from loopback and run inside the
// automation binary's own page (its origin and database):
//   - harvest: 100 profiles merged with upsertPeople, each person stored
//   - loadPeople with 10,000 stored persons
//   - the post scoring loop against an instant fake model server: time per post
//     with the prescribed pauses taken out, and the loop's own share beside a
//     bare scoreRelevance call
// Each figure is the median of BENCH_RUNS runs (default 5).
import http from 'node:http';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { extname, join } from 'node:path';
import { build } from 'vite';
import { launchApp, ROOT, BUILD_DIR, freePort } from './harness.mjs';
import { start as startModelServer } from '../fakes/modelServer.mjs';

const RUNS = Number(process.env.BENCH_RUNS || 5);
const SCORED_POSTS = 50;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function bundle() {
  const src = join(BUILD_DIR, 'bench-stores', 'src');
  const out = join(BUILD_DIR, 'bench-stores', 'out');
  rmSync(join(BUILD_DIR, 'bench-stores'), { recursive: true, force: true });
  mkdirSync(src, { recursive: true });
  writeFileSync(
    join(src, 'entry.ts'),
    [
      `import * as people from '${ROOT}/page/stores/usePeople.ts';`,
      `import * as search from '${ROOT}/page/stores/useSearch.ts';`,
      `import { storageService } from '${ROOT}/page/services/StorageService.ts';`,
      `import { ollamaService } from '${ROOT}/page/services/OllamaService.ts';`,
      `(window as any).bench = { people, search, storageService, ollamaService };`,
    ].join('\n'),
  );
  await build({
    root: src,
    configFile: false,
    logLevel: 'warn',
    define: {
      __ACCOUNT_SERVER_URL__: JSON.stringify('http://127.0.0.1:9'),
      __WEB_CLIENT_URL__: JSON.stringify('http://127.0.0.1:9'),
      __FETCH_PROXY_URL__: JSON.stringify('http://127.0.0.1:9'),
      'process.env.NODE_ENV': JSON.stringify('production'),
    },
    build: {
      outDir: out,
      emptyOutDir: true,
      minify: true,
      lib: { entry: join(src, 'entry.ts'), formats: ['es'], fileName: () => 'bench.js' },
      rollupOptions: { output: { codeSplitting: false } },
    },
  });
  return out;
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
function serve(dir, port) {
  const server = http.createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    try {
      const body = readFileSync(join(dir, path === '/' ? 'index.html' : path));
      res.writeHead(200, { 'Content-Type': TYPES[extname(path) || '.html'] ?? 'application/octet-stream', 'Access-Control-Allow-Origin': '*' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}

const out = await bundle();
const page = await serve(out, await freePort());
const scriptUrl = `http://127.0.0.1:${page.address().port}/bench.js`;
const model = await startModelServer({ port: 0, answer: () => '72' });
const app = await launchApp();

try {
  await app.runAsync(async (url) => {
    const code = await (await fetch(url)).text();
    await import(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
  }, scriptUrl);
  await app.runAsync(async (modelPort) => {
    localStorage.setItem('CapacitorStorage.user_settings', JSON.stringify({ ollamaHost: '127.0.0.1', ollamaPort: modelPort }));
    await window.bench.storageService.initialize();
    if (!(await window.bench.ollamaService.testConnection())) throw new Error('model server not reachable');
  }, model.port);

  const harvest = [];
  const merge = [];
  for (let r = 0; r < RUNS; r++) {
    const [fresh, again] = await app.runAsync(async (round) => {
      const profiles = Array.from({ length: 100 }, (_, i) => ({
        did: `did:plc:bench${round}x${i}`,
        handle: `author${i}.r${round}.test`,
        displayName: `Author ${i}`,
        avatar: `https://cdn.example/${i}.jpg`,
        description: `Writes about topic ${i % 7} and a little more text for the record.`,
        followersCount: i * 10,
        followsCount: i,
        postsCount: 1000 + i,
      }));
      const t0 = performance.now();
      await window.bench.people.upsertPeople(profiles);
      const t1 = performance.now();
      await window.bench.people.upsertPeople(profiles);
      const t2 = performance.now();
      return [t1 - t0, t2 - t1];
    }, r);
    harvest.push(fresh);
    merge.push(again);
  }

  await app.runAsync(async () => {
    // Seed 10,000 persons straight into the store's object store in one transaction.
    const db = await new Promise((resolve, reject) => {
      const req = indexedDB.open('kestrova-lumeno');
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
    await new Promise((resolve, reject) => {
      const tx = db.transaction('people', 'readwrite');
      const store = tx.objectStore('people');
      store.clear();
      const now = new Date().toISOString();
      for (let i = 0; i < 10000; i++) {
        store.put({
          did: `did:plc:seed${String(i).padStart(5, '0')}`,
          handle: `seed${i}.test`,
          displayName: `Seed ${i}`,
          description: `Bio number ${i}, a sentence of ordinary length about interests.`,
          followersCount: i,
          followsCount: i % 100,
          postsCount: i * 3,
          firstSeenAt: now,
          lastUpdatedAt: now,
          ...(i % 3 ? { compatibilityScore: i % 101 } : {}),
        });
      }
      tx.oncomplete = resolve;
      tx.onerror = () => reject(tx.error);
    });
    db.close();
  });
  const load = [];
  for (let r = 0; r < RUNS; r++) {
    load.push(
      await app.runAsync(async () => {
        const t0 = performance.now();
        await window.bench.people.loadPeople();
        const ms = performance.now() - t0;
        if (window.bench.people.usePeople().people.value.length !== 10000) throw new Error('load gave the wrong count');
        return ms;
      }),
    );
  }

  const loop = [];
  const bare = [];
  for (let r = 0; r < RUNS; r++) {
    const [loopMs, bareMs] = await app.runAsync(async (n) => {
      const { search, ollamaService } = window.bench;
      const store = search.useSearch();
      store.posts.value = Array.from({ length: n }, (_, i) => ({
        uri: `at://did:plc:b/app.bsky.feed.post/${i}`,
        author: { did: 'did:plc:b', handle: 'b.test' },
        record: { text: `Post ${i} about compilers` },
        indexedAt: new Date().toISOString(),
      }));
      store.postScores.value.clear();
      const slices = Math.ceil(n / 5);
      const t0 = performance.now();
      await search.scoreAllPosts('compilers', 'm');
      const loopTotal = performance.now() - t0 - (slices - 1) * 500;
      if (store.postScores.value.size !== n) throw new Error('not every post was scored');
      const t1 = performance.now();
      for (let i = 0; i < n; i++) await ollamaService.scoreRelevance(`Post ${i} about compilers`, 'compilers', 'm', 60000, 2048);
      const bareTotal = performance.now() - t1;
      return [loopTotal / n, bareTotal / n];
    }, SCORED_POSTS);
    loop.push(loopMs);
    bare.push(bareMs);
  }

  // How late the engine's 500 ms timers fire here, part of what the loop's share holds.
  const late = await app.runAsync(async () => {
    const xs = [];
    for (let i = 0; i < 5; i++) {
      const t0 = performance.now();
      await new Promise((r) => setTimeout(r, 500));
      xs.push(performance.now() - t0 - 500);
    }
    return xs.reduce((a, b) => a + b, 0) / xs.length;
  });

  const f = (x) => x.toFixed(2);
  console.log(`harvest, 100 new persons merged and stored (upsertPeople): ${f(median(harvest))} ms (${f(median(harvest) / 100)} ms per person)`);
  console.log(`harvest, the same 100 merged again:                       ${f(median(merge))} ms`);
  console.log(`loadPeople with 10,000 stored persons:                     ${f(median(load))} ms`);
  console.log(`scoring loop per post, pauses taken out (${SCORED_POSTS} posts):     ${f(median(loop))} ms`);
  console.log(`bare scoreRelevance request per post:                      ${f(median(bare))} ms`);
  console.log(`the loop's own share per post:                             ${f(median(loop) - median(bare))} ms`);
  console.log(`lateness of one 500 ms timer in the engine:                ${f(late)} ms (${Math.ceil(SCORED_POSTS / 5) - 1} pauses per run)`);
  console.log(`(median of ${RUNS} runs; instant fake model server on loopback)`);
} finally {
  await app.quit();
  await model.close();
  await new Promise((resolve) => page.close(resolve));
}
