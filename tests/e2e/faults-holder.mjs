// A stand-in for the model server that holds every model-list request until
// released, so the page's start-up stays at its connection test for as long
// as a test needs.
import http from 'node:http';

export async function startTagsHolder(port) {
  const held = [];
  const server = http.createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*');
    if (req.url === '/api/tags') held.push(res);
    else res.writeHead(503).end();
  });
  await new Promise((ok, no) => server.once('error', no).listen(port, '127.0.0.1', ok));
  return {
    get waiting() {
      return held.length;
    },
    /** Answers every held request with an empty model list and stops listening. */
    async release() {
      for (const res of held.splice(0)) res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"models":[]}');
      server.closeAllConnections?.();
      await new Promise((ok) => server.close(() => ok()));
    },
  };
}
