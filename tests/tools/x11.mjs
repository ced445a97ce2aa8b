// Small X11 helpers for tests that look at real windows under Xvfb (no window
// manager): find a process's window, read its geometry and hints, grab it,
// and ask it to close the way a window manager would.
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const WM_CLOSE_TOOL = join(resolve(here, '../..'), 'build/tools/wm-close');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Runs a tool; resolves to { code, stdout, stderr } (never rejects on a non-zero exit). */
export function run(cmd, args, { env = process.env, timeout = 20000 } = {}) {
  return new Promise((resolveRun) => {
    execFile(cmd, args, { env, timeout, maxBuffer: 64 * 1024 * 1024, encoding: 'buffer' }, (err, stdout, stderr) => {
      const code = err ? (typeof err.code === 'number' ? err.code : -1) : 0;
      resolveRun({ code, stdout, stderr: stderr.toString() });
    });
  });
}

/** Ids of the mapped windows that carry _NET_WM_PID = pid (on another display when given). */
export async function visibleWindows(pid, display = process.env.DISPLAY) {
  const r = await run('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { env: { ...process.env, DISPLAY: display } });
  return r.stdout.toString().split(/\s+/).filter(Boolean).map(Number);
}

/** Waits until pid has a mapped window and returns its id. */
export async function waitForWindow(pid, { timeout = 20000, alive = () => true, display } = {}) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    const ids = await visibleWindows(pid, display);
    if (ids.length > 0) return ids[0];
    if (!alive()) throw new Error(`process ${pid} ended before it showed a window`);
    await sleep(100);
  }
  throw new Error(`process ${pid} showed no window within ${timeout} ms`);
}

/** Geometry, title, size hints and protocols of a window. */
export async function windowInfo(id) {
  const info = (await run('xwininfo', ['-id', String(id)])).stdout.toString();
  const props = (await run('xprop', ['-id', String(id), 'WM_NAME', '_NET_WM_NAME', 'WM_NORMAL_HINTS', 'WM_PROTOCOLS'])).stdout.toString();
  const num = (re, text) => {
    const m = re.exec(text);
    return m ? Number(m[1]) : null;
  };
  const pair = (re) => {
    const m = re.exec(props);
    return m ? { width: Number(m[1]), height: Number(m[2]) } : null;
  };
  const str = (name) => {
    const m = new RegExp(`^${name}\\([^)]*\\) = "(.*)"$`, 'm').exec(props);
    return m ? m[1] : null;
  };
  return {
    width: num(/^\s*Width: (\d+)/m, info),
    height: num(/^\s*Height: (\d+)/m, info),
    mapped: /Map State: IsViewable/.test(info),
    name: str('WM_NAME'),
    netName: str('_NET_WM_NAME'),
    minSize: pair(/program specified minimum size: (\d+) by (\d+)/),
    maxSize: pair(/program specified maximum size: (\d+) by (\d+)/),
    protocols: (/WM_PROTOCOLS\(ATOM\): protocols\s+(.*)$/m.exec(props)?.[1] ?? '').split(/,\s*/).filter(Boolean),
  };
}

/**
 * The icons the window hands the window manager (_NET_WM_ICON), largest first:
 * [{ width, height, centre }] with the centre pixel as 0xAARRGGBB.
 */
export async function windowIcons(id) {
  // xprop stops reading a property at -len bytes; icons up to 1024 px fit below 4 MiB + a little.
  const r = await run('xprop', ['-id', String(id), '-len', '5000000', '-notype', '-f', '_NET_WM_ICON', '32c', ' = $0+', '_NET_WM_ICON']);
  const m = /^_NET_WM_ICON = (.*)$/m.exec(r.stdout.toString());
  if (!m) return [];
  const values = m[1].split(/,\s*/).map(Number);
  const icons = [];
  for (let at = 0; at + 2 <= values.length;) {
    const [width, height] = [values[at], values[at + 1]];
    const pixels = values.slice(at + 2, at + 2 + width * height);
    icons.push({ width, height, centre: pixels[Math.floor(height / 2) * width + Math.floor(width / 2)] >>> 0 });
    at += 2 + width * height;
  }
  return icons.sort((a, b) => b.width - a.width);
}

/** Grabs the window as the screen shows it into a PNG file. */
export async function grabWindow(id, path) {
  const grab = await run('import', ['-window', String(id), path]);
  if (grab.code !== 0) throw new Error(`import failed: ${grab.stderr}`);
}

/** Grabs the window into a PNG file and returns the number of distinct colours in it. */
export async function grabColours(id, path) {
  await grabWindow(id, path);
  const r = await run('identify', ['-format', '%k', path]);
  return Number(r.stdout.toString().trim());
}

/**
 * The RGB pixels of a PNG file: { width, height, data } with 3 bytes a pixel, rows from the top,
 * and at(x, y) giving the [r, g, b] of one pixel.
 */
export async function readPixels(path) {
  const size = await run('identify', ['-format', '%w %h', path]);
  const [width, height] = size.stdout.toString().trim().split(' ').map(Number);
  const raw = await run('convert', [path, '-depth', '8', 'rgb:-']);
  if (raw.code !== 0 || raw.stdout.length !== width * height * 3) throw new Error(`cannot read ${path}: ${raw.stderr}`);
  const data = raw.stdout;
  return { width, height, data, at: (x, y) => [...data.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)] };
}

export const rgbOf = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
export const distance = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));

/** The pixels inside a page box, `inset` px in from its edges. */
export function pixelsIn(image, { x, y, width, height }, inset = 0) {
  const out = [];
  for (let py = Math.ceil(y + inset); py < Math.floor(y + height - inset); py++) {
    for (let px = Math.ceil(x + inset); px < Math.floor(x + width - inset); px++) out.push(image.at(px, py));
  }
  return out;
}

/** The colour most of the pixels have. */
export function commonest(colours) {
  const counts = new Map();
  for (const c of colours) counts.set(c.join(), (counts.get(c.join()) ?? 0) + 1);
  return [...counts]
    .reduce((a, b) => (b[1] > a[1] ? b : a))[0]
    .split(',')
    .map(Number);
}

/**
 * Where the window shows the decline text's red (#ff5555, the cores of its anti-aliased letters):
 * { count, box: { left, top, right, bottom } | null }.
 */
export async function redText(path) {
  const { width, height, data } = await readPixels(path);
  let count = 0;
  let box = null;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 3;
      const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
      if (!(r > 200 && g < 150 && b < 150 && r - g > 90 && Math.abs(g - b) < 30)) continue;
      count++;
      box = box
        ? { left: Math.min(box.left, x), top: Math.min(box.top, y), right: Math.max(box.right, x), bottom: Math.max(box.bottom, y) }
        : { left: x, top: y, right: x, bottom: y };
    }
  }
  return { count, box };
}

/**
 * Grabs (grab() resolves to a PNG path) until the decline text's red shows, for at most `timeout`
 * ms, then once more: the red must still be there. Resolves to the last redText().
 */
export async function waitForRedText(grab, { timeout = 15000, least = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let red = await redText(await grab());
  while (red.count < least && Date.now() < deadline) {
    await sleep(200);
    red = await redText(await grab());
  }
  if (red.count < least) return red;
  await sleep(500);
  return redText(await grab());
}

/** Sends WM_DELETE_WINDOW, as a window manager's close button does. */
export async function closeWindow(id) {
  if (!existsSync(WM_CLOSE_TOOL)) {
    throw new Error(`${WM_CLOSE_TOOL} is missing: build it with make test-tools`);
  }
  const r = await run(WM_CLOSE_TOOL, [String(id)]);
  if (r.code !== 0) throw new Error(`wm-close ${id} failed: ${r.stderr}`);
}

/**
 * Starts a private Xvfb on a free display; resolves to { display, server } once it takes clients.
 * The caller ends `server`.
 */
export function startXvfb({ timeout = 20000 } = {}) {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let log = '';
  server.stderr.on('data', (d) => {
    log += d;
  });
  return new Promise((resolveStart, reject) => {
    let number = '';
    const timer = setTimeout(() => {
      server.kill('SIGKILL');
      reject(new Error(`Xvfb named no display within ${timeout} ms: ${log}`));
    }, timeout);
    server.stdio[3].on('data', (d) => {
      number += d;
      if (!number.includes('\n')) return;
      clearTimeout(timer);
      resolveStart({ display: `:${number.trim()}`, server });
    });
    server.once('exit', () => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended before it named a display: ${log}`));
    });
  });
}
