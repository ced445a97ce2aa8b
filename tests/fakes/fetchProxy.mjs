// Fake cross-origin fetch proxy: "/get?url=" answers {contents, status} from a
// scripted map of address -> HTML, with knobs for errors and slowness. Like a
// pass-through proxy it hands on the target's own body and status, error pages
// included.
import { startServer, hold, sleep, writeSplit } from './base.mjs';

/** What a web server answers for an address it does not have. */
export const NOT_FOUND_PAGE =
  '<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 Not Found</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n';

/**
 * options: port (0 = any), host, pages ({ [address]: html | { html, httpCode, contentType } }).
 * An address missing from the map is a target answering 404 with its own error page.
 */
export async function start(options = {}) {
  const pages = new Map(Object.entries(options.pages ?? {}));
  const state = { failure: null, stallHead: 0, slowBody: null, delayMs: 0 };

  const server = await startServer(options.port ?? 0, options.host, async (req, res, rec) => {
    res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*');
    res.setHeader('Vary', 'Origin');
    if (req.method === 'OPTIONS') {
      res.setHeader('Access-Control-Allow-Methods', 'GET, OPTIONS');
      res.setHeader('Access-Control-Allow-Headers', req.headers['access-control-request-headers'] ?? '*');
      res.writeHead(204);
      return res.end();
    }
    if (rec.path !== '/get') {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      return res.end('Not Found');
    }
    if (state.delayMs) await sleep(state.delayMs);
    if (state.stallHead) {
      await hold(state.stallHead, res);
      if (res.destroyed) return undefined;
    }
    if (state.failure) {
      const f = state.failure;
      res.writeHead(f.status ?? 500, { 'Content-Type': f.contentType ?? 'text/html; charset=utf-8' });
      return res.end(typeof f.body === 'string' ? f.body : JSON.stringify(f.body ?? {}));
    }
    const address = rec.query.get('url') ?? '';
    const page = pages.get(address) ?? { html: NOT_FOUND_PAGE, httpCode: 404 };
    const entry = typeof page === 'string' ? { html: page } : page;
    const body = JSON.stringify({
      contents: entry.html,
      status: {
        url: address,
        content_type: entry.contentType ?? 'text/html; charset=utf-8',
        http_code: entry.httpCode ?? 200,
        response_time: 12,
        content_length: Buffer.byteLength(entry.html),
      },
    });
    res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' });
    if (state.slowBody) {
      res.flushHeaders();
      await writeSplit(res, body, { chunkBytes: state.slowBody.chunkBytes ?? 64, gapMs: state.slowBody.gapMs ?? 50 });
      return res.end();
    }
    return res.end(body);
  });

  return Object.assign(server, {
    pages,
    /** Adds or replaces one scripted page. */
    setPage(address, html) {
      pages.set(address, html);
    },
    /** Every answer gets this status and body (default: an HTML error page); null restores. */
    fail(spec = { status: 502, body: '<html><body><h1>502 Bad Gateway</h1></body></html>' }) {
      state.failure = spec;
    },
    restore() {
      state.failure = null;
      state.stallHead = 0;
      state.slowBody = null;
      state.delayMs = 0;
    },
    /** Holds the answer head for ms (Infinity = until the client gives up). */
    stallHead(ms = Infinity) {
      state.stallHead = ms;
    },
    /** Sends the body in pieces of chunkBytes with gapMs between them. */
    slowBody({ chunkBytes = 64, gapMs = 50 } = {}) {
      state.slowBody = { chunkBytes, gapMs };
    },
    setDelay(ms) {
      state.delayMs = ms;
    },
  });
}
