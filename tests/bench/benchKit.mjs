// What the benchmarks share: the page's own modules bundled into one script to run in an engine's
// page (so the page as shipped carries no hooks of the benchmarks), screen frames, and their tables.
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { build } from 'vite';
import { BUILD_DIR } from '../e2e/harness.mjs';

/**
 * Bundles `entryLines` (TypeScript importing the page's modules) as `bench.js` into
 * build/<name>/out, built as the page is for release; answers that folder.
 */
export async function bundleForBench(name, entryLines) {
  const base = join(BUILD_DIR, name);
  const src = join(base, 'src');
  const out = join(base, 'out');
  rmSync(base, { recursive: true, force: true });
  mkdirSync(src, { recursive: true });
  writeFileSync(join(src, 'entry.ts'), entryLines.join('\n'));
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

/** Prints rows of texts as columns, each as wide as its widest cell. */
export function printTable(table) {
  const widths = table[0].map((_, k) => Math.max(...table.map((r) => r[k].length)));
  for (const r of table)
    console.log(
      r
        .map((cell, k) => cell.padEnd(widths[k]))
        .join('  ')
        .trimEnd(),
    );
}

const FRAME_TIMES = join(BUILD_DIR, 'tools/frame-times');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Runs `during` while recording what reaches the screen (build/tools/frame-times, for at most
 * `seconds`); resolves to its result and the times of the frames of at least 2 % of a window
 * of `width` x `height`.
 */
export async function withScreenFrames(during, { width = 1400, height = 900, seconds = 120 } = {}) {
  const tool = spawn(FRAME_TIMES, [String(seconds)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((r) => tool.once('exit', r));
  let out = '';
  tool.stdout.on('data', (c) => {
    out += c;
  });
  const deadline = Date.now() + 5000;
  while (!out.startsWith('ready') && Date.now() < deadline) await sleep(10);
  if (!out.startsWith('ready')) throw new Error(`${FRAME_TIMES} did not start`);
  try {
    const result = await during();
    await sleep(300);
    return { result, frames: screenFrames(out, 0.02 * width * height) };
  } finally {
    tool.kill('SIGTERM');
    await exited;
  }
}

// Rectangles drawn within 4 ms of each other are one frame; a frame smaller than `minArea`
// (a caret, a scrollbar alone) is not one of the animation's.
function screenFrames(text, minArea) {
  const rects = text
    .split('\n')
    .slice(1)
    .filter(Boolean)
    .map((l) => l.split(' ').map(Number));
  const frames = [];
  for (const [t, , , w, h] of rects) {
    const last = frames[frames.length - 1];
    if (last && t - last.end <= 4) {
      last.end = t;
      last.area += w * h;
    } else frames.push({ t, end: t, area: w * h });
  }
  return frames.filter((f) => f.area >= minArea).map((f) => f.t);
}

export const gaps = (times) => times.slice(1).map((t, i) => t - times[i]);

/** Splits frame times into bursts (a pause of more than `pause` ms ends one). */
export function bursts(times, pause) {
  const out = [];
  for (const t of times) {
    const last = out[out.length - 1];
    if (last && t - last[last.length - 1] <= pause) last.push(t);
    else out.push([t]);
  }
  return out;
}

/** Proportional set size of a process in KiB (0 once it is gone). */
export function pssKiB(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}
