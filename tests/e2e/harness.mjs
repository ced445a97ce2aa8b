// End-to-end harness: one WebKitWebDriver, one instance of the automation
// binary on its own data folder, and (when asked) the loopback fakes.
// See tests/e2e/README.md.

import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync, statSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomUUID } from 'node:crypto';
import { Builder, By, until } from 'selenium-webdriver';
import { visibleWindows, closeWindow, grabWindow } from '../tools/x11.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const ROOT = resolve(here, '../..');
export const BUILD_DIR = join(ROOT, 'build');
export const AUTOMATION_BINARY = process.env.LUMENO_AUTOMATION_BINARY || join(BUILD_DIR, 'kestrova-lumeno-automation');
export const RELEASE_BINARY = process.env.LUMENO_RELEASE_BINARY || join(BUILD_DIR, 'kestrova-lumeno');
export const ARTIFACTS_DIR = join(ROOT, 'artifacts');
export const WEBDRIVER_BINARY = process.env.LUMENO_WEBDRIVER || '/usr/bin/WebKitWebDriver';
export const APP_URL = 'app://localhost/';
export const APP_ID = 'com.kestrova.lumeno';
export const BROWSER_NAME = 'Kestrova Lumeno';

/** Fixed loopback ports the automation build is compiled against; below the kernel's ephemeral range so an outgoing connection never holds one. */
export const PORTS = Object.freeze({ account: 28101, webClient: 28102, proxy: 28103, model: 28104 });

/** Settings that point the page at the fake model server. */
export const FAKE_MODEL_SETTINGS = Object.freeze({ ollamaHost: '127.0.0.1', ollamaPort: PORTS.model });

const FAKE_MODULES = {
  account: { file: 'accountServer.mjs', port: PORTS.account },
  model: { file: 'modelServer.mjs', port: PORTS.model },
  proxy: { file: 'fetchProxy.mjs', port: PORTS.proxy },
};

export const DEFAULT_TIMEOUT = 15000;
const DRIVER_READY_TIMEOUT = 20000;
const SESSION_TIMEOUT = 60000;
const QUIT_TIMEOUT = 15000;
// How long the engine's own processes may take to end by themselves after the app.
const ENGINE_SETTLE_TIMEOUT = 8000;
// Every process the harness starts carries this marker in its environment, so
// that leftovers (web and network processes of a crashed run) can be found by
// pid and ended without touching anything else on the machine.
const MARKER_VAR = 'LUMENO_E2E_RUN';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs still alive; their processes are killed when this test process ends,
// however it ends, so no browser outlives a crashed or timed-out test file.
const liveRuns = new Set();
function killLiveRunsNow() {
  for (const runId of liveRuns) {
    for (const pid of markedPids(runId)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        /* gone */
      }
    }
  }
  liveRuns.clear();
}
process.once('exit', killLiveRunsNow);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(sig, () => {
    killLiveRunsNow();
    process.kill(process.pid, sig);
  });
}

async function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not finish within ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

/** A TCP port on 127.0.0.1 that was free a moment ago. */
export function freePort() {
  return new Promise((resolvePort, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolvePort(port));
    });
  });
}

/** Pids of live processes whose environment holds MARKER_VAR=value. */
export function markedPids(value) {
  const needle = Buffer.from(`${MARKER_VAR}=${value}\0`);
  const pids = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const env = readFileSync(`/proc/${name}/environ`);
      if (env.includes(needle)) pids.push(Number(name));
    } catch {
      // gone already, or not ours to read
    }
  }
  return pids;
}

function isZombieOrGone(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

/** Ends the marked processes of one run: TERM, a grace period, then KILL. */
export async function killMarked(value, graceMs = 3000) {
  let pids = markedPids(value).filter((p) => !isZombieOrGone(p));
  if (pids.length === 0) return [];
  const ended = [...pids];
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      /* already gone */
    }
  }
  const deadline = Date.now() + graceMs;
  while (Date.now() < deadline) {
    pids = pids.filter((p) => !isZombieOrGone(p));
    if (pids.length === 0) return ended;
    await sleep(50);
  }
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      /* already gone */
    }
  }
  const hardDeadline = Date.now() + graceMs;
  while (Date.now() < hardDeadline && pids.some((p) => !isZombieOrGone(p))) await sleep(50);
  return ended;
}

function assertRunnable(binary) {
  if (!existsSync(binary)) {
    throw new Error(`${binary} is missing: build it first (make test, or cmake --build build)`);
  }
  const mode = statSync(binary).mode;
  if ((mode & 0o111) === 0) throw new Error(`${binary} is not executable`);
}

async function waitForDriver(url, child, stderrTail) {
  const deadline = Date.now() + DRIVER_READY_TIMEOUT;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`WebKitWebDriver exited early (${child.exitCode ?? child.signalCode}): ${stderrTail()}`);
    }
    try {
      const res = await fetch(`${url}/status`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  throw new Error(`WebKitWebDriver did not answer on ${url} within ${DRIVER_READY_TIMEOUT} ms: ${stderrTail()}`);
}

/**
 * Starts the fakes named in `which` ({ account: true | options, model: ..., proxy: ... })
 * on their fixed ports. Resolves to { account, model, proxy } (absent when not asked)
 * and a close() that closes all of them.
 */
export async function startFakes(which = {}) {
  const started = {};
  try {
    for (const [name, spec] of Object.entries(FAKE_MODULES)) {
      const wanted = which[name];
      if (!wanted) continue;
      const path = join(ROOT, 'tests/fakes', spec.file);
      if (!existsSync(path)) throw new Error(`fake ${name} not found at ${path}`);
      const mod = await import(path);
      const options = { port: spec.port, host: '127.0.0.1', ...(typeof wanted === 'object' ? wanted : {}) };
      started[name] = await mod.start(options);
    }
  } catch (err) {
    await closeFakes(started);
    throw err;
  }
  return { ...started, close: () => closeFakes(started) };
}

async function closeFakes(started) {
  for (const fake of Object.values(started)) {
    try {
      await fake.close();
    } catch {
      /* closing anyway */
    }
  }
}

class AppInstance {
  constructor(options) {
    this.options = options;
    this.runId = randomUUID();
    this.ownsDataHome = !options.dataHome;
    this.scratch = mkdtempSync(join(tmpdir(), 'lumeno-e2e-'));
    this.dataHome = options.dataHome ? resolve(options.dataHome) : join(this.scratch, 'data');
    mkdirSync(this.dataHome, { recursive: true });
    this.driver = null;
    this.fakes = null;
    this.child = null;
    this.stderr = '';
    this.launches = 0;
  }

  /** The folder the web view keeps site data in. */
  get siteDataDir() {
    return join(this.dataHome, APP_ID);
  }

  async launch() {
    const binary = this.options.binary || AUTOMATION_BINARY;
    assertRunnable(binary);
    assertRunnable(WEBDRIVER_BINARY);
    const port = await freePort();
    const url = `http://127.0.0.1:${port}`;
    this.launches += 1;
    const cacheHome = join(this.scratch, `cache-${this.launches}`);
    mkdirSync(cacheHome, { recursive: true });
    const env = {
      ...process.env,
      XDG_DATA_HOME: this.dataHome,
      XDG_CACHE_HOME: cacheHome,
      [MARKER_VAR]: this.runId,
      ...(this.options.env || {}),
    };
    delete env.SELENIUM_REMOTE_URL;
    this.stderr = '';
    liveRuns.add(this.runId);
    this.child = spawn(WEBDRIVER_BINARY, [`--port=${port}`, '--host=127.0.0.1'], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const keep = (chunk) => {
      this.stderr = (this.stderr + chunk.toString()).slice(-8000);
    };
    this.child.stdout.on('data', keep);
    this.child.stderr.on('data', keep);
    this.childExit = new Promise((r) => this.child.once('exit', r));
    const tail = () => this.stderr.trim().split('\n').slice(-15).join('\n');
    try {
      await waitForDriver(url, this.child, tail);
      // The binary runs through a shell that records its pid and then execs it,
      // so a binary that dies at start fails the launch at once instead of
      // leaving WebKitWebDriver waiting for a connection that never comes.
      const pidFile = join(this.scratch, `browser-${this.launches}.pid`);
      const capabilities = {
        browserName: this.options.browserName || BROWSER_NAME,
        'webkitgtk:browserOptions': {
          binary: '/bin/sh',
          args: [
            '-c',
            'echo $$ > "$0.pid-tmp" && mv "$0.pid-tmp" "$0" && exec "$@"',
            pidFile,
            binary,
            ...(this.options.args || ['--automation']),
          ],
        },
      };
      const pending = new Builder().disableEnvironmentOverrides().usingServer(url).withCapabilities(capabilities).build();
      pending.catch(() => {});
      let watching = true;
      const browserDied = (async () => {
        while (watching) {
          if (existsSync(pidFile)) {
            const pid = Number(readFileSync(pidFile, 'utf8'));
            this.browserPid = pid;
            if (pid && isZombieOrGone(pid)) throw new Error(`${binary} exited before the session started`);
          }
          await sleep(100);
        }
      })();
      try {
        this.driver = await withTimeout(
          Promise.race([Promise.resolve(pending), browserDied]),
          SESSION_TIMEOUT,
          'creating the WebDriver session',
        );
      } catch (err) {
        throw new Error(`could not start ${binary} through WebKitWebDriver: ${err.message}\n${tail()}`);
      } finally {
        watching = false;
        browserDied.catch(() => {});
      }
      retryStaleLookups(this.driver);
      const timeouts = this.options.timeouts || { script: 30000, pageLoad: 30000 };
      await this.driver.manage().setTimeouts(timeouts);
      if (this.options.navigate !== false) {
        const url = this.options.url || APP_URL;
        try {
          await this.driver.get(url);
          await waitForDocument(this.driver);
        } catch (err) {
          // The driver's own words are often empty here; what the engine printed tells more.
          throw new Error(`the first load of ${url} failed: ${err.name}: ${err.message || '(no message)'}\n${tail()}`);
        }
      }
    } catch (err) {
      await this.stopProcesses();
      throw err;
    }
    return this;
  }

  /**
   * With graceful, the window is closed the way a user closes it
   * (WM_DELETE_WINDOW) and the app must end by itself, so whatever it keeps
   * on the way out is on disk before the next launch.
   */
  async stopProcesses({ graceful = false } = {}) {
    if (graceful && this.browserPid && !isZombieOrGone(this.browserPid)) {
      const ids = await visibleWindows(this.browserPid);
      if (ids.length === 0) throw new Error('the app shows no window to close');
      for (const id of ids) await closeWindow(id);
      const deadline = Date.now() + QUIT_TIMEOUT;
      while (!isZombieOrGone(this.browserPid) && Date.now() < deadline) await sleep(50);
      if (!isZombieOrGone(this.browserPid)) {
        await this.stopProcesses();
        throw new Error(`the app did not end within ${QUIT_TIMEOUT} ms of its window being closed`);
      }
      // The engine's network process writes the page's last storage changes after the app has
      // ended, and then ends by itself (here within 3 s under load); cut short, it loses them, as
      // a user's machine never does.
      const engineLeft = () => markedPids(this.runId).some((p) => p !== this.child?.pid && !isZombieOrGone(p));
      const settled = Date.now() + ENGINE_SETTLE_TIMEOUT;
      while (engineLeft() && Date.now() < settled) await sleep(20);
    }
    this.browserPid = null;
    const driver = this.driver;
    this.driver = null;
    if (driver) {
      await withTimeout(driver.quit(), QUIT_TIMEOUT, 'quitting the WebDriver session').catch(() => {});
    }
    if (this.child) {
      if (this.child.exitCode === null && this.child.signalCode === null) {
        try {
          process.kill(this.child.pid, 'SIGTERM');
        } catch {
          /* gone */
        }
        await withTimeout(this.childExit, 5000, 'WebKitWebDriver exit').catch(() => {});
      }
      this.child = null;
    }
    // The browser and its web and network processes may outlive the driver.
    await killMarked(this.runId);
    liveRuns.delete(this.runId);
  }

  /**
   * Closes the app's window like a user and waits for the app to end, then
   * ends the driver; launch() starts them again on the same data folder.
   * graceful: false kills instead.
   */
  stop({ graceful = true } = {}) {
    return this.stopProcesses({ graceful });
  }

  /** stop(), then launch again on the same data folder (overrides change launch options). */
  async restart(overrides = {}) {
    await this.stopProcesses({ graceful: true });
    Object.assign(this.options, overrides);
    await this.launch();
    return this.driver;
  }

  // The engine draws without compositing, and then WebDriver's own screenshot waits for a
  // repaint that an idle page never makes: the window is grabbed from the screen instead.
  async grab(name) {
    const ids = this.browserPid ? await visibleWindows(this.browserPid) : [];
    if (ids.length === 0) throw new Error('the app shows no window to grab');
    const path = artifactPath(name);
    await grabWindow(ids[ids.length - 1], path);
    return path;
  }

  /** Ends the app and the fakes; removes the temp folders it made. */
  async quit() {
    await this.stopProcesses();
    if (this.fakes) {
      await this.fakes.close();
      this.fakes = null;
    }
    if (!this.options.keepData) {
      try {
        rmSync(this.scratch, { recursive: true, force: true });
      } catch {
        /* best effort */
      }
    }
  }

  // Helpers bound to this instance's driver.
  waitFor(css, opts) {
    return waitFor(this.driver, css, opts);
  }
  waitForText(text, opts) {
    return waitForText(this.driver, text, opts);
  }
  waitForNoText(text, opts) {
    return waitForNoText(this.driver, text, opts);
  }
  clickText(text, opts) {
    return clickText(this.driver, text, opts);
  }
  click(css, opts) {
    return click(this.driver, css, opts);
  }
  screenshot(name) {
    return this.grab(name);
  }
  setWindowSize(width, height) {
    return setWindowSize(this.driver, width, height);
  }
  computedStyle(target, prop) {
    return computedStyle(this.driver, target, prop);
  }
  run(script, ...args) {
    return runScript(this.driver, script, ...args);
  }
  runAsync(script, ...args) {
    return runAsyncScript(this.driver, script, ...args);
  }
  pageText() {
    return pageText(this.driver);
  }
  reload() {
    return reload(this.driver);
  }
}

/**
 * Launches the automation binary through WebKitWebDriver and opens app://localhost/.
 * Options:
 *   dataHome     XDG_DATA_HOME to use (default: a fresh temp folder); kept on quit when given
 *   fakes        { account, model, proxy }: true or an options object for each fake to start
 *   binary, args, browserName, url, navigate (false: do not open the url), env, timeouts
 *   keepData     keep the temp folders after quit()
 * Resolves to { driver, dataHome, siteDataDir, fakes, quit(), restart(), ...helpers }.
 */
export async function launchApp(options = {}) {
  const app = new AppInstance({ ...options });
  if (options.dataHome) app.options.keepData = true;
  try {
    if (options.fakes) app.fakes = await startFakes(options.fakes);
    await app.launch();
  } catch (err) {
    await app.quit();
    throw err;
  }
  return app;
}

// ---------------------------------------------------------------- helpers

async function waitForDocument(driver, timeout = DEFAULT_TIMEOUT) {
  await driver.wait(
    async () => (await driver.executeScript('return document.readyState')) === 'complete',
    timeout,
    'document did not finish loading',
  );
}

/** Waits for an element matching `css` (visible unless visible: false) and returns it. */
export async function waitFor(driver, css, { timeout = DEFAULT_TIMEOUT, visible = true } = {}) {
  const el = await driver.wait(until.elementLocated(By.css(css)), timeout, `no element matches ${css}`);
  if (visible) await driver.wait(until.elementIsVisible(el), timeout, `${css} is not visible`);
  return el;
}

/** Waits until the page's visible text contains `text` (a string or RegExp). */
export async function waitForText(driver, text, { timeout = DEFAULT_TIMEOUT } = {}) {
  let last = '';
  try {
    await driver.wait(async () => {
      last = await pageText(driver);
      return typeof text === 'string' ? last.includes(text) : text.test(last);
    }, timeout);
  } catch {
    throw new Error(`text ${JSON.stringify(String(text))} did not appear; page shows: ${last.slice(0, 600)}`);
  }
}

/** Waits until the page's visible text no longer contains `text`. */
export async function waitForNoText(driver, text, { timeout = DEFAULT_TIMEOUT } = {}) {
  let last = '';
  try {
    await driver.wait(async () => {
      last = await pageText(driver);
      return typeof text === 'string' ? !last.includes(text) : !text.test(last);
    }, timeout);
  } catch {
    throw new Error(`text ${JSON.stringify(String(text))} is still shown; page shows: ${last.slice(0, 600)}`);
  }
}

export function pageText(driver) {
  return driver.executeScript('return document.body ? document.body.innerText : ""');
}

function xpathLiteral(s) {
  if (!s.includes("'")) return `'${s}'`;
  if (!s.includes('"')) return `"${s}"`;
  return `concat('${s.split("'").join(`', "'", '`)}')`;
}

/**
 * Clicks the visible element whose whole text (spaces normalised) is `text`:
 * buttons, links and [role=button] first, then any element. With exact: false
 * a text that contains `text` matches too.
 */
export async function clickText(driver, text, { timeout = DEFAULT_TIMEOUT, exact = true } = {}) {
  const lit = xpathLiteral(text);
  const test = exact ? `normalize-space(.)=${lit}` : `contains(normalize-space(.), ${lit})`;
  const clickable = `//*[self::button or self::a or @role='button' or self::label or self::summary or (self::input and (@type='button' or @type='submit'))][${test} or @value=${lit} or @aria-label=${lit}]`;
  // Innermost element that carries the text, for non-clickable wrappers.
  const any = `//*[${test}][not(*[${test}])]`;
  let target = null;
  await driver.wait(
    async () => {
      for (const xp of [clickable, any]) {
        for (const el of await driver.findElements(By.xpath(xp))) {
          try {
            if (await el.isDisplayed()) {
              target = el;
              return true;
            }
          } catch {
            // went stale while looking
          }
        }
      }
      return false;
    },
    timeout,
    `nothing visible to click with text ${JSON.stringify(text)}`,
  );
  await clickWhenReady(driver, target, timeout, JSON.stringify(text), { mustBeEnabled: false });
  return target;
}

// This driver fails a look-up as stale when an element it finds is being taken out of the page
// meanwhile (a panel closing, a list re-rendering): a look-up is only a question, so ask again.
function retryStaleLookups(driver) {
  const findElements = driver.findElements.bind(driver);
  driver.findElements = async (locator) => {
    for (let attempt = 1; ; attempt++) {
      try {
        return await findElements(locator);
      } catch (err) {
        if (err.name !== 'StaleElementReferenceError' || attempt >= 20) throw err;
        await sleep(20);
      }
    }
  };
}

const RETRY_CLICK = new Set(['ElementNotInteractableError', 'ElementClickInterceptedError', 'StaleElementReferenceError']);

// An element that is still fading in, sliding open or covered by a closing
// overlay refuses the click for a moment; retry until it takes it.
async function clickWhenReady(driver, el, timeout, what, { mustBeEnabled = true } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      await driver.executeScript('arguments[0].scrollIntoView({block: "center"})', el);
      if (mustBeEnabled && !(await el.isEnabled()))
        throw Object.assign(new Error(`${what} is disabled`), { name: 'ElementNotInteractableError' });
      await el.click();
      return;
    } catch (err) {
      if (!RETRY_CLICK.has(err.name) || Date.now() > deadline) throw err;
      await sleep(50);
    }
  }
}

/** Waits for the element matching `css` to be visible and enabled, then clicks it. */
export async function click(driver, css, { timeout = DEFAULT_TIMEOUT } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const el = await waitFor(driver, css, { timeout: Math.max(1, deadline - Date.now()) });
    try {
      await clickWhenReady(driver, el, Math.max(1, deadline - Date.now()), css);
      return el;
    } catch (err) {
      // Re-rendered under us: find it again.
      if (err.name !== 'StaleElementReferenceError' || Date.now() > deadline) throw err;
    }
  }
}

function artifactPath(name) {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  return join(ARTIFACTS_DIR, `${String(name).replace(/[^A-Za-z0-9._-]+/g, '_')}.png`);
}

/**
 * Saves WebDriver's PNG of the page into artifacts/<name>.png and returns its path. It
 * waits for the engine's next repaint: on an idle page drawn without compositing that
 * never comes, so app.screenshot() grabs the window instead.
 */
export async function screenshot(driver, name) {
  const path = artifactPath(name);
  writeFileSync(path, Buffer.from(await driver.takeScreenshot(), 'base64'));
  return path;
}

/**
 * Gives the page an inner size of width x height (what media queries see):
 * sets the window, then corrects for whatever the window adds around the view.
 */
export async function setWindowSize(driver, width, height) {
  const inner = () => driver.executeScript('return { width: window.innerWidth, height: window.innerHeight }');
  let outerW = width;
  let outerH = height;
  let got = null;
  for (let i = 0; i < 4; i++) {
    const before = await inner();
    await driver.manage().window().setRect({ width: outerW, height: outerH });
    // The resize reaches the page asynchronously; a request equal to the
    // current size changes nothing, hence the short wait.
    await driver
      .wait(async () => {
        got = await inner();
        return (got.width === width && got.height === height) || got.width !== before.width || got.height !== before.height;
      }, 2000)
      .catch(() => {});
    got = await inner();
    if (got.width === width && got.height === height) return got;
    outerW += width - got.width;
    outerH += height - got.height;
  }
  throw new Error(`page inner size stayed ${got.width}x${got.height}, wanted ${width}x${height}`);
}

/** getComputedStyle(target)[prop], where target is a CSS selector or a WebElement. */
export async function computedStyle(driver, target, prop) {
  const el = typeof target === 'string' ? await waitFor(driver, target, { visible: false }) : target;
  return driver.executeScript('return getComputedStyle(arguments[0]).getPropertyValue(arguments[1])', el, prop);
}

/**
 * Runs a script in the page. `script` is a function (its body runs with the
 * given arguments as `arguments`) or a source text with a return statement.
 */
export function runScript(driver, script, ...args) {
  const src = typeof script === 'function' ? `return (${script}).apply(null, arguments)` : script;
  return driver.executeScript(src, ...args);
}

/**
 * Runs an async function in the page and resolves to its result; a rejection
 * comes back as an Error with the page's message.
 */
export async function runAsyncScript(driver, fn, ...args) {
  const src = `const done = arguments[arguments.length - 1];
    const args = Array.prototype.slice.call(arguments, 0, -1);
    Promise.resolve().then(() => (${fn}).apply(null, args)).then(
      (value) => done({ ok: true, value }),
      (err) => done({ ok: false, error: String(err && err.stack || err) }));`;
  const res = await driver.executeAsyncScript(src, ...args);
  if (!res || !res.ok) throw new Error(`page script failed: ${res ? res.error : 'no answer'}`);
  return res.value;
}

export async function reload(driver) {
  await driver.navigate().refresh();
  await waitForDocument(driver);
}

/** True when the X tools needed by the window tests are there. */
export function haveX11Tools() {
  try {
    execFileSync('sh', ['-c', 'command -v xprop && command -v xwininfo && command -v xdotool && command -v import'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

export { By, until };
