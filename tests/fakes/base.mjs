// Shared plumbing of the fake peers: a loopback HTTP server that records what it
// receives, can be taken down and brought back on the same port, and ends
// every held-open exchange on close so no test hangs on a stalled answer.
import http from 'node:http';

export const HOST = '127.0.0.1';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Waits `ms` (Infinity = until the server closes or the client goes away). With `releases`, a set
 * the caller keeps, the wait also ends when the caller runs the function it puts there.
 */
export function hold(ms, res, releases) {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      res.off('close', done);
      releases?.delete(done);
      resolve();
    };
    const timer = Number.isFinite(ms) ? setTimeout(done, ms) : undefined;
    res.on('close', done);
    releases?.add(done);
  });
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

/**
 * Starts a recording server on host (default 127.0.0.1) around `handler(req, res, record)`.
 * record: { method, path, query (URLSearchParams), rawQuery, headers, origin, body, json }.
 */
export async function startServer(port, host, handler) {
  const requests = [];
  const sockets = new Set();
  const address = host ?? HOST;
  let server;
  let current = port ?? 0;

  const listener = async (req, res) => {
    let record;
    try {
      const url = new URL(req.url, `http://${HOST}`);
      const raw = await readBody(req);
      const body = raw.toString('utf8');
      let json;
      try {
        json = body ? JSON.parse(body) : undefined;
      } catch {
        json = undefined;
      }
      record = {
        method: req.method,
        path: url.pathname,
        query: url.searchParams,
        rawQuery: url.search.startsWith('?') ? url.search.slice(1) : url.search,
        headers: { ...req.headers },
        origin: req.headers.origin,
        body,
        json,
      };
      requests.push(record);
      await handler(req, res, record);
    } catch (err) {
      if (!res.headersSent) {
        res.writeHead(500, { 'Content-Type': 'text/plain' });
      }
      res.end(String(err && err.stack ? err.stack : err));
    }
  };

  const listen = () =>
    new Promise((resolve, reject) => {
      server = http.createServer(listener);
      server.keepAliveTimeout = 1000;
      server.on('connection', (s) => {
        sockets.add(s);
        s.on('close', () => sockets.delete(s));
      });
      server.once('error', reject);
      server.listen(current, address, () => {
        current = server.address().port;
        resolve();
      });
    });

  const stop = () =>
    new Promise((resolve) => {
      if (!server) return resolve();
      const s = server;
      server = undefined;
      s.close(() => resolve());
      for (const sock of sockets) sock.destroy();
    });

  await listen();
  return {
    get port() {
      return current;
    },
    get host() {
      return address;
    },
    get url() {
      return `http://${address}:${current}`;
    },
    requests,
    /** Requests whose path ends with `suffix` (for example a method name). */
    requestsTo(suffix) {
      return requests.filter((r) => r.path.endsWith(suffix) && r.method !== 'OPTIONS');
    },
    clearRequests() {
      requests.length = 0;
    },
    /** Stops listening and cuts every open connection: later requests are refused. */
    down: stop,
    /** Listens again on the same port. */
    async up() {
      if (!server) await listen();
    },
    /** Cuts the open connections without closing the listener (a peer dying mid-answer). */
    dropConnections() {
      for (const sock of sockets) sock.destroy();
    },
    close: stop,
  };
}

/** Writes `text` in pieces split at the given byte offsets, pausing between them so each goes out on its own. */
export async function writeSplit(res, buf, { splits = [], chunkBytes = 0, gapMs = 5 } = {}) {
  const bytes = Buffer.isBuffer(buf) ? buf : Buffer.from(buf, 'utf8');
  let points = [...splits];
  if (chunkBytes > 0) {
    for (let i = chunkBytes; i < bytes.length; i += chunkBytes) points.push(i);
  }
  points = [...new Set(points)].filter((p) => p > 0 && p < bytes.length).sort((a, b) => a - b);
  let at = 0;
  for (const p of [...points, bytes.length]) {
    if (res.destroyed) return;
    res.write(bytes.subarray(at, p));
    at = p;
    if (p < bytes.length && gapMs > 0) await sleep(gapMs);
  }
}
