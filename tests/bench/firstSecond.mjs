// Figures of the release binary's first second at several machine loads (not a test), run by
// `make bench-first-second` under Xvfb inside a private network namespace:
//
//   signal    SIGTERM at a random moment of the first FIRST_SECOND_SIGNAL_MS (default 800) ms:
//             how many starts ended by the signal and how many with 0, the latest moment that
//             still ended by the signal and the earliest that ended with 0.
//   display   the start's own Xvfb killed at a random moment of its first FIRST_SECOND_DISPLAY_MS
//             (default 250) ms: how many ended with 101 and a report, how many by SIGSEGV (the
//             GL library, while GTK probes the display), and at which moments those were.
//   launch    the page's web process killed at a fixed moment after it appears, while the engine
//             may still be launching it: aborted by SIGTRAP, ended with 101 and the report of the
//             engine's fatal error, or the page loaded again.
// Each row runs with as many busy loops beside it as FIRST_SECOND_HOGS says (comma-separated,
// default 0,3,8,16). "runnable" is the mean number of runnable tasks over the row (the machine's
// instantaneous load, the program and the busy loops included), "load" the 1-minute load average
// at its end. Times are from the moment the start's exec returned. FIRST_SECOND_STARTS (default
// 60) sets the signal row's starts, FIRST_SECOND_DISPLAY_STARTS (100) the display row's and
// FIRST_SECOND_LAUNCH_STARTS (5) the launch row's per moment; FIRST_SECOND_PARTS (comma-separated)
// takes only some of the three, and LUMENO_RELEASE_BINARY another binary.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { RELEASE_BINARY } from '../e2e/harness.mjs';
import { startXvfb } from '../tools/x11.mjs';
import { printTable } from './benchKit.mjs';

const HOGS = (process.env.FIRST_SECOND_HOGS ?? '0,3,8,16').split(',').map(Number);
const SIGNAL_STARTS = Number(process.env.FIRST_SECOND_STARTS || 60);
const SIGNAL_MS = Number(process.env.FIRST_SECOND_SIGNAL_MS || 800);
const DISPLAY_STARTS = Number(process.env.FIRST_SECOND_DISPLAY_STARTS || 100);
const DISPLAY_MS = Number(process.env.FIRST_SECOND_DISPLAY_MS || 250);
const LAUNCH_STARTS = Number(process.env.FIRST_SECOND_LAUNCH_STARTS || 5);
const LAUNCH_MOMENTS = [0, 100, 200, 400, 800, 1200];
const PARTS = (process.env.FIRST_SECOND_PARTS ?? 'signal,display,launch').split(',');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const scratch = mkdtempSync(join(tmpdir(), 'lumeno-first-second-'));
const hogs = [];

/** Starts the release binary; its end and standard error are collected. */
function start(env = {}) {
  const child = spawn(RELEASE_BINARY, [], {
    env: { ...process.env, XDG_DATA_HOME: mkdtempSync(join(scratch, 'data-')), ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const t0 = performance.now();
  const proc = { child, t0, stderr: '', end: null };
  child.stderr.on('data', (d) => (proc.stderr += d));
  proc.exited = new Promise((r) =>
    child.once('exit', (code, signal) => {
      proc.end = signal ? signal : `status ${code}`;
      r();
    }),
  );
  proc.since = () => performance.now() - t0;
  return proc;
}

/** Waits for the start's end; one still running after `ms` is killed and counts as 'hung'. */
async function ended(proc, ms = 20000) {
  await Promise.race([proc.exited, sleep(ms)]);
  if (proc.end) return proc.end;
  process.kill(proc.child.pid, 'SIGKILL');
  await proc.exited;
  return 'hung';
}

/** Children of a process: [{ pid, name }]. */
function children(pid) {
  let pids;
  try {
    pids = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(' ').filter(Boolean);
  } catch {
    return [];
  }
  return pids.flatMap((child) => {
    try {
      const stat = readFileSync(`/proc/${child}/stat`, 'utf8');
      return [{ pid: Number(child), name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) }];
    } catch {
      return [];
    }
  });
}

/** Samples the runnable tasks until stop() is called; stop() answers { runnable, load }. */
function loadSampler() {
  const samples = [];
  const sample = () => samples.push(Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[3].split('/')[0]));
  sample();
  const timer = setInterval(sample, 200);
  return () => {
    clearInterval(timer);
    const load = readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
    return { runnable: (samples.reduce((a, b) => a + b, 0) / samples.length).toFixed(1), load };
  };
}

const ms = (t) => (t === undefined ? '-' : t.toFixed(0));
const span = (ts) => (ts.length ? `${ms(Math.min(...ts))}-${ms(Math.max(...ts))}` : '-');
const count = (ends, what) => ends.filter((e) => e === what).length;
const others = (ends, known) => {
  const rest = ends.filter((e) => !known.includes(e));
  const tally = {};
  for (const e of rest) tally[e] = (tally[e] ?? 0) + 1;
  return (
    Object.entries(tally)
      .map(([e, n]) => `${n} ${e}`)
      .join(', ') || '-'
  );
};

async function signalRow(stopLoad) {
  const bySignal = [];
  const byZero = [];
  const ends = [];
  for (let i = 0; i < SIGNAL_STARTS; i++) {
    const proc = start();
    await sleep(Math.random() * SIGNAL_MS);
    const at = proc.since();
    try {
      process.kill(proc.child.pid, 'SIGTERM');
    } catch {
      /* already gone */
    }
    const end = await ended(proc);
    ends.push(end);
    if (end === 'SIGTERM') bySignal.push(at);
    if (end === 'status 0') byZero.push(at);
  }
  const { runnable, load } = stopLoad();
  return [
    runnable,
    load,
    String(ends.length),
    String(bySignal.length),
    String(byZero.length),
    others(ends, ['SIGTERM', 'status 0']),
    ms(bySignal.length ? Math.max(...bySignal) : undefined),
    ms(byZero.length ? Math.min(...byZero) : undefined),
  ];
}

async function displayRow(stopLoad) {
  const crashes = [];
  const ends = [];
  for (let i = 0; i < DISPLAY_STARTS; i++) {
    const x = await startXvfb();
    const proc = start({ DISPLAY: x.display, WAYLAND_DISPLAY: undefined, GDK_BACKEND: undefined });
    await sleep(Math.random() * DISPLAY_MS);
    const at = proc.since();
    x.server.kill('SIGKILL');
    const end = await ended(proc);
    // A 101 counts only with its report.
    ends.push(end === 'status 101' && !proc.stderr.includes("thread 'main' failed at") ? '101 without a report' : end);
    if (end === 'SIGSEGV') crashes.push(at);
  }
  const { runnable, load } = stopLoad();
  return [
    runnable,
    load,
    String(ends.length),
    String(count(ends, 'status 101')),
    String(crashes.length),
    others(ends, ['status 101', 'SIGSEGV']),
    span(crashes),
  ];
}

const ABORT = 'readPIDFromPeer';

async function launchRows(stopLoad) {
  const rows = [];
  for (const moment of LAUNCH_MOMENTS) {
    const appeared = [];
    const ends = [];
    for (let i = 0; i < LAUNCH_STARTS; i++) {
      const proc = start();
      let web;
      while (!web && !proc.end && proc.since() < 30000) {
        web = children(proc.child.pid).find((c) => c.name.startsWith('WebKitWebProc'));
        if (!web) await new Promise((r) => setImmediate(r));
      }
      if (!web) {
        ends.push(`no web process (${await ended(proc, 0)})`);
        continue;
      }
      appeared.push(proc.since());
      if (moment) await sleep(moment);
      process.kill(web.pid, 'SIGKILL');
      await Promise.race([proc.exited, sleep(5000)]);
      if (proc.end === 'SIGTRAP' && proc.stderr.includes(ABORT)) ends.push('SIGTRAP');
      else if (proc.end === 'status 101' && proc.stderr.includes(ABORT)) ends.push('101 report');
      else if (!proc.end && proc.stderr.includes('loading the page again')) {
        ends.push('loaded again');
        process.kill(proc.child.pid, 'SIGTERM');
        await ended(proc);
      } else ends.push(await ended(proc, 0));
    }
    rows.push([
      String(moment),
      String(ends.length),
      String(count(ends, 'SIGTRAP')),
      String(count(ends, '101 report')),
      String(count(ends, 'loaded again')),
      others(ends, ['SIGTRAP', '101 report', 'loaded again']),
      span(appeared),
    ]);
  }
  const { runnable, load } = stopLoad();
  return rows.map((r) => [runnable, load, ...r]);
}

function startHogs(n) {
  while (hogs.length < n) hogs.push(spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
}

function stopHogs() {
  for (const hog of hogs.splice(0)) hog.kill('SIGKILL');
}

const tables = {
  signal: [['hogs', 'runnable', 'load', 'starts', 'by SIGTERM', 'status 0', 'other', 'latest by SIGTERM ms', 'earliest 0 ms']],
  display: [['hogs', 'runnable', 'load', 'starts', '101 report', 'SIGSEGV', 'other', 'SIGSEGV at ms']],
  launch: [['hogs', 'runnable', 'load', 'kill after ms', 'starts', 'SIGTRAP', '101 report', 'loaded again', 'other', 'appeared at ms']],
};

try {
  for (const n of HOGS) {
    stopHogs();
    startHogs(n);
    // Let the busy loops take their share before the first start.
    if (n) await sleep(5000);
    const add = (table, row) => {
      tables[table].push([String(n), ...row]);
      console.error(`${table}: ${tables[table].at(-1).join('  ')}`);
    };
    if (PARTS.includes('signal')) add('signal', await signalRow(loadSampler()));
    if (PARTS.includes('display')) add('display', await displayRow(loadSampler()));
    if (PARTS.includes('launch')) for (const row of await launchRows(loadSampler())) add('launch', row);
  }
} finally {
  stopHogs();
  rmSync(scratch, { recursive: true, force: true });
}

const print = (part, title) => {
  if (!PARTS.includes(part)) return;
  console.log(`\n${title}`);
  printTable(tables[part]);
};
print('signal', `SIGTERM at a random moment of the first ${SIGNAL_MS} ms`);
print('display', `the start's X server killed at a random moment of the first ${DISPLAY_MS} ms`);
print('launch', 'the web process killed a fixed time after it appears');
