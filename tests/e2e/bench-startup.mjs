// Start-up figures (not a test): run under Xvfb, e.g. `make bench`.
//   - release binary: process start -> window mapped; -> the page's first
//     request (its start-up connection test to the default model address,
//     which runs once the page has loaded, mounted and opened its store);
//     -> page drawn (window grab no longer one colour; coarse, a grab is slow)
//   - release binary: proportional memory (PSS) of the shell, web and network
//     processes once the page is up
//   - automation binary: navigation start -> load event end (Navigation Timing)
//   - executable sizes
// Each figure is the median of BENCH_RUNS runs (default 5).
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, AUTOMATION_BINARY, RELEASE_BINARY } from './harness.mjs';
import { visibleWindows, grabColours, closeWindow } from '../tools/x11.mjs';

const RUNS = Number(process.env.BENCH_RUNS || 5);
const SETTLE_MS = 2000; // let the page finish its start-up work before reading memory
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const TICKS = 100; // USER_HZ on Linux
/** Epoch milliseconds at which pid was started (10 ms resolution). */
function processStartEpoch(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const startTicks = Number(fields[19]);
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  const bootEpoch = Date.now() - uptime * 1000;
  return bootEpoch + (startTicks / TICKS) * 1000;
}

function children(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(name));
    } catch { /* gone */ }
  }
  return out;
}

function descendants(pid) {
  const all = [];
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    for (const c of children(p)) {
      all.push(c);
      queue.push(c);
    }
  }
  return all;
}

function pssKiB(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// comm is cut to 15 characters; the command line names the helper in full.
function command(pid) {
  try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0]; } catch { return ''; }
}

/** PSS of the shell, and of its web and network processes (summed per kind). */
function memoryOf(shellPid) {
  const figures = { shell: pssKiB(shellPid), web: 0, network: 0 };
  for (const p of descendants(shellPid)) {
    const name = command(p).split('/').pop();
    if (/WebProcess/i.test(name)) figures.web += pssKiB(p);
    else if (/NetworkProcess/i.test(name)) figures.network += pssKiB(p);
  }
  return figures;
}

// The page's default model address is localhost:11434; a listener there sees
// the page's first request. Both loopback families, as localhost may be either.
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
  return { hits, available: servers.length > 0, close: () => Promise.all(servers.map((s) => new Promise((r) => s.close(r)))) };
}

async function releaseRun(modelPort) {
  const dataHome = mkdtempSync(join(tmpdir(), 'lumeno-bench-'));
  modelPort.hits.length = 0;
  const child = spawn(RELEASE_BINARY, [], { env: { ...process.env, XDG_DATA_HOME: dataHome }, stdio: 'ignore' });
  const exited = new Promise((r) => child.once('exit', r));
  try {
    const start = processStartEpoch(child.pid);
    let id = null;
    while (id === null) {
      const ids = await visibleWindows(child.pid);
      if (ids.length) id = ids[0];
      else await sleep(10);
    }
    const mapped = Date.now() - start;
    const shot = join(dataHome, 'shot.png');
    while ((await grabColours(id, shot)) <= 1) await sleep(20);
    const drawn = Date.now() - start;
    const deadline = Date.now() + 30000;
    while (modelPort.available && modelPort.hits.length === 0 && Date.now() < deadline) await sleep(10);
    const firstRequest = modelPort.hits.length ? modelPort.hits[0] - start : null;
    await sleep(SETTLE_MS);
    const mem = memoryOf(child.pid);
    await closeWindow(id);
    await exited;
    return { mapped, drawn, firstRequest, ...mem };
  } finally {
    try { process.kill(child.pid, 'SIGKILL'); } catch { /* ended */ }
    rmSync(dataHome, { recursive: true, force: true });
  }
}

async function automationRun() {
  const app = await launchApp();
  try {
    return await app.run(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const paint = performance.getEntriesByName('first-contentful-paint')[0];
      return nav ? { load: nav.loadEventEnd - nav.startTime, paint: paint ? paint.startTime : null } : null;
    });
  } finally {
    await app.quit();
  }
}

const kib = (n) => `${(n / 1024).toFixed(1)} MiB`;

const modelPort = await listenModelPort();
const rel = [];
for (let i = 0; i < RUNS; i++) rel.push(await releaseRun(modelPort));
await modelPort.close();
const loads = [];
for (let i = 0; i < RUNS; i++) {
  const ms = await automationRun();
  if (ms !== null) loads.push(ms);
}

const firsts = rel.map((r) => r.firstRequest).filter((x) => x !== null);
const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`runs: ${RUNS}  (load average at the end: ${load})`);
console.log(`release: process start -> window mapped            median ${median(rel.map((r) => r.mapped)).toFixed(0)} ms`);
if (firsts.length) {
  console.log(`release: process start -> page's first request     median ${median(firsts).toFixed(0)} ms`);
} else {
  console.log('release: port 11434 busy or no request seen, no first-request figure');
}
console.log(`release: process start -> page drawn (coarse)      median ${median(rel.map((r) => r.drawn)).toFixed(0)} ms`);
if (loads.length) {
  console.log(`automation: navigation start -> load event end     median ${median(loads.map((l) => l.load)).toFixed(0)} ms`);
  const paints = loads.map((l) => l.paint).filter((x) => x !== null);
  if (paints.length) console.log(`automation: navigation start -> first contentful paint  median ${median(paints).toFixed(0)} ms`);
}
console.log(`PSS once up (median): shell ${kib(median(rel.map((r) => r.shell)))}, web ${kib(median(rel.map((r) => r.web)))}, network ${kib(median(rel.map((r) => r.network)))}, total ${kib(median(rel.map((r) => r.shell + r.web + r.network)))}`);
for (const bin of [RELEASE_BINARY, AUTOMATION_BINARY]) {
  try {
    console.log(`size ${bin.split('/').pop()}: ${(statSync(bin).size / 1024).toFixed(0)} KiB`);
  } catch { /* not built */ }
}
