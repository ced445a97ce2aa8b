// Figures of the shell beside the same built page in Debian's Chromium (not a test).
// Run by `make bench`, under Xvfb inside a private network namespace.
//
//   drawing      every figure below marked * is taken for each way the shell can draw (the
//                columns of VARIANTS, through the levers build), then for Chromium.
//   smoothness*  screen frames (X DAMAGE on the root window, build/tools/frame-times) and the
//                page's animation frames while a script scrolls the 100-card result list, and
//                while the theme is switched back and forth on Settings (the colours' fade):
//                median and 95th percentile of the time between two frames.
//   start-up*    process start -> window mapped, -> the page's first request (its start-up
//                connection test, once it has loaded, mounted and opened its store), -> the
//                window no longer one colour. Release page (dist/), release binary and
//                `chromium --app` on a loopback static server of dist/.
//   memory*      PSS per process kind once up, and after a 100-post search with scoring
//                driven through the screens against the fakes (automation page).
//   in-page*     Navigation Timing load event end and first contentful paint, and the
//                resource timing of the largest page file, in the driven sessions.
//   serving      build/bench-serving (native) for the shell.
//   stores       harvest, loadPeople and the scoring loop's own share per post, the store
//                modules bundled into one script, in each engine's page.
//   sizes        page bundle as built and as embedded; executables.
// Each figure is the median of BENCH_RUNS runs (default 5; the search road BENCH_ROAD_RUNS, 3).
// BENCH_VARIANTS (ids, comma-separated) measures only some columns; BENCH_STORES=0 skips the stores.
import { execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { Builder, By, Key } from 'selenium-webdriver';
import chrome from 'selenium-webdriver/chrome.js';
import {
  BUILD_DIR,
  FAKE_MODEL_SETTINGS,
  RELEASE_BINARY,
  AUTOMATION_BINARY,
  ROOT,
  clickText,
  launchApp,
  startFakes,
  waitFor,
  waitForText,
  runAsyncScript,
} from '../e2e/harness.mjs';
import { DEFAULT_ACCOUNT, makeAuthors, makePosts } from '../fakes/accountServer.mjs';
import { start as startModelServer, DEFAULT_MODELS } from '../fakes/modelServer.mjs';
import { visibleWindows, grabColours, closeWindow } from '../tools/x11.mjs';
import { bundleForBench, bursts, gaps, printTable, pssKiB, withScreenFrames } from './benchKit.mjs';

const RUNS = Number(process.env.BENCH_RUNS || 5);
const LEVERS_RELEASE = join(BUILD_DIR, 'kestrova-lumeno-levers-release');
const LEVERS_AUTOMATION = join(BUILD_DIR, 'kestrova-lumeno-levers-automation');

// The ways the shell can draw. `levers` goes to the levers build (empty: every engine default);
// `env` is what a user could set; `built` is the two binaries as built, with their own choice.
const VARIANTS = [
  { id: 'defaults', label: 'WebKit defaults', levers: '' },
  { id: 'dmabuf-off', label: 'DMA-BUF off', levers: '', env: { WEBKIT_DISABLE_DMABUF_RENDERER: '1' } },
  { id: 'never', label: 'accel. never', levers: 'compositing-off' },
  { id: 'skia-cpu', label: 'Skia CPU paint', levers: '', env: { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' } },
  { id: 'shm', label: 'SHM buffers', levers: '', env: { WEBKIT_DMABUF_RENDERER_FORCE_SHM: '1' } },
  {
    id: 'shm-cpu',
    label: 'SHM+CPU paint',
    levers: '',
    env: { WEBKIT_DMABUF_RENDERER_FORCE_SHM: '1', WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' },
  },
  { id: 'never-cache', label: 'never+doc cache', levers: 'compositing-off,document-cache' },
  { id: 'never-early', label: 'never+early load', levers: 'compositing-off,load-before-show' },
  // The built drawing with the page load started before the window shows, which the shell gave up.
  { id: 'shm-cpu-early', label: 'SHM+CPU+early load', levers: 'shm,cpu-paint,load-before-show' },
  { id: 'built', label: 'as built', built: true },
];
const wanted = process.env.BENCH_VARIANTS ? process.env.BENCH_VARIANTS.split(',') : null;
const COLUMNS = [
  ...VARIANTS.filter((v) => !wanted || wanted.includes(v.id)).map((v) => ({ ...v, engine: 'shell' })),
  { id: 'chromium', label: 'Chromium', engine: 'chromium' },
];
const shellEnv = (v) => (v.built ? {} : { LUMENO_BENCH_LEVERS: v.levers, ...v.env });
const shellBinary = (v, automation) =>
  v.built ? (automation ? AUTOMATION_BINARY : RELEASE_BINARY) : automation ? LEVERS_AUTOMATION : LEVERS_RELEASE;
const ROAD_RUNS = Number(process.env.BENCH_ROAD_RUNS || 3);
const SETTLE_MS = 2000;
const CHROMIUM = process.env.LUMENO_CHROMIUM || '/usr/lib/chromium/chromium';
const CHROMEDRIVER = process.env.LUMENO_CHROMEDRIVER || '/usr/bin/chromedriver';
const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-default-browser-check',
  '--password-store=basic',
  '--window-size=1400,900',
];
const DIST = join(ROOT, 'dist');
const AUTOMATION_PAGE = join(BUILD_DIR, 'page-automation');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = xs.filter((x) => x !== null && x !== undefined && !Number.isNaN(x)).sort((a, b) => a - b);
  if (!s.length) return null;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const percentile = (xs, p) => {
  const s = xs.filter((x) => x !== null && x !== undefined && !Number.isNaN(x)).sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)] : null;
};

// ---------------------------------------------------------------- processes

const TICKS = 100; // USER_HZ
function processStartEpoch(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return Date.now() - uptime * 1000 + (Number(fields[19]) / TICKS) * 1000;
}

function allPids() {
  return readdirSync('/proc')
    .filter((n) => /^\d+$/.test(n))
    .map(Number);
}
function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return -1;
  }
}
function descendants(pid) {
  const pids = allPids();
  const out = [];
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    for (const c of pids)
      if (parentOf(c) === p) {
        out.push(c);
        queue.push(c);
      }
  }
  return out;
}
function argv(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  } catch {
    return [];
  }
}
/** CPU time (user and system) of the process and its descendants so far; less at the mercy of a busy machine than the wall clock. */
function cpuMs(rootPid) {
  let ticks = 0;
  for (const p of [rootPid, ...descendants(rootPid)]) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]);
    } catch {
      // gone
    }
  }
  return (ticks / TICKS) * 1000;
}

/** PSS in KiB of the root (shell or browser) and its descendants by kind. */
function memoryOf(rootPid, engine) {
  const figures = { shell: pssKiB(rootPid), web: 0, network: 0, other: 0 };
  for (const p of descendants(rootPid)) {
    // Chromium rewrites its helpers' command lines into one text.
    const line = argv(p).join(' ');
    let kind = 'other';
    if (engine === 'shell') {
      const name = line.split(' ')[0].split('/').pop();
      if (/WebProcess/i.test(name)) kind = 'web';
      else if (/NetworkProcess/i.test(name)) kind = 'network';
    } else if (/(^| )--type=renderer( |$)/.test(line)) kind = 'web';
    else if (/(^| )--utility-sub-type=network\.mojom\.NetworkService( |$)/.test(line)) kind = 'network';
    figures[kind] += pssKiB(p);
  }
  figures.total = figures.shell + figures.web + figures.network + figures.other;
  return figures;
}

/** The Chromium browser process using this profile folder. */
function chromiumBrowserPid(profile) {
  for (const p of allPids()) {
    const line = argv(p).join(' ');
    if (line.includes(`--user-data-dir=${profile}`) && !line.includes('--type=')) return p;
  }
  return null;
}

async function endTree(pid) {
  const tree = [pid, ...descendants(pid)];
  for (const p of tree) {
    try {
      process.kill(p, 'SIGTERM');
    } catch {
      /* gone */
    }
  }
  await sleep(300);
  for (const p of tree) {
    try {
      process.kill(p, 'SIGKILL');
    } catch {
      /* gone */
    }
  }
}

// ---------------------------------------------------------------- static server

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };
function serveFolder(dir) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = join(dir, path);
    if (!file.startsWith(dir) || !existsSync(file) || statSync(file).isDirectory()) file = join(dir, 'index.html');
    const body = readFileSync(file);
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Access-Control-Allow-Origin': '*' });
    res.end(body);
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({
        url: `http://127.0.0.1:${server.address().port}/`,
        close: () =>
          new Promise((r) => {
            server.closeAllConnections();
            server.close(r);
          }),
      }),
    ),
  );
}

// The page's default model address is localhost:11434: the first request there marks the page up.
async function listenModelPort() {
  const hits = [];
  const servers = [];
  for (const host of ['127.0.0.1', '::1']) {
    const srv = createServer((req, res) => {
      hits.push(Date.now());
      res.writeHead(503, { 'Access-Control-Allow-Origin': '*' });
      res.end();
    });
    const ok = await new Promise((r) => {
      srv.once('error', () => r(false));
      srv.listen(11434, host, () => r(true));
    });
    if (ok) servers.push(srv);
  }
  return {
    hits,
    close: () =>
      Promise.all(
        servers.map(
          (s) =>
            new Promise((r) => {
              s.closeAllConnections();
              s.close(r);
            }),
        ),
      ),
  };
}

// ---------------------------------------------------------------- start-up

async function startupRun(column, modelPort, distUrl) {
  const { engine } = column;
  const dir = mkdtempSync(join(tmpdir(), 'lumeno-bench-'));
  modelPort.hits.length = 0;
  const child =
    engine === 'shell'
      ? spawn(shellBinary(column, false), [], { env: { ...process.env, ...shellEnv(column), XDG_DATA_HOME: dir }, stdio: 'ignore' })
      : spawn(CHROMIUM, [...CHROMIUM_FLAGS, `--user-data-dir=${join(dir, 'profile')}`, `--app=${distUrl}`], { stdio: 'ignore' });
  const exited = new Promise((r) => child.once('exit', r));
  try {
    const start = processStartEpoch(child.pid);
    let id = null;
    const deadline = Date.now() + 30000;
    while (id === null && Date.now() < deadline) {
      const ids = await visibleWindows(child.pid);
      if (ids.length) id = ids[ids.length - 1];
      else await sleep(10);
    }
    if (id === null) throw new Error(`${engine}: no window within 30 s`);
    const mapped = Date.now() - start;
    const shot = join(dir, 'shot.png');
    while ((await grabColours(id, shot)) <= 1 && Date.now() < deadline) await sleep(20);
    const drawn = Date.now() - start;
    const drawnCpu = cpuMs(child.pid);
    while (modelPort.hits.length === 0 && Date.now() < deadline) await sleep(10);
    const firstRequest = modelPort.hits.length ? modelPort.hits[0] - start : null;
    await sleep(SETTLE_MS);
    const mem = memoryOf(child.pid, engine);
    await closeWindow(id).catch(() => {});
    await Promise.race([exited, sleep(5000)]);
    return { mapped, drawn, drawnCpu, firstRequest, mem };
  } finally {
    await endTree(child.pid);
    rmSync(dir, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------- driven sessions

async function chromiumSession(url) {
  const profile = mkdtempSync(join(tmpdir(), 'lumeno-bench-chromium-'));
  const options = new chrome.Options().setChromeBinaryPath(CHROMIUM).addArguments(...CHROMIUM_FLAGS, `--user-data-dir=${profile}`);
  const driver = await new Builder()
    .forBrowser('chrome')
    .setChromeOptions(options)
    .setChromeService(new chrome.ServiceBuilder(CHROMEDRIVER))
    .build();
  await driver.manage().setTimeouts({ script: 120000, pageLoad: 30000 });
  if (url) await driver.get(url);
  return {
    driver,
    rootPid: () => chromiumBrowserPid(profile),
    quit: async () => {
      await driver.quit().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

async function shellSession(options = {}) {
  const app = await launchApp({ timeouts: { script: 120000, pageLoad: 30000 }, ...options });
  return { driver: app.driver, rootPid: () => app.browserPid, quit: () => app.quit() };
}

async function typeInto(driver, css, text) {
  const el = await waitFor(driver, css);
  await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', el);
  await el.click();
  await el.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  if (text) await el.sendKeys(text);
}

// Load and paint of the start, then the largest page file fetched again from the page
// (request to body read, median of 20): the engine's whole way to the file server and back.
function pageTimings(driver, largestKey) {
  return runAsyncScript(
    driver,
    async (key) => {
      const nav = performance.getEntriesByType('navigation')[0];
      const paint = performance.getEntriesByName('first-contentful-paint')[0];
      const times = [];
      for (let i = 0; i < 20; i++) {
        const t0 = performance.now();
        const body = await (await fetch(key, { cache: 'no-store' })).arrayBuffer();
        times.push(performance.now() - t0);
        if (body.byteLength === 0) throw new Error('empty page file');
      }
      times.sort((a, b) => a - b);
      return {
        load: nav ? nav.loadEventEnd - nav.startTime : null,
        paint: paint ? paint.startTime : null,
        largest: (times[9] + times[10]) / 2,
      };
    },
    largestKey,
  );
}

const POSTS = 100;
const AUTHORS = makeAuthors(40).map(({ avatar: _avatar, ...a }) => a);

/** Sign in, point at the fake model server, search 100 posts with a topic and wait for every score. */
async function searchRoad(driver) {
  await driver
    .manage()
    .window()
    .setRect({ width: 1400, height: 900 })
    .catch(() => {});
  await clickText(driver, 'ACCEPT & CONTINUE');
  await clickText(driver, 'Settings');
  await waitFor(driver, '[data-testid="settings-page"]');
  await typeInto(driver, '#settings-handle', DEFAULT_ACCOUNT.handle);
  await typeInto(driver, '#settings-app-password', DEFAULT_ACCOUNT.password);
  await driver.findElement(By.css('[data-testid="sign-in"] button[type="submit"]')).click();
  await waitForText(driver, `Logged in as @${DEFAULT_ACCOUNT.handle}`);
  await typeInto(driver, '#settings-host', FAKE_MODEL_SETTINGS.ollamaHost);
  await typeInto(driver, '#settings-port', String(FAKE_MODEL_SETTINGS.ollamaPort));
  await clickText(driver, 'Save Settings');
  await waitForText(driver, 'Ollama Connected');
  const option = await waitFor(driver, `#settings-model option[value="${DEFAULT_MODELS[0].name}"]`, { visible: false });
  await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', await driver.findElement(By.css('#settings-model')));
  await option.click();
  await clickText(driver, 'Save Settings');
  await waitForText(driver, 'Ollama Connected');

  await clickText(driver, 'Search');
  await waitFor(driver, '[data-testid="search-page"]');
  await typeInto(driver, '#search-query', 'solar');
  await clickText(driver, 'Paste Text');
  await typeInto(driver, '[data-testid="context-wizard"] textarea', 'Home solar storage');
  await clickText(driver, String(POSTS));
  const t0 = Date.now();
  await driver.findElement(By.css('[data-testid="search-submit"]')).click();
  await driver.wait(
    async () => (await driver.findElements(By.css('.post-card .badge'))).length === POSTS,
    180000,
    'not every post was scored',
  );
  await driver.wait(async () => (await driver.findElements(By.css('[data-testid="scoring-panel"]'))).length === 0, 30000);
  return Date.now() - t0;
}

// ---------------------------------------------------------------- smoothness

const SCROLL_MS = 3000;

/** A script scrolls the result list down for SCROLL_MS at a steady speed. */
async function scrollSmoothness(driver) {
  const { result, frames } = await withScreenFrames(() =>
    runAsyncScript(
      driver,
      async (ms) => {
        const el = document.scrollingElement;
        el.scrollTop = 0;
        await new Promise((r) => setTimeout(r, 500));
        const max = el.scrollHeight - innerHeight;
        const speed = Math.min(3000, (max * 1000) / ms);
        const times = [];
        await new Promise((resolve) => {
          const step = (t) => {
            times.push(t);
            el.scrollTop = ((t - times[0]) * speed) / 1000;
            if (t - times[0] < ms) requestAnimationFrame(step);
            else resolve();
          };
          requestAnimationFrame(step);
        });
        return { times, distance: el.scrollTop, cards: document.querySelectorAll('.post-card').length };
      },
      SCROLL_MS,
    ),
  );
  if (result.cards < POSTS || result.distance < 1000) throw new Error(`scrolled ${result.distance} px over ${result.cards} cards`);
  // Only the frames of the scroll: the longest burst, broken by no pause of half a second.
  const shown = bursts(frames, 500).reduce((a, b) => (b.length > a.length ? b : a), []);
  return { screen: gaps(shown), page: gaps(result.times), shownFrames: shown.length };
}

const FADES = 6;

/** The theme switched back and forth on Settings; each switch fades the colours. */
async function fadeSmoothness(driver) {
  await clickText(driver, 'Settings');
  await waitFor(driver, '[data-testid="settings-page"]');
  await sleep(1000);
  const { result, frames } = await withScreenFrames(() =>
    runAsyncScript(
      driver,
      async (n) => {
        const pageGaps = [];
        for (let i = 0; i < n; i++) {
          const to = document.documentElement.classList.contains('dark') ? 'light' : 'dark';
          document.querySelector(`[aria-label="Switch to ${to} theme"]`).click();
          const times = [];
          const t0 = performance.now();
          await new Promise((resolve) => {
            const step = (t) => {
              times.push(t);
              if (t - t0 < 300) requestAnimationFrame(step);
              else resolve();
            };
            requestAnimationFrame(step);
          });
          for (let k = 1; k < times.length; k++) pageGaps.push(times[k] - times[k - 1]);
          await new Promise((r) => setTimeout(r, 700));
        }
        return { pageGaps, dark: document.documentElement.classList.contains('dark') };
      },
      FADES,
    ),
  );
  const fades = bursts(frames, 300).filter((b) => b.length > 1);
  return { screen: fades.flatMap(gaps), page: result.pageGaps, framesPerFade: median(fades.map((b) => b.length)), fades: fades.length };
}

async function roadRun(column, fakes, automationUrl, largestKey) {
  const { engine } = column;
  fakes.account.clearRequests();
  const session =
    engine === 'shell'
      ? await shellSession({ binary: shellBinary(column, true), env: shellEnv(column) })
      : await chromiumSession(automationUrl);
  try {
    await waitFor(session.driver, 'body');
    await sleep(SETTLE_MS);
    const timings = await pageTimings(session.driver, largestKey);
    const up = memoryOf(session.rootPid(), engine);
    const roadMs = await searchRoad(session.driver);
    await sleep(SETTLE_MS);
    const after = memoryOf(session.rootPid(), engine);
    const scroll = await scrollSmoothness(session.driver);
    const fade = await fadeSmoothness(session.driver);
    return { timings, up, after, roadMs, scroll, fade };
  } finally {
    await session.quit();
  }
}

// ---------------------------------------------------------------- stores in the page

async function bundleStores() {
  const out = await bundleForBench('bench-compare', [
    `import * as people from '${ROOT}/page/stores/usePeople.ts';`,
    `import * as search from '${ROOT}/page/stores/useSearch.ts';`,
    `import { storageService } from '${ROOT}/page/services/StorageService.ts';`,
    `import { ollamaService } from '${ROOT}/page/services/OllamaService.ts';`,
    `(window as any).bench = { people, search, storageService, ollamaService };`,
  ]);
  writeFileSync(join(out, 'index.html'), '<!doctype html><html><head><title>bench</title></head><body></body></html>');
  return out;
}

const SCORED_POSTS = 50;

async function storesRun(driver, scriptUrl, modelPort) {
  const run = (fn, ...args) => runAsyncScript(driver, fn, ...args);
  await run(async (url) => {
    const code = await (await fetch(url)).text();
    await import(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
  }, scriptUrl);
  await run(async (port) => {
    localStorage.setItem('CapacitorStorage.user_settings', JSON.stringify({ ollamaHost: '127.0.0.1', ollamaPort: port }));
    await window.bench.storageService.initialize();
    if (!(await window.bench.ollamaService.testConnection())) throw new Error('model server not reachable');
  }, modelPort);

  const harvest = [];
  for (let r = 0; r < RUNS; r++) {
    harvest.push(
      await run(async (round) => {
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
        return performance.now() - t0;
      }, `${Date.now()}r${r}`),
    );
  }

  await run(async () => {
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
      await run(async () => {
        const t0 = performance.now();
        await window.bench.people.loadPeople();
        const ms = performance.now() - t0;
        if (window.bench.people.usePeople().people.value.length !== 10000) throw new Error('load gave the wrong count');
        return ms;
      }),
    );
  }

  const share = [];
  for (let r = 0; r < RUNS; r++) {
    share.push(
      await run(async (n) => {
        const { search, ollamaService } = window.bench;
        const store = search.useSearch();
        store.posts.value = Array.from({ length: n }, (_, i) => ({
          uri: `at://did:plc:b/app.bsky.feed.post/${i}`,
          author: { did: 'did:plc:b', handle: 'b.test' },
          record: { text: `Post ${i} about compilers` },
          indexedAt: new Date().toISOString(),
        }));
        store.postScores.value.clear();
        const t0 = performance.now();
        await search.scoreAllPosts('compilers', 'm');
        const loop = (performance.now() - t0 - (Math.ceil(n / 5) - 1) * 500) / n;
        if (store.postScores.value.size !== n) throw new Error('not every post was scored');
        const t1 = performance.now();
        for (let i = 0; i < n; i++) await ollamaService.scoreRelevance(`Post ${i} about compilers`, 'compilers', 'm', 60000, 2048);
        return loop - (performance.now() - t1) / n;
      }, SCORED_POSTS),
    );
  }
  return { harvest: median(harvest), load: median(load), share: median(share) };
}

async function storesBench(engine, storesDir) {
  const server = await serveFolder(storesDir);
  const model = await startModelServer({ port: 0, answer: () => '72', models: [{ name: 'm' }] });
  const session = engine === 'shell' ? await shellSession() : await chromiumSession(server.url);
  try {
    return await storesRun(session.driver, `${server.url}bench.js`, model.port);
  } finally {
    await session.quit();
    await model.close();
    await server.close();
  }
}

// ---------------------------------------------------------------- serving and sizes

function nativeServing() {
  const out = execFileSync(
    join(BUILD_DIR, 'bench-serving'),
    ['--benchmark_repetitions=5', '--benchmark_report_aggregates_only=true', '--benchmark_format=json'],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] },
  );
  const rows = JSON.parse(out).benchmarks;
  const med = rows.find((b) => b.aggregate_name === 'median');
  return { wall: med.real_time, cpu: med.cpu_time, label: med.label };
}

function folderFiles(dir) {
  const files = [];
  for (const name of readdirSync(dir, { recursive: true })) {
    const p = join(dir, String(name));
    if (statSync(p).isFile()) files.push({ key: `/${name}`, size: statSync(p).size });
  }
  return files;
}

function embeddedSize() {
  const text = readFileSync(join(BUILD_DIR, 'lumeno-assets-release-sizes.txt'), 'utf8');
  const m = /page files: (\d+), (\d+) bytes compressed, (\d+) bytes decoded/.exec(text);
  return m ? { files: Number(m[1]), compressed: Number(m[2]), decoded: Number(m[3]) } : null;
}

// ---------------------------------------------------------------- main

const ms = (x) => (x === null ? 'n/a' : `${x.toFixed(x < 10 ? 2 : 0)} ms`);
const mib = (k) => (k === null ? 'n/a' : `${(k / 1024).toFixed(1)} MiB`);
const kb = (b) => `${(b / 1024).toFixed(1)} KiB`;
const ratio = (a, b) => (a === null || !b ? 'n/a' : `${(a / b).toFixed(2)}x`);
const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const loadAtStart = loadAverage();

const distFiles = folderFiles(DIST);
const largestAutomation = folderFiles(AUTOMATION_PAGE).reduce((a, b) => (b.size > a.size ? b : a));

// One figure per column, in the order of COLUMNS.
const drawingRows = [];
const drawingRow = (what, f) => drawingRows.push([what, ...COLUMNS.map(f)]);

const dist = await serveFolder(DIST);
const modelPort = await listenModelPort();
const startup = Object.fromEntries(COLUMNS.map((c) => [c.id, []]));
for (let i = 0; i < RUNS; i++) {
  for (const column of COLUMNS) {
    console.error(`start-up ${i + 1}/${RUNS}: ${column.label}`);
    startup[column.id].push(await startupRun(column, modelPort, dist.url));
  }
}
await modelPort.close();
await dist.close();
const sm = (c, f) => median(startup[c.id].map(f));
drawingRow('start-up: process start -> window mapped', (c) => ms(sm(c, (r) => r.mapped)));
drawingRow('start-up: -> page up (its first request)', (c) => ms(sm(c, (r) => r.firstRequest)));
drawingRow('start-up: -> first screen drawn (window grab)', (c) => ms(sm(c, (r) => r.drawn)));
drawingRow('start-up: CPU time of all its processes by then', (c) => ms(sm(c, (r) => r.drawnCpu)));
for (const kind of ['shell', 'web', 'network', 'other', 'total']) {
  drawingRow(`PSS once up: ${kind === 'shell' ? 'shell / browser' : kind}`, (c) => mib(sm(c, (r) => r.mem[kind])));
}
const chromiumColumn = COLUMNS[COLUMNS.length - 1];
drawingRow('PSS once up: total / Chromium', (c) =>
  ratio(
    sm(c, (r) => r.mem.total),
    sm(chromiumColumn, (r) => r.mem.total),
  ),
);

const automationPage = await serveFolder(AUTOMATION_PAGE);
const fakes = await startFakes({
  account: { posts: makePosts(POSTS, AUTHORS.length, { authors: AUTHORS, text: (i) => `Post #${i} on home solar` }) },
  model: { answer: () => '72' },
});
fakes.account.addProfiles(AUTHORS);
const road = Object.fromEntries(COLUMNS.map((c) => [c.id, []]));
try {
  for (let i = 0; i < ROAD_RUNS; i++) {
    for (const column of COLUMNS) {
      console.error(`search road ${i + 1}/${ROAD_RUNS}: ${column.label}`);
      road[column.id].push(await roadRun(column, fakes, automationPage.url, largestAutomation.key));
    }
  }
} finally {
  await fakes.close();
  await automationPage.close();
}
const rm = (c, f) => median(road[c.id].map(f));
// Frame gaps are pooled over the runs.
const pooled = (c, f) => road[c.id].flatMap(f);
const frameFigure = (c, f) => `${ms(median(pooled(c, f)))} / ${ms(percentile(pooled(c, f), 95))}`;
drawingRow('navigation start -> load event end', (c) => ms(rm(c, (r) => r.timings.load)));
drawingRow('navigation start -> first contentful paint', (c) => ms(rm(c, (r) => r.timings.paint)));
drawingRow(`largest page file fetched by the page, ${kb(largestAutomation.size)} (median of 20)`, (c) =>
  ms(rm(c, (r) => r.timings.largest)),
);
drawingRow(`search of ${POSTS} posts with scoring, submit -> last score`, (c) => ms(rm(c, (r) => r.roadMs)));
for (const kind of ['shell', 'web', 'network', 'other', 'total']) {
  drawingRow(`PSS after the search: ${kind === 'shell' ? 'shell / browser' : kind}`, (c) => mib(rm(c, (r) => r.after[kind])));
}
drawingRow('PSS after the search: total / Chromium', (c) =>
  ratio(
    rm(c, (r) => r.after.total),
    rm(chromiumColumn, (r) => r.after.total),
  ),
);
drawingRow(`scroll, screen frame gap median / p95`, (c) => frameFigure(c, (r) => r.scroll.screen));
drawingRow(`scroll, page animation frame gap median / p95`, (c) => frameFigure(c, (r) => r.scroll.page));
drawingRow(`scroll, screen frames in ${SCROLL_MS / 1000} s`, (c) => String(rm(c, (r) => r.scroll.shownFrames)));
drawingRow('theme fade, screen frame gap median / p95', (c) => frameFigure(c, (r) => r.fade.screen));
drawingRow('theme fade, page animation frame gap median / p95', (c) => frameFigure(c, (r) => r.fade.page));
drawingRow('theme fade, screen frames per fade', (c) => String(rm(c, (r) => r.fade.framesPerFade)));

const rows = [];
const row = (what, shell, chromium) => rows.push([what, shell, chromium]);
const serving = nativeServing();
row(
  `serving the largest file natively (bench-serving, ${serving.label})`,
  `${(serving.wall / 1000).toFixed(3)} ms wall, ${(serving.cpu / 1000).toFixed(3)} ms CPU`,
  'no peer (Node static server; the in-page fetch above is the pair)',
);

if (process.env.BENCH_STORES !== '0') {
  const storesDir = await bundleStores();
  const stores = {};
  for (const engine of ['shell', 'chromium']) stores[engine] = await storesBench(engine, storesDir);
  row('harvest: 100 new persons merged and stored', ms(stores.shell.harvest), ms(stores.chromium.harvest));
  row('loadPeople with 10,000 stored persons', ms(stores.shell.load), ms(stores.chromium.load));
  row(`scoring loop's own share per post (${SCORED_POSTS} posts, pauses out)`, ms(stores.shell.share), ms(stores.chromium.share));
}

const embedded = embeddedSize();
const bundleBytes = distFiles.reduce((a, f) => a + f.size, 0);
row(`page bundle as built (${distFiles.length} files)`, kb(bundleBytes), `${kb(bundleBytes)} (served as is)`);
if (embedded) row('page bundle as embedded (Brotli)', kb(embedded.compressed), 'no peer (served uncompressed here)');
row('executable (release)', kb(statSync(RELEASE_BINARY).size), `no meaningful peer (chromium binary ${kb(statSync(CHROMIUM).size)})`);
row('executable (automation)', kb(statSync(AUTOMATION_BINARY).size), 'no peer');

writeFileSync(
  join(BUILD_DIR, 'bench-drawing.json'),
  JSON.stringify({ columns: COLUMNS, startup, road, loadAtStart, loadAtEnd: loadAverage() }),
);

const chromiumVersion = execFileSync(CHROMIUM, ['--version'], { encoding: 'utf8' })
  .trim()
  .replace(/^Chromium /, '');
console.log(`\nmedians of ${RUNS} runs (search road ${ROAD_RUNS}); load average at the start ${loadAtStart}, at the end ${loadAverage()}`);
const variantNotes = COLUMNS.filter((c) => c.engine === 'shell').map(
  (c) =>
    `${c.label}: ${c.built ? 'the release and automation binaries as built' : [c.levers && `levers ${c.levers}`, ...Object.entries(c.env ?? {}).map(([k, v]) => `${k}=${v}`)].filter(Boolean).join(', ') || 'nothing set'}`,
);
console.log(`\nshell (WebKitGTK) drawn in each way (${variantNotes.join('; ')}), then Chromium ${chromiumVersion}`);
printTable([['', ...COLUMNS.map((c) => c.label)], ...drawingRows]);
console.log('');
printTable([['', 'shell (as built)', `Chromium ${chromiumVersion}`], ...rows]);
