// Fake Ollama-style model server: "/api/tags" and a streamed "/api/generate"
// (NDJSON), with the CORS rules of a stock Ollama and knobs for chunking,
// delays, stalls, scripted answers and dying mid-run.
import { startServer, hold, sleep, writeSplit } from './base.mjs';

/**
 * The origins a default Ollama accepts (its built-in allow list). The stock list also takes
 * the schemes of a few other desktop frameworks' and code editors' web views, which this
 * page never comes from, so the fake leaves them out.
 */
export function ollamaAllowsOrigin(origin) {
  if (!origin) return true;
  if (/^(app|file):\/\//.test(origin)) return true;
  return /^https?:\/\/(localhost|127\.0\.0\.1|0\.0\.0\.0|\[::1\])(:\d+)?$/.test(origin);
}

export const DEFAULT_MODELS = [
  { name: 'llama3.2:latest', size: 2019393189 },
  { name: 'qwen2.5:0.5b', size: 397821319 },
];

function modelEntry(m) {
  return {
    name: m.name,
    model: m.name,
    modified_at: '2026-11-30T10:00:00.000000000Z',
    size: m.size ?? 1000000,
    digest: 'a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72',
    details: {
      parent_model: '',
      format: 'gguf',
      family: 'llama',
      families: ['llama'],
      parameter_size: '3.2B',
      quantization_level: 'Q4_K_M',
    },
  };
}

/** Splits a text into word-sized pieces the way a model emits tokens. */
export function tokenize(text) {
  return text.match(/\s*\S+|\s+$/g) ?? (text ? [text] : []);
}

/**
 * The NDJSON lines Ollama streams for an answer: one line per piece, then the
 * closing line with done true.
 */
export function ndjsonLines(model, pieces) {
  const created = '2026-12-15T10:00:00.000000000Z';
  const lines = pieces.map((p) => JSON.stringify({ model, created_at: created, response: p, done: false }));
  lines.push(
    JSON.stringify({
      model,
      created_at: created,
      response: '',
      done: true,
      done_reason: 'stop',
      context: [1, 2, 3],
      total_duration: 123456789,
      load_duration: 1234567,
      prompt_eval_count: 26,
      prompt_eval_duration: 2345678,
      eval_count: pieces.length,
      eval_duration: 3456789,
    }),
  );
  return lines;
}

/** Ollama's answer to a model it does not have (404). */
export const modelNotFound = (name) => ({ error: `model '${name}' not found` });

/** Whether a model name names one of the listed models; a name without a tag means ":latest". */
export function listsModel(models, name) {
  const wanted = name.includes(':') ? name : `${name}:latest`;
  return (models ?? []).some((m) => m.name === name || m.name === wanted);
}

/**
 * options: port (0 = any), host, models ([{name}]; a generation for a model not listed answers 404
 * as Ollama does), answer(request) → reply.
 * A reply is a text (streamed in word pieces), or a record:
 *   { text } | { pieces: [...] } | { raw: 'exact bytes of the body' } | { lines: ['raw line', ...] }
 *   { status, body, statusText } for an error status before any stream
 *   plus per-answer { splits: [byte offsets], chunkBytes, gapMs, headDelayMs, stallHead, stallAfterBytes, dropAfterBytes }.
 * request: { model, prompt, stream, options, body }.
 */
export async function start(options = {}) {
  const state = {
    models: options.models ?? DEFAULT_MODELS,
    answer: options.answer ?? ((r) => `Echo: ${r.prompt.slice(0, 40)}`),
    tags: null, // { status, body } to fail /api/tags
    delayMs: 0,
    holdTags: false, // hold every /api/tags answer until releaseTags
    stream: {}, // defaults merged into every answer
    downAfter: Infinity, // generate requests answered before the server dies
  };
  let generated = 0;
  const heldTags = new Set();

  const server = await startServer(options.port ?? 0, options.host, async (req, res, rec) => {
    const origin = req.headers.origin;
    if (origin) {
      if (!ollamaAllowsOrigin(origin)) {
        res.writeHead(403);
        return res.end();
      }
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Vary', 'Origin');
    }
    if (req.method === 'OPTIONS') {
      res.setHeader('Access-Control-Allow-Methods', 'GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS');
      res.setHeader('Access-Control-Allow-Headers', 'Authorization,Content-Type,User-Agent,Accept,X-Requested-With');
      res.setHeader('Access-Control-Max-Age', '43200');
      res.writeHead(204);
      return res.end();
    }
    if (state.delayMs > 0) await sleep(state.delayMs);

    if (rec.path === '/api/tags' && (req.method === 'GET' || req.method === 'HEAD')) {
      if (state.holdTags) {
        await hold(Infinity, res, heldTags);
        if (res.destroyed) return undefined;
      }
      if (state.tags) {
        res.writeHead(state.tags.status, { 'Content-Type': state.tags.contentType ?? 'application/json; charset=utf-8' });
        return res.end(typeof state.tags.body === 'string' ? state.tags.body : JSON.stringify(state.tags.body ?? {}));
      }
      res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' });
      return res.end(JSON.stringify(state.models === undefined ? {} : { models: state.models.map(modelEntry) }));
    }

    if (rec.path === '/api/generate' && req.method === 'POST') {
      generated += 1;
      if (generated > state.downAfter) {
        server.down();
        return undefined;
      }
      const request = {
        model: rec.json?.model,
        prompt: rec.json?.prompt ?? '',
        stream: rec.json?.stream,
        options: rec.json?.options,
        body: rec.json,
      };
      if (!request.model) {
        res.writeHead(400, { 'Content-Type': 'application/json; charset=utf-8' });
        return res.end(JSON.stringify({ error: 'model is required' }));
      }
      if (!listsModel(state.models, request.model)) {
        res.writeHead(404, { 'Content-Type': 'application/json; charset=utf-8' });
        return res.end(JSON.stringify(modelNotFound(request.model)));
      }
      let reply = await state.answer(request);
      if (typeof reply === 'string') reply = { text: reply };
      reply = { ...state.stream, ...reply };

      if (reply.headDelayMs) await sleep(reply.headDelayMs);
      if (reply.stallHead) {
        await hold(reply.stallHead === true ? Infinity : reply.stallHead, res);
        if (res.destroyed) return undefined;
      }
      if (reply.status) {
        const body = reply.body ?? modelNotFound(request.model);
        const head = { 'Content-Type': 'application/json; charset=utf-8' };
        if (reply.statusText) res.writeHead(reply.status, reply.statusText, head);
        else res.writeHead(reply.status, head);
        return res.end(typeof body === 'string' ? body : JSON.stringify(body));
      }

      let bytes;
      if (reply.raw !== undefined) bytes = Buffer.from(reply.raw, 'utf8');
      else {
        const lines = reply.lines ?? ndjsonLines(request.model, reply.pieces ?? tokenize(reply.text ?? ''));
        bytes = Buffer.from(lines.map((l) => `${l}\n`).join(''), 'utf8');
      }

      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
      res.flushHeaders();
      const cut = reply.stallAfterBytes ?? reply.dropAfterBytes;
      const first = cut === undefined ? bytes : bytes.subarray(0, cut);
      await writeSplit(res, first, { splits: reply.splits ?? [], chunkBytes: reply.chunkBytes ?? 0, gapMs: reply.gapMs ?? 5 });
      if (reply.dropAfterBytes !== undefined) {
        await sleep(reply.gapMs ?? 5);
        res.socket?.destroy();
        return undefined;
      }
      if (reply.stallAfterBytes !== undefined) {
        await hold(reply.stallMs ?? Infinity, res);
        if (res.destroyed) return undefined;
        res.write(bytes.subarray(cut));
      }
      return res.end();
    }

    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    return res.end('404 page not found');
  });

  const up = server.up;
  return Object.assign(server, {
    async up() {
      state.downAfter = Infinity;
      await up();
    },
    /** Replaces the answer function: (request) => reply (see start). */
    setAnswer(fn) {
      state.answer = fn;
    },
    /** Replaces the model list (also the models it generates with); undefined makes /api/tags answer {} (no models member) and refuses every model. */
    setModels(list) {
      state.models = list;
    },
    /** Makes /api/tags answer this status and body; null restores it. */
    failTags(spec) {
      state.tags = spec;
    },
    /** Holds every model-list answer from now on, until releaseTags() or until the client gives up. */
    holdTags() {
      state.holdTags = true;
    },
    /** How many model-list answers are held now. */
    heldTagsCount() {
      return heldTags.size;
    },
    /** Answers the held model-list requests and holds no more. */
    releaseTags() {
      state.holdTags = false;
      for (const release of [...heldTags]) release();
    },
    /** Every answer waits this long before its head. */
    setDelay(ms) {
      state.delayMs = ms;
    },
    /** Stream knobs applied to every generation (splits, chunkBytes, gapMs, stallHead, ...). */
    setStream(knobs) {
      state.stream = knobs ?? {};
    },
    /** After n more generations the server goes down (the next one is refused mid-run). */
    goDownAfter(n) {
      state.downAfter = generated + n;
    },
    generateRequests() {
      return server.requestsTo('/api/generate');
    },
  });
}
