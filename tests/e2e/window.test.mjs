// The release binary's window under Xvfb, its exit paths and its data folder;
// storage across restarts through the automation binary.
import { describe, test as nodeTest, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, RELEASE_BINARY, ARTIFACTS_DIR, APP_ID, BUILD_DIR } from './harness.mjs';
import {
  waitForWindow,
  windowInfo,
  windowIcons,
  grabColours,
  grabWindow,
  waitForRedText,
  closeWindow,
  visibleWindows,
  readPixels,
  startXvfb,
  run,
} from '../tools/x11.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'lumeno-window-'));
const running = new Set();

after(() => {
  for (const p of running) {
    try {
      process.kill(p.child.pid, 'SIGKILL');
    } catch {
      /* gone */
    }
  }
  rmSync(scratch, { recursive: true, force: true });
});

const freshDir = (name) => mkdtempSync(join(scratch, `${name}-`));

// Preloaded, it reports the web view as the program starts the page load, and the page's first script.
const LOAD_PROBE = join(BUILD_DIR, 'tools/load-probe.so');

/** Pids of the live children of a process. */
function childrenOf(pid) {
  return readdirSync('/proc')
    .filter((name) => {
      if (!/^\d+$/.test(name)) return false;
      try {
        const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
        return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid;
      } catch {
        return false;
      }
    })
    .map(Number);
}

/** The engine's processes (web, network) among the live children of a process: [{ pid, name }]. */
function engineProcesses(pid) {
  return childrenOf(pid).flatMap((child) => {
    try {
      const stat = readFileSync(`/proc/${child}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      return name.startsWith('WebKit') ? [{ pid: child, name }] : [];
    } catch {
      return [];
    }
  });
}

/** True while a process is there and not yet a zombie. */
function isRunning(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

/** Fails unless every one of these engine processes, taken while the program ran, has ended within 10 s. */
async function assertEnded(engine) {
  const gone = Date.now() + 10000;
  while (engine.some((e) => isRunning(e.pid)) && Date.now() < gone) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(
    engine.filter((e) => isRunning(e.pid)),
    [],
    'engine processes left running',
  );
}

/** Every entry below a folder with its kind, size and modification time. */
function listing(root) {
  const out = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      const st = statSync(path, { throwIfNoEntry: false });
      if (!st) continue;
      out.push(`${path.slice(root.length)} ${st.isDirectory() ? 'dir' : st.size} ${st.mtimeMs}`);
      if (st.isDirectory()) walk(path);
    }
  };
  walk(root);
  return out;
}

// The release starts of the running case: its failure, whatever the failing check, says how each
// of them ended and what it wrote on standard error.
let startedByCase = [];

/** How a start ended, and its standard error once the pipe has closed (or a moment has passed). */
async function howItEnded(proc) {
  if (!proc.alive()) await Promise.race([proc.closed, new Promise((r) => setTimeout(r, 2000))]);
  const end = proc.alive() ? 'still running' : proc.signal ? `ended by ${proc.signal}` : `exited with status ${proc.code}`;
  return `release start ${proc.child.pid} ${end}; its standard error:\n${proc.stderr || '(nothing)'}`;
}

function test(name, body) {
  nodeTest(name, async () => {
    startedByCase = [];
    try {
      await body();
    } catch (error) {
      const ends = await Promise.all(startedByCase.map(howItEnded));
      if (ends.length === 0) throw error;
      throw new Error([error.message, ...ends].join('\n'), { cause: error });
    }
  });
}

/** Starts the release binary with exactly the given extra environment; `group`: in a process group of its own. */
function startRelease(envChanges, { group = false } = {}) {
  assert.ok(existsSync(RELEASE_BINARY), `${RELEASE_BINARY} is missing: build it first`);
  const env = { ...process.env };
  for (const [k, v] of Object.entries(envChanges)) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  const child = spawn(RELEASE_BINARY, [], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: group });
  const proc = { child, stdout: '', stderr: '', code: null, signal: null };
  child.stdout.on('data', (d) => {
    proc.stdout += d;
  });
  child.stderr.on('data', (d) => {
    proc.stderr += d;
  });
  proc.exited = new Promise((r) =>
    child.once('exit', (code, signal) => {
      proc.code = code;
      proc.signal = signal;
      running.delete(proc);
      r({ code, signal });
    }),
  );
  proc.closed = new Promise((r) => child.once('close', r));
  proc.alive = () => proc.code === null && proc.signal === null;
  running.add(proc);
  startedByCase.push(proc);
  return proc;
}

async function waitExit(proc, ms = 20000) {
  let timer;
  const res = await Promise.race([
    proc.exited,
    new Promise((r) => {
      timer = setTimeout(() => r(null), ms);
    }),
  ]);
  clearTimeout(timer);
  assert.ok(res, `process did not end within ${ms} ms; stderr: ${proc.stderr}`);
  return res;
}

/** Waits until the window holds more than one colour, i.e. the page has drawn. */
async function waitForDrawnPage(id, name) {
  const path = join(ARTIFACTS_DIR, `${name}.png`);
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  let colours = 0;
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    colours = await grabColours(id, path);
    if (colours > 1) return colours;
    await new Promise((r) => setTimeout(r, 250));
  }
  return colours;
}

describe('release binary window', () => {
  // [case, environment changes, where the data folder must appear]
  const homes = [
    ['XDG_DATA_HOME set', (d) => ({ XDG_DATA_HOME: d }), (d) => join(d, APP_ID)],
    ['XDG_DATA_HOME unset', (d) => ({ XDG_DATA_HOME: undefined, HOME: d }), (d) => join(d, '.local/share', APP_ID)],
  ];

  for (const [name, envFor, folderFor] of homes) {
    test(`opens 1400x900 "Kestrova Lumeno", shows the page, closes with status 0 (${name})`, async () => {
      const dir = freshDir('home');
      assert.deepEqual(readdirSync(dir), []);
      assert.ok(existsSync(LOAD_PROBE), `${LOAD_PROBE} is missing: build it with make test-tools`);
      const proc = startRelease({ ...envFor(dir), LD_PRELOAD: LOAD_PROBE });
      const id = await waitForWindow(proc.child.pid, { alive: proc.alive });

      const info = await windowInfo(id);
      assert.equal(info.name, 'Kestrova Lumeno');
      assert.deepEqual({ width: info.width, height: info.height }, { width: 1400, height: 900 });
      assert.deepEqual(info.minSize, { width: 800, height: 600 });
      assert.equal(info.maxSize, null, 'no maximum size');
      assert.ok(info.protocols.includes('WM_DELETE_WINDOW'), `protocols: ${info.protocols}`);
      // Scaled copies of the one icon reach the window manager; its centre is the opaque cyan disc.
      const icons = await windowIcons(id);
      assert.deepEqual(
        icons.map((i) => `${i.width}x${i.height}`),
        ['256x256', '128x128', '64x64', '48x48', '32x32', '24x24', '16x16'],
      );
      for (const { width, centre } of icons) {
        const [a, r, g, b] = [24, 16, 8, 0].map((shift) => (centre >>> shift) & 0xff);
        assert.ok(a === 255 && g > 150 && b > 150 && r < 100, `${width} px centre 0x${centre.toString(16)}`);
      }

      const folder = folderFor(dir);
      assert.ok(existsSync(folder) && statSync(folder).isDirectory(), `${folder} was created`);

      const colours = await waitForDrawnPage(id, `window-${name.replace(/\W+/g, '-')}`);
      assert.ok(colours > 1, `window shows the page (colours: ${colours})`);
      // The vault's key reads the inner size: the page must never start in a view without the window's size.
      const firstScript = Date.now() + 15000;
      while (!proc.stderr.includes('load-probe: first script') && Date.now() < firstScript) {
        await new Promise((r) => setTimeout(r, 100));
      }
      const probe = proc.stderr.split('\n').filter((l) => l.startsWith('load-probe: '));
      assert.deepEqual(
        probe,
        ['load-probe: load app://localhost/ view 1400x900 mapped 1', 'load-probe: first script 1400x900'],
        proc.stderr,
      );
      assert.equal((await visibleWindows(proc.child.pid)).length, 1, 'exactly one window');

      await closeWindow(id);
      const { code, signal } = await waitExit(proc);
      assert.equal(signal, null, `ended by signal; stderr: ${proc.stderr}`);
      assert.equal(code, 0, `stderr: ${proc.stderr}`);
      assert.equal(proc.stdout, '', 'writes nothing to standard output');
    });
  }

  test('closing the window while the page is still loading also ends with status 0', async () => {
    const proc = startRelease({ XDG_DATA_HOME: freshDir('early') });
    const id = await waitForWindow(proc.child.pid, { alive: proc.alive, timeout: 20000 });
    await closeWindow(id);
    const { code, signal } = await waitExit(proc);
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, `stderr: ${proc.stderr}`);
  });

  test('without a display it ends with 101, a failure report and no data folder', async () => {
    const dir = freshDir('nodisplay');
    const runtime = freshDir('runtime'); // no Wayland socket to fall back on
    const proc = startRelease({
      DISPLAY: undefined,
      WAYLAND_DISPLAY: undefined,
      GDK_BACKEND: undefined,
      XDG_RUNTIME_DIR: runtime,
      XDG_DATA_HOME: dir,
    });
    const { code, signal } = await waitExit(proc);
    assert.equal(signal, null);
    assert.equal(code, 101, `stderr: ${proc.stderr}`);
    const lines = proc.stderr.trimEnd().split('\n');
    assert.match(lines[0], /^thread 'main' failed at \S+:\d+:$/, proc.stderr);
    assert.ok(lines.length >= 3 && lines.slice(1, -1).join('\n').trim().length > 0, `a message follows: ${proc.stderr}`);
    assert.match(lines.at(-1), /backtrace/);
    assert.equal(proc.stdout, '');
    assert.deepEqual(readdirSync(dir), [], 'no data folder');
  });
});

describe('release binary losing its display', () => {
  test('an X server that goes away mid-run ends it with 101 and a failure report naming the display', async () => {
    const x = await startXvfb();
    try {
      const proc = startRelease({
        DISPLAY: x.display,
        WAYLAND_DISPLAY: undefined,
        GDK_BACKEND: undefined,
        XDG_DATA_HOME: freshDir('lost-display'),
      });
      await waitForWindow(proc.child.pid, { alive: proc.alive, display: x.display });
      x.server.kill('SIGKILL');
      const { code, signal } = await waitExit(proc);
      assert.deepEqual({ code, signal }, { code: 101, signal: null }, `stderr: ${proc.stderr}`);
      // The engine's processes lose the display too and may say so after the report.
      const lines = proc.stderr.split('\n');
      const at = lines.findIndex((l) => /^thread 'main' failed at src\/\S+:\d+:$/.test(l));
      assert.ok(at >= 0, proc.stderr);
      const report = lines.slice(at, at + 3);
      assert.ok(report[1]?.includes('connection to the display') && report[1].includes(x.display), proc.stderr);
      assert.match(report[2] ?? '', /backtrace/, proc.stderr);
      assert.equal(proc.stdout, '');
    } finally {
      x.server.kill('SIGKILL');
    }
  });
});

describe('release binary, declining the terms', () => {
  // Clicked by the page's own handler, which asks the engine to close the window for real.
  const DECLINE = `(function click() {
    const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'DECLINE');
    if (b) b.click();
    else setTimeout(click, 50);
  })();`;

  test('"Access Denied" shows in red and stays after the close request; closing the window ends with 0', async () => {
    assert.ok(existsSync(LOAD_PROBE), `${LOAD_PROBE} is missing: build it with make test-tools`);
    const proc = startRelease({ XDG_DATA_HOME: freshDir('decline'), LD_PRELOAD: LOAD_PROBE, LOAD_PROBE_SCRIPT: DECLINE });
    const id = await waitForWindow(proc.child.pid, { alive: proc.alive });
    const asked = Date.now() + 30000;
    while (!proc.stderr.includes('load-probe: close requested') && proc.alive() && Date.now() < asked) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(proc.stderr.includes('load-probe: close requested'), `the engine raised no close request: ${proc.stderr}`);

    // The shell has had the request: what the window shows from here on is its answer.
    mkdirSync(ARTIFACTS_DIR, { recursive: true });
    const path = join(ARTIFACTS_DIR, 'window-declined.png');
    const red = await waitForRedText(async () => {
      await grabWindow(id, path);
      return path;
    });
    assert.ok(red.count >= 100, `no red text kept in the window (${red.count} red pixels), see ${path}`);
    // Two centred lines at the top, 40 px from the edges.
    const middle = (red.box.left + red.box.right) / 2;
    assert.ok(Math.abs(middle - 700) < 40 && red.box.top >= 40 && red.box.bottom < 200, JSON.stringify(red.box));
    assert.equal(proc.alive(), true, 'the program ended on the close request');
    assert.deepEqual(await visibleWindows(proc.child.pid), [id], 'the window stays');

    await closeWindow(id);
    const { code, signal } = await waitExit(proc);
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, `stderr: ${proc.stderr}`);
  });
});

describe('release binary on a signal', () => {
  // A logout, `kill` or a service manager: the program ends as closing the window does.
  for (const name of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    test(`${name} ends it with status 0, the instance lock released and the engine's processes gone`, async () => {
      const dir = freshDir(name.toLowerCase());
      const site = join(dir, APP_ID);
      const proc = startRelease({ XDG_DATA_HOME: dir });
      await waitForWindow(proc.child.pid, { alive: proc.alive });
      let engine = [];
      const deadline = Date.now() + 20000;
      while (proc.alive() && Date.now() < deadline) {
        engine = engineProcesses(proc.child.pid);
        if (['WebKitWebProces', 'WebKitNetworkPr'].every((n) => engine.some((e) => e.name === n))) break;
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.equal(engine.length, 2, `web and network process: ${JSON.stringify(engine)}`);
      assert.ok(existsSync(`${site}.sock`), 'the running start listens for a second one');

      process.kill(proc.child.pid, name);
      const { code, signal } = await waitExit(proc);
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, `stderr: ${proc.stderr}`);
      assert.equal(existsSync(`${site}.sock`), false, 'the socket file is removed');
      const lock = await new Promise((r) => spawn('flock', ['-n', `${site}.lock`, 'true']).once('exit', r));
      assert.equal(lock, 0, 'the lock file is free');
      await assertEnded(engine);
    });
  }
});

describe("release binary, the engine's page or network process ending", () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // Each document of the page notes what it shows once it has settled. One that shows the terms
  // accepts them and covers itself in magenta, so the window's picture tells which document drew it.
  const LOOK = `(function look(settled) {
    const note = (text) => window.webkit.messageHandlers.lumenoLoadProbeNote.postMessage(text);
    if (!document.querySelector('[data-testid="search-page"]')) return setTimeout(look, 50, false);
    if (!settled) return setTimeout(look, 200, true);
    const accept = [...document.querySelectorAll('[data-terms-modal] button')].find((b) => b.textContent.includes('ACCEPT'));
    if (!accept) return note('search');
    note('terms');
    accept.click();
    const cover = document.createElement('div');
    cover.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:#ff00ff';
    document.body.append(cover);
    requestAnimationFrame(() => requestAnimationFrame(() => note('covered')));
  })();`;
  const ENDED = "the page's web process crashed; loading the page again";

  /** What a failed check shows: how the program ended, if it has, and all it wrote on standard error. */
  const told = (proc) => `status ${proc.code}, signal ${proc.signal}; stderr:\n${proc.stderr}`;
  const notes = (proc) =>
    proc.stderr
      .split('\n')
      .filter((l) => l.startsWith('load-probe: note '))
      .map((l) => l.slice('load-probe: note '.length));
  const loads = (proc) => proc.stderr.split('\n').filter((l) => l.startsWith('load-probe: load app://localhost/ ')).length;
  // The program's own lines, without the probe's.
  const ownLines = (proc) => proc.stderr.split('\n').filter((l) => l !== '' && !l.startsWith('load-probe: '));
  const webProcess = (proc) => engineProcesses(proc.child.pid).find((e) => e.name === 'WebKitWebProces');
  const networkProcess = (proc) => engineProcesses(proc.child.pid).find((e) => e.name === 'WebKitNetworkPr');

  /** Waits while the program runs until check() holds; resolves to its last answer. */
  async function until(proc, check, ms = 30000) {
    const deadline = Date.now() + ms;
    let ok = await check();
    while (!ok && proc.alive() && Date.now() < deadline) {
      await sleep(100);
      ok = await check();
    }
    return ok;
  }

  /**
   * Kills an engine process a second time within the minute: the program ends with 101 and the failure
   * report after the one line of the first end, and takes the engine's processes with it.
   */
  async function endsAgain(proc, pid, firstLine, failure) {
    // Taken before the end: once the program is gone, its engine processes are no longer its children.
    const engine = engineProcesses(proc.child.pid);
    process.kill(pid, 'SIGKILL');
    const { code, signal } = await waitExit(proc);
    assert.deepEqual({ code, signal }, { code: 101, signal: null }, told(proc));
    assert.deepEqual(
      ownLines(proc).map((l) => l.replace(/:\d+:$/, ':N:')),
      [
        firstLine,
        "thread 'main' failed at src/shell.cpp:N:",
        `error while running the application: ${failure}`,
        'hint: run it under `gdb -batch -ex run -ex bt --args <program>` to get a backtrace',
      ],
      told(proc),
    );
    assert.equal(proc.stdout, '');
    await assertEnded(engine);
  }

  /** The window's picture: { colours, magenta } with the share of the cover's magenta, 0 to 1. */
  async function picture(id, name) {
    mkdirSync(ARTIFACTS_DIR, { recursive: true });
    const path = join(ARTIFACTS_DIR, `${name}.png`);
    const colours = await grabColours(id, path);
    const { width, height, data } = await readPixels(path);
    let magenta = 0;
    for (let i = 0; i < data.length; i += 3) {
      if (data[i] > 240 && data[i + 1] < 16 && data[i + 2] > 240) magenta++;
    }
    return { colours, magenta: magenta / (width * height) };
  }

  test('a killed page process is loaded again with the stored data; a second end within a minute ends it with 101', async () => {
    assert.ok(existsSync(LOAD_PROBE), `${LOAD_PROBE} is missing: build it with make test-tools`);
    const proc = startRelease({ XDG_DATA_HOME: freshDir('web-ends'), LD_PRELOAD: LOAD_PROBE, LOAD_PROBE_SCRIPT: LOOK });
    const id = await waitForWindow(proc.child.pid, { alive: proc.alive });
    assert.ok(await until(proc, () => notes(proc).includes('covered')), `the first document settled: ${told(proc)}`);
    assert.ok(
      await until(proc, async () => (await picture(id, 'web-ends-covered')).magenta > 0.9),
      `the window shows the cover: ${told(proc)}`,
    );
    const first = webProcess(proc);
    assert.ok(first, `a web process: ${JSON.stringify(engineProcesses(proc.child.pid))}; ${told(proc)}`);

    process.kill(first.pid, 'SIGKILL');
    assert.ok(await until(proc, () => notes(proc).length === 3), `the page came back: ${told(proc)}`);
    // The terms accepted before the end are still accepted: the Search screen shows, not the terms.
    assert.deepEqual(notes(proc), ['terms', 'covered', 'search'], told(proc));
    assert.equal(loads(proc), 2, `the start address loaded once more: ${told(proc)}`);
    assert.deepEqual(ownLines(proc), [ENDED], told(proc));
    const second = webProcess(proc);
    assert.ok(second && second.pid !== first.pid, `a new web process: ${JSON.stringify(second)}; ${told(proc)}`);
    let drawn;
    assert.ok(
      await until(proc, async () => {
        drawn = await picture(id, 'web-ends-again');
        return drawn.magenta === 0 && drawn.colours > 1;
      }),
      `the window shows the new document: ${JSON.stringify(drawn)}; ${told(proc)}`,
    );

    await endsAgain(proc, second.pid, ENDED, "the page's web process crashed; it ended twice within a minute");
  });

  test('a page process killed before the page has loaded is handled the same; closing then ends it with 0', async () => {
    assert.ok(existsSync(LOAD_PROBE), `${LOAD_PROBE} is missing: build it with make test-tools`);
    const proc = startRelease({ XDG_DATA_HOME: freshDir('web-ends-early'), LD_PRELOAD: LOAD_PROBE, LOAD_PROBE_SCRIPT: LOOK });
    const id = await waitForWindow(proc.child.pid, { alive: proc.alive });
    // Once the first document's parsing has begun: an engine process killed earlier, while the engine still
    // launches it, ends the run (the case below).
    const started = Date.now() + 20000;
    while (!proc.stderr.includes('load-probe: first script') && proc.alive() && Date.now() < started) await sleep(5);
    const first = webProcess(proc);
    assert.ok(first, `a web process: ${told(proc)}`);
    process.kill(first.pid, 'SIGKILL');
    assert.deepEqual(notes(proc), [], `the page had settled before the kill: ${told(proc)}`);

    assert.ok(await until(proc, () => notes(proc).includes('covered')), `the page came back: ${told(proc)}`);
    assert.deepEqual(notes(proc), ['terms', 'covered'], told(proc));
    assert.equal(loads(proc), 2, told(proc));
    assert.deepEqual(ownLines(proc), [ENDED], told(proc));
    assert.ok(
      await until(proc, async () => (await picture(id, 'web-ends-early')).magenta > 0.9),
      `the window shows the page: ${told(proc)}`,
    );

    await closeWindow(id);
    const { code, signal } = await waitExit(proc);
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, told(proc));
    assert.deepEqual(ownLines(proc), [ENDED], `nothing more on standard error: ${told(proc)}`);
  });

  const SEEDED_PERSON = {
    did: 'did:plc:seeded',
    handle: 'seeded.test',
    displayName: 'Seeded Person',
    description: '',
    followersCount: 1,
    followsCount: 1,
    postsCount: 1,
    firstSeenAt: '2026-01-01T00:00:00.000Z',
    lastUpdatedAt: '2026-01-01T00:00:00.000Z',
    compatibilityScore: 80,
  };
  const SEEDED_GROUP = {
    id: 'seeded query',
    keywords: 'seeded query',
    postSummary: '',
    runs: [
      {
        runId: 'run_1',
        date: '2026-01-01T00:00:00.000Z',
        limit: 25,
        totalPosts: 3,
        relevantCount: 1,
        spamCount: 0,
        totalRelevanceScore: 70,
        postsScoredForRelevance: 1,
        totalLikes: 0,
        totalReposts: 0,
        totalReplies: 0,
        authorDids: ['did:plc:seeded'],
      },
    ],
    firstRan: '2026-01-01T00:00:00.000Z',
    lastUpdated: '2026-01-01T00:00:00.000Z',
  };
  // Each document of the page, once the page has made its database: seeds it through a connection of its
  // own when it holds no person yet; else notes what the History and People screens show, resets the
  // seeded score on the People screen, and notes once the page has stored that change.
  const STORED = `(async () => {
    const note = (text) => window.webkit.messageHandlers.lumenoLoadProbeNote.postMessage(text);
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const settle = async (get, ms = 5000) => {
      const end = Date.now() + ms;
      while (!(await get()) && Date.now() < end) await sleep(50);
      return get();
    };
    const shown = (id) => document.querySelector('[data-testid="' + id + '"]')?.textContent.trim() ?? '';
    const go = (label) => [...document.querySelectorAll('a')].find((a) => a.textContent.trim() === label).click();
    const asked = (r) => new Promise((res, rej) => { r.onsuccess = () => res(r.result); r.onerror = () => rej(r.error); });
    const stored = async (read) => {
      const db = await asked(indexedDB.open('kestrova-lumeno', 3));
      try { return await read(db); } finally { db.close(); }
    };
    await settle(() => document.querySelector('[data-testid="search-page"]'), 30000);
    await sleep(200);
    [...document.querySelectorAll('[data-terms-modal] button')].find((b) => b.textContent.includes('ACCEPT'))?.click();
    await settle(async () => (await indexedDB.databases()).some((d) => d.name === 'kestrova-lumeno' && d.version === 3), 30000);
    const people = await stored((db) => asked(db.transaction('people').objectStore('people').getAll()));
    if (people.length === 0) {
      await stored((db) => {
        const tx = db.transaction(['people', 'history'], 'readwrite');
        tx.objectStore('people').put(${JSON.stringify(SEEDED_PERSON)});
        tx.objectStore('history').put(${JSON.stringify(SEEDED_GROUP)});
        return new Promise((res, rej) => { tx.oncomplete = res; tx.onabort = () => rej(tx.error); });
      });
      return note('seeded');
    }
    go('History');
    await settle(() => shown('group-keywords'));
    note('history ' + shown('history-counts') + ', ' + shown('group-keywords'));
    go('People');
    (await settle(() => document.querySelector('[data-testid="people-analyze-toggle"]'))).click();
    await settle(() => shown('people-counts').startsWith('People: 1'));
    note('people ' + shown('people-counts'));
    const reset = document.querySelector('[data-testid="people-reset"]');
    if (reset.disabled) return;
    reset.click();
    const kept = () => stored((db) => asked(db.transaction('people').objectStore('people').get('${SEEDED_PERSON.did}')));
    if (await settle(async () => !('compatibilityScore' in (await kept())))) note('reset stored');
  })();`;
  const LOST = "the engine's network process ended and the page lost its storage; loading the page again";

  test('a killed network process: the page loads again with its stored data and stores again; a second end within a minute ends it with 101', async () => {
    assert.ok(existsSync(LOAD_PROBE), `${LOAD_PROBE} is missing: build it with make test-tools`);
    const dataHome = freshDir('network-ends');
    const env = { XDG_DATA_HOME: dataHome, LD_PRELOAD: LOAD_PROBE, LOAD_PROBE_SCRIPT: STORED };
    const proc = startRelease(env);
    assert.ok(await until(proc, () => notes(proc).includes('seeded')), `the first document seeded: ${told(proc)}`);
    const first = networkProcess(proc);
    assert.ok(first, `a network process: ${JSON.stringify(engineProcesses(proc.child.pid))}; ${told(proc)}`);

    process.kill(first.pid, 'SIGKILL');
    assert.ok(await until(proc, () => notes(proc).includes('reset stored')), `the page came back and stored: ${told(proc)}`);
    // The terms accepted before the end need no answer again: localStorage kept working.
    assert.deepEqual(
      notes(proc),
      ['seeded', 'history Groups: 1 | Runs: 1, seeded query', 'people People: 1 | Scored: 1', 'reset stored'],
      told(proc),
    );
    assert.equal(loads(proc), 2, `the start address loaded once more: ${told(proc)}`);
    assert.deepEqual(ownLines(proc), [LOST], told(proc));
    const second = networkProcess(proc);
    assert.ok(second && second.pid !== first.pid, `a new network process: ${JSON.stringify(second)}; ${told(proc)}`);

    await endsAgain(
      proc,
      second.pid,
      LOST,
      "the engine's network process ended and the page lost its storage; it ended twice within a minute",
    );

    // What the reloaded page stored is there at the next start.
    const again = startRelease(env);
    assert.ok(await until(again, () => notes(again).length === 2), `the next start shows the data: ${told(again)}`);
    assert.deepEqual(notes(again), ['history Groups: 1 | Runs: 1, seeded query', 'people People: 1 | Scored: 0'], told(again));
    await closeWindow(await waitForWindow(again.child.pid, { alive: again.alive }));
    assert.deepEqual(await waitExit(again), { code: 0, signal: null }, told(again));
    assert.deepEqual(ownLines(again), [], told(again));
  });

  // The kernel's list of a process's children, quick enough to catch a web process the engine is still launching.
  const launchingWebProcess = (pid) =>
    readdirSync(`/proc/${pid}/task`)
      .flatMap((task) => {
        try {
          return readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number);
        } catch {
          return [];
        }
      })
      .find((child) => {
        try {
          return readFileSync(`/proc/${child}/comm`, 'utf8').trim() === 'WebKitWebProces';
        } catch {
          return false;
        }
      });

  test("a page process that ends while the engine still launches it ends the run with 101 and the engine's message", async () => {
    const proc = startRelease({ XDG_DATA_HOME: freshDir('web-ends-launching') });
    // Killed the moment it appears: the engine waits for its first word for a tenth of a second and more.
    let web;
    const appears = Date.now() + 30000;
    while (!web && proc.alive() && Date.now() < appears) {
      web = launchingWebProcess(proc.child.pid);
      if (!web) await new Promise((r) => setImmediate(r));
    }
    assert.ok(web, `a web process: ${told(proc)}`);
    const engine = engineProcesses(proc.child.pid);
    process.kill(web, 'SIGKILL');
    assert.ok(
      engine.some((e) => e.name === 'WebKitNetworkPr'),
      `the network process is up: ${JSON.stringify(engine)}`,
    );

    const { code, signal } = await waitExit(proc);
    assert.deepEqual({ code, signal }, { code: 101, signal: null }, told(proc));
    const lines = ownLines(proc);
    assert.equal(lines.length, 3, told(proc));
    assert.match(lines[0], /^thread 'main' failed at src\/\S+:\d+:$/, told(proc));
    assert.ok(
      lines[1].startsWith('error while running the application: a fatal error in a library: readPIDFromPeer: Unexpected short read'),
      told(proc),
    );
    assert.match(lines[2], /backtrace/, told(proc));
    assert.equal(proc.stdout, '');
    await assertEnded(engine);
  });

  // Ctrl-C in a terminal or a service manager signals the engine's processes too, and the program's own
  // signal may reach it a moment after the engine has told of the page process's end, or the page of its
  // lost storage.
  const together = [
    ['SIGINT to the whole process group', (proc) => process.kill(-proc.child.pid, 'SIGINT')],
    ['SIGHUP to the whole process group', (proc) => process.kill(-proc.child.pid, 'SIGHUP')],
    [
      'SIGTERM 50 ms after the page process was killed',
      async (proc) => {
        process.kill(webProcess(proc).pid, 'SIGKILL');
        await sleep(50);
        process.kill(proc.child.pid, 'SIGTERM');
      },
    ],
    [
      'SIGTERM 50 ms after the network process was killed',
      async (proc) => {
        process.kill(networkProcess(proc).pid, 'SIGKILL');
        await sleep(50);
        process.kill(proc.child.pid, 'SIGTERM');
      },
    ],
  ];
  for (const [name, end] of together) {
    test(`${name} ends it with 0 and no word on an engine process's end`, async () => {
      const proc = startRelease({ XDG_DATA_HOME: freshDir('together') }, { group: true });
      const id = await waitForWindow(proc.child.pid, { alive: proc.alive });
      // Not while the engine launches a process: one that dies that early ends the run.
      assert.ok((await waitForDrawnPage(id, 'together')) > 1, `the page shows: ${told(proc)}`);
      assert.equal(engineProcesses(proc.child.pid).length, 2, `web and network process: ${told(proc)}`);
      await end(proc);
      const { code, signal } = await waitExit(proc);
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, told(proc));
      assert.equal(proc.stderr, '', told(proc));
    });
  }
});

describe('release binary, second start', () => {
  /** The window that has the keyboard focus, and the top-level windows from the top of the stack down. */
  async function focusAndStack() {
    const focus = Number((await run('xdotool', ['getwindowfocus'])).stdout.toString().trim());
    const tree = (await run('xwininfo', ['-root', '-children'])).stdout.toString();
    const stack = [...tree.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => Number(m[1]));
    return { focus, stack };
  }

  test('brings the running window to the front, over the window that had the focus', async () => {
    const dir = freshDir('present');
    const first = startRelease({ XDG_DATA_HOME: dir });
    // Another program's window over the first one, holding the focus.
    const cover = spawn('xmessage', ['-name', 'lumeno-e2e-cover', '-geometry', '1600x1000+0+0', 'another program'], {
      stdio: 'ignore',
    });
    try {
      const id = await waitForWindow(first.child.pid, { alive: first.alive });
      let coverId = 0;
      const shown = Date.now() + 20000;
      while (!coverId && Date.now() < shown) {
        const found = await run('xdotool', ['search', '--onlyvisible', '--name', '^lumeno-e2e-cover$']);
        coverId = Number(found.stdout.toString().trim().split(/\s+/)[0] || 0);
        if (!coverId) await new Promise((r) => setTimeout(r, 100));
      }
      assert.ok(coverId, 'the other window shows');
      await run('xdotool', ['windowraise', String(coverId)]);
      await run('xdotool', ['windowfocus', '--sync', String(coverId)]);
      const before = await focusAndStack();
      assert.equal(before.focus, coverId, 'the other window has the focus');
      assert.ok(before.stack.indexOf(coverId) < before.stack.indexOf(id), 'the other window is on top');

      const second = startRelease({ XDG_DATA_HOME: dir });
      const { code, signal } = await waitExit(second);
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, `stderr: ${second.stderr}`);
      // No window manager runs here: GTK raises the window and gives it the focus itself.
      let after = await focusAndStack();
      const deadline = Date.now() + 10000;
      while ((after.focus !== id || after.stack.indexOf(id) > after.stack.indexOf(coverId)) && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 100));
        after = await focusAndStack();
      }
      assert.equal(after.focus, id, 'the running window has the focus');
      assert.ok(after.stack.indexOf(id) < after.stack.indexOf(coverId), 'the running window is above the other one');
      assert.equal(first.alive(), true, 'the first start goes on');
    } finally {
      cover.kill('SIGKILL');
    }
    await closeWindow(await waitForWindow(first.child.pid, { alive: first.alive }));
    assert.deepEqual(await waitExit(first), { code: 0, signal: null }, `stderr: ${first.stderr}`);
  });
});

describe('site data across restarts (automation binary)', () => {
  let app;
  before(async () => {
    app = await launchApp();
  });
  after(async () => {
    await app?.quit();
  });

  const writeProbe = (value) =>
    app.runAsync(async (v) => {
      localStorage.setItem('e2e-probe', v);
      const db = await new Promise((res, rej) => {
        const req = indexedDB.open('e2e-probe', 1);
        req.onupgradeneeded = () => req.result.createObjectStore('kv');
        req.onsuccess = () => res(req.result);
        req.onerror = () => rej(req.error);
      });
      await new Promise((res, rej) => {
        const tx = db.transaction('kv', 'readwrite');
        tx.objectStore('kv').put({ v, at: 'first run' }, 'probe');
        tx.oncomplete = res;
        tx.onerror = () => rej(tx.error);
      });
      db.close();
      return true;
    }, value);

  const readProbe = () =>
    app.runAsync(async () => {
      const local = localStorage.getItem('e2e-probe');
      const dbs = (await indexedDB.databases()).map((d) => d.name);
      if (!dbs.includes('e2e-probe')) return { local, idb: null };
      const db = await new Promise((res, rej) => {
        const req = indexedDB.open('e2e-probe', 1);
        req.onsuccess = () => res(req.result);
        req.onerror = () => rej(req.error);
      });
      const idb = await new Promise((res, rej) => {
        const req = db.transaction('kv').objectStore('kv').get('probe');
        req.onsuccess = () => res(req.result ?? null);
        req.onerror = () => rej(req.error);
      });
      db.close();
      return { local, idb };
    });

  test('the page sees a 1400x900 window at start', async () => {
    const size = await app.run(() => ({ width: window.innerWidth, height: window.innerHeight }));
    assert.deepEqual(size, { width: 1400, height: 900 });
  });

  test('localStorage and IndexedDB written in one run are read in the next; a removed folder starts empty', async () => {
    const value = `probe-${Date.now()}`;
    assert.deepEqual(await readProbe(), { local: null, idb: null }, 'fresh data folder starts empty');
    await writeProbe(value);

    await app.restart();
    assert.deepEqual(await readProbe(), { local: value, idb: { v: value, at: 'first run' } });
    assert.ok(existsSync(app.siteDataDir), 'data lives in the app folder under XDG_DATA_HOME');

    await app.stop();
    rmSync(app.siteDataDir, { recursive: true, force: true });
    await app.launch();
    assert.deepEqual(await readProbe(), { local: null, idb: null });
  });

  test('a second start on the same data folder opens no window, exits 0 and leaves the first sound', async () => {
    await writeProbe('before second start');
    const second = startRelease({ XDG_DATA_HOME: app.dataHome });
    let windows = 0;
    const deadline = Date.now() + 20000;
    while (second.alive() && windows === 0 && Date.now() < deadline) {
      windows = (await visibleWindows(second.child.pid)).length;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(windows, 0, 'the second start showed a window');
    const { code, signal } = await waitExit(second);
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, `stderr: ${second.stderr}`);

    assert.equal((await visibleWindows(app.browserPid)).length, 1, 'the first keeps its one window');
    assert.equal((await readProbe()).local, 'before second start');
    await writeProbe('after second start');
    await app.restart();
    assert.deepEqual(await readProbe(), { local: 'after second start', idb: { v: 'after second start', at: 'first run' } });
  });

  test('a second start that the first does not answer says so in one line, ends with 1 and touches no data', async () => {
    await writeProbe('before the unanswered start');
    // The whole first instance stands still (its web and network processes write the data), so
    // whatever changes in the folder from here on is the second start's doing.
    const first = [app.browserPid, ...childrenOf(app.browserPid)];
    for (const pid of first) process.kill(pid, 'SIGSTOP');
    let second;
    try {
      const before = listing(app.dataHome);
      second = startRelease({ XDG_DATA_HOME: app.dataHome });
      const { code, signal } = await waitExit(second);
      assert.deepEqual({ code, signal }, { code: 1, signal: null }, `stderr: ${second.stderr}`);
      assert.deepEqual(listing(app.dataHome), before, 'the data folder changed');
    } finally {
      for (const pid of first) process.kill(pid, 'SIGCONT');
    }
    const lines = second.stderr.split('\n').filter(Boolean);
    assert.equal(lines.length, 1, second.stderr);
    assert.match(lines[0], /already running but did not answer/);
    assert.equal(second.stdout, '');
    assert.equal((await readProbe()).local, 'before the unanswered start');
  });
});
