// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { ndjsonLines, start, tokenize, type ModelServer, type Reply } from '../../tests/fakes/modelServer.mjs';
import { OllamaService, availableModels, isOllamaConnected, readGenerationStream } from './OllamaService';
import type { UserSettings } from '../types';
import { drive, onDrivenClock, settlesAt, useDrivenClock } from '../clockTestKit';

const TIMEOUT_TEXT = 'Generation timeout - Ollama is responding slowly. Check if model is loaded or try a lighter model.';

function settingsFor(host: string, port: number | ''): UserSettings {
  return { theme: 'light', ollamaHost: host, ollamaPort: port, selectedModel: '', scoringModel: '', brandVoice: '', authorBio: '' };
}

const streamOf = (chunks: Uint8Array[]) =>
  new ReadableStream<Uint8Array>({
    start(c) {
      for (const chunk of chunks) c.enqueue(chunk);
      c.close();
    },
  });

const bytes = (s: string) => new TextEncoder().encode(s);

let srv: ModelServer;
let svc: OllamaService;
let settings: UserSettings | null;

beforeAll(async () => {
  srv = await start();
  vi.spyOn(console, 'debug').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterAll(() => srv.close());
beforeEach(async () => {
  srv.clearRequests();
  srv.setStream(null);
  srv.failTags(null);
  srv.setModels([{ name: 'llama3.2:latest' }, { name: 'tiny' }]);
  settings = settingsFor('127.0.0.1', srv.port);
  svc = new OllamaService({ getSettings: async () => settings });
  expect(await testConnection()).toBe(true);
});

// On fake time: a busy machine must not run out the 5 s of the connection test.
const testConnection = () => onDrivenClock(() => svc.testConnection());

describe('stream parser', () => {
  const whole = `${ndjsonLines('m', ['Grüße', ' 🌍', ' ok']).join('\n')}\n`;
  const wholeBytes = bytes(whole);

  it('gives the same text at every split point of the stream', async () => {
    for (let at = 0; at <= wholeBytes.length; at++) {
      const text = await readGenerationStream(streamOf([wholeBytes.slice(0, at), wholeBytes.slice(at)]));
      expect(text, `split at ${at}`).toBe('Grüße 🌍 ok');
    }
    const oneByOne = Array.from(wholeBytes, (b) => Uint8Array.of(b));
    expect(await readGenerationStream(streamOf(oneByOne))).toBe('Grüße 🌍 ok');
  });

  it.each([
    { name: 'CRLF lines', raw: '{"response":"a"}\r\n{"response":"b"}\r\n', text: 'ab' },
    { name: 'last line without line feed', raw: '{"response":"a"}\n{"response":"b"}', text: 'ab' },
    { name: 'blank and white-space lines', raw: '\n  \n{"response":"a"}\n\t\n\n{"response":"b"}\n  ', text: 'ab' },
    { name: 'non-JSON lines skipped', raw: 'garbage\n{"response":"a"}\n{broken\nnull\n{"response":"b"}\n', text: 'ab' },
    { name: 'unparsable final buffer', raw: '{"response":"a"}\n{"response":"b', text: 'a' },
    { name: 'no response members', raw: '{"done":false}\n{"done":true}\n', text: '' },
    { name: 'an empty error text adds nothing', raw: '{"response":"a","error":""}\n{"response":"b"}\n', text: 'ab' },
    { name: 'non-text and empty responses', raw: '{"response":5}\n{"response":""}\n[1]\n"str"\n{"response":"x"}\n', text: 'x' },
    { name: 'empty stream', raw: '', text: '' },
  ])('$name', async ({ raw, text }) => {
    expect(await readGenerationStream(streamOf([bytes(raw)]))).toBe(text);
  });

  const CUT = 'The answer stream ended before the answer was complete';
  it.each([
    { name: 'an error line mid-stream', raw: '{"response":"a"}\n{"error":"out of memory"}\n{"response":"b"}\n', error: 'out of memory' },
    { name: 'an error line as the final buffer', raw: '{"response":"a"}\n{"error":"out of memory"}', error: 'out of memory' },
    { name: 'an error line alone', raw: '{"error":"out of memory"}\n', error: 'out of memory' },
    { name: 'an end after a line that says more is coming', raw: '{"response":"a","done":false}\n', error: CUT },
    { name: 'an end inside the line after it', raw: '{"response":"a","done":false}\n{"response":"b","do', error: CUT },
  ])('$name fails the answer', async ({ raw, error }) => {
    await expect(readGenerationStream(streamOf([bytes(raw)]))).rejects.toThrow(new Error(error));
  });
});

describe('generate over a socket', () => {
  it('sends the request body in order with the context size', async () => {
    srv.setAnswer(() => 'fine');
    await expect(svc.generate('hello', 'tiny', 60000, 2048)).resolves.toBe('fine');
    const [req] = srv.generateRequests();
    expect(req.headers['content-type']).toBe('application/json');
    expect(req.body).toBe('{"model":"tiny","prompt":"hello","stream":true,"options":{"num_ctx":2048}}');
    await svc.generate('x', 'tiny');
    expect(srv.generateRequests()[1].json.options).toEqual({ num_ctx: 4096 });
  });

  const answer = 'naïve café ☕ done';
  const body = Buffer.from(
    ndjsonLines('tiny', tokenize(answer))
      .map((l) => `${l}\n`)
      .join(''),
  );
  const inside = (ch: string, k: number) => body.indexOf(Buffer.from(ch)) + k;

  it.each<{ name: string; reply: Reply }>([
    {
      name: 'inside multi-byte characters and JSON lines',
      reply: { text: answer, splits: [inside('ï', 1), inside('☕', 1), inside('☕', 2), inside('"done"', 3)] },
    },
    { name: 'every 3 bytes', reply: { text: answer, chunkBytes: 3, gapMs: 1 } },
  ])('joins pieces split $name', async ({ reply }) => {
    srv.setAnswer(() => reply);
    // The server's pauses between pieces run on fake time too.
    await expect(onDrivenClock(() => svc.generate('p', 'tiny'))).resolves.toBe(answer);
  });

  // The default deadline on fake time: `at` pins when the answer gives up.
  it.each<{ name: string; reply: Reply; error: string; at?: number }>([
    { name: 'stalled head', reply: { text: 'x', stallHead: true }, error: TIMEOUT_TEXT, at: 300000 },
    { name: 'stalled body', reply: { text: 'part one part two', stallAfterBytes: 90 }, error: TIMEOUT_TEXT, at: 300000 },
    {
      name: 'slow body past the deadline',
      reply: { text: 'a b c d e f g h i j k l', chunkBytes: 20, gapMs: 40000 },
      error: TIMEOUT_TEXT,
      at: 300000,
    },
    { name: 'error status', reply: { status: 404, statusText: 'Not Found' }, error: 'Generation failed: Ollama error: Not Found' },
    {
      name: 'server error status',
      reply: { status: 500, statusText: 'Internal Server Error', body: { error: 'boom' } },
      error: 'Generation failed: Ollama error: Internal Server Error',
    },
    {
      name: 'a failure that speaks of a timeout',
      reply: { lines: [JSON.stringify({ error: 'llama runner: context timeout' })] },
      error: TIMEOUT_TEXT,
    },
    {
      name: 'a failure that speaks of an AbortError',
      reply: { lines: [JSON.stringify({ error: 'AbortError: runner gone' })] },
      error: TIMEOUT_TEXT,
    },
    {
      name: 'a clean end while the last line says more is coming',
      reply: { lines: ndjsonLines('tiny', ['one', ' two']).slice(0, 2) },
      error: 'Generation failed: The answer stream ended before the answer was complete',
    },
  ])('$name', async ({ reply, error, at }) => {
    srv.setAnswer(() => reply);
    const clock = useDrivenClock(100);
    try {
      const call = svc.generate('p', 'tiny');
      await expect(at ? settlesAt(call, at) : drive(call)).rejects.toThrow(new Error(error));
    } finally {
      clock.restore();
    }
  });

  it('a stream cut off or a server gone fails with the network text', async () => {
    srv.setAnswer(() => ({ text: 'one two three four', dropAfterBytes: 60 }));
    const cut = (await onDrivenClock(() => svc.generate('p', 'tiny')).catch((e: Error) => e)) as Error;
    expect(cut.message).toMatch(/^Generation failed: ./);

    const other = await start();
    const gone = new OllamaService({ getSettings: async () => settingsFor('127.0.0.1', other.port) });
    await gone.loadSettings();
    await other.close();
    const refused = (await gone.generate('p', 'tiny').catch((e: Error) => e)) as Error;
    expect(refused.message).toMatch(/^Generation failed: ./);
    expect(refused.message).not.toBe(TIMEOUT_TEXT);
  });

  it('refuses while not connected and sends nothing', async () => {
    srv.failTags({ status: 404, body: '404 page not found', contentType: 'text/plain' });
    expect(await testConnection()).toBe(false);
    srv.clearRequests();
    await expect(svc.generate('p', 'tiny')).rejects.toThrow(new Error('Ollama is not available'));
    for (const task of [
      () => svc.extractKeywords('t', 'm'),
      () => svc.scoreRelevance('t', 'x', 'm'),
      () => svc.generateReply('t', 'v', 'm'),
    ]) {
      await expect(task()).rejects.toThrow(new Error('Ollama is not available'));
    }
    expect(srv.requests).toHaveLength(0);
  });
});

describe('address and connection test', () => {
  it.each([
    { record: null, url: 'http://localhost:11434' },
    { record: settingsFor('', 9999), url: 'http://localhost:11434' },
    { record: settingsFor('gpu-box', ''), url: 'http://gpu-box:11434' },
    { record: settingsFor('gpu-box', 0), url: 'http://gpu-box:11434' },
    { record: settingsFor(' spaced ', 1234), url: 'http:// spaced :1234' },
  ])('$url', async ({ record, url }) => {
    settings = record;
    await svc.loadSettings();
    expect(svc.ollamaUrl).toBe(url);
  });

  it('falls back to the default address when the settings cannot be read', async () => {
    const broken = new OllamaService({ getSettings: () => Promise.reject(new Error('no disk')) });
    broken.ollamaUrl = 'http://elsewhere:1';
    await broken.loadSettings();
    expect(broken.ollamaUrl).toBe('http://localhost:11434');
  });

  it.each([
    { name: 'models listed', setup: () => undefined, ok: true, models: ['llama3.2:latest', 'tiny'] },
    { name: 'no models member', setup: () => srv.setModels(undefined), ok: true, models: [] },
    { name: '404', setup: () => srv.failTags({ status: 404, body: 'nope' }), ok: false, models: [] },
    { name: 'body not JSON', setup: () => srv.failTags({ status: 200, body: '<html>', contentType: 'text/html' }), ok: false, models: [] },
    { name: 'nothing listening', setup: () => (settings = settingsFor('127.0.0.1', 1)), ok: false, models: [] },
  ])('$name', async ({ setup, ok, models }) => {
    setup();
    expect(await testConnection()).toBe(ok);
    expect(isOllamaConnected.value).toBe(ok);
    expect(svc.isConnected()).toBe(ok);
    expect(availableModels.value.map((m) => m.name)).toEqual(models);
  });

  it('gives up on a silent server after 5 s', async () => {
    srv.setDelay(10000);
    const clock = useDrivenClock(100);
    try {
      expect(await settlesAt(svc.testConnection(), 5000)).toBe(false);
    } finally {
      clock.restore();
      srv.setDelay(0);
    }
    expect(isOllamaConnected.value).toBe(false);
    expect(availableModels.value).toEqual([]);
  });

  it('asks /api/tags with no header of its own', async () => {
    srv.clearRequests();
    await testConnection();
    const [req] = srv.requestsTo('/api/tags');
    expect(req.method).toBe('GET');
    expect(req.headers['content-type']).toBeUndefined();
    expect(req.body).toBe('');
  });
});

describe('prompt tasks', () => {
  const promptOf = () => srv.generateRequests().at(-1)!.json;

  it('keyword prompt and splitting', async () => {
    const cases = [
      { answer: '  alpha ,beta,, gamma delta ,', terms: ['alpha', 'beta', 'gamma delta'] },
      { answer: 'just one', terms: ['just one'] },
      { answer: '', terms: [] },
      { answer: 'a,a,\nb', terms: ['a', 'a', 'b'] },
      { answer: 'x\ny, z', terms: ['x\ny', 'z'] },
    ];
    for (const { answer, terms } of cases) {
      srv.setAnswer(() => ({ pieces: answer ? [answer] : [] }));
      expect(await svc.extractKeywords('About "cats" & dogs', 'tiny')).toEqual(terms);
    }
    expect(promptOf().prompt).toBe(
      'Extract 5-10 key search terms from the following text. Return ONLY the keywords separated by commas, no other text.\n\nText: About "cats" & dogs\n\nKeywords:',
    );
    expect(promptOf().options).toEqual({ num_ctx: 4096 });
  });

  it('relevance prompt', async () => {
    srv.setAnswer(() => '50');
    await svc.scoreRelevance('He said "hi"\nthen left', ' my topic ', 'tiny', 60000, 2048);
    expect(promptOf().prompt).toBe(
      [
        'You are an expert at analyzing social media posts.',
        '',
        'Topic:  my topic ',
        '',
        'Post: "He said "hi"\nthen left"',
        '',
        "Rate this post's relevance to the topic on a scale of 0-100 where:",
        '- 0-20: Completely irrelevant spam',
        '- 21-40: Tangentially related',
        '- 41-60: Somewhat relevant',
        '- 61-80: Very relevant',
        '- 81-100: Highly relevant and on-topic',
        '',
        'Respond with ONLY a single number (0-100) and nothing else.',
      ].join('\n'),
    );
    expect(promptOf().options).toEqual({ num_ctx: 2048 });
  });

  it.each([
    { answer: '100', score: { relevance: 100, isSpam: false } },
    { answer: '29', score: { relevance: 29, isSpam: true } },
    { answer: '30', score: { relevance: 30, isSpam: false } },
    { answer: '0', score: { relevance: 0, isSpam: true } },
    { answer: '  42/100', score: { relevance: 42, isSpam: false } },
    { answer: '42.', score: { relevance: 42, isSpam: false } },
    { answer: '85\nBecause it is on topic.', score: { relevance: 85, isSpam: false } },
    { answer: '+7', score: { relevance: 7, isSpam: true } },
    { answer: '0x1F', score: { relevance: 31, isSpam: false } },
    { answer: '1e3', score: { relevance: 1, isSpam: true } },
    { answer: '101', error: 'Scoring failed: Invalid score returned' },
    { answer: '-1', error: 'Scoring failed: Invalid score returned' },
    { answer: 'Score: 80', error: 'Scoring failed: Invalid score returned' },
    { answer: '', error: 'Scoring failed: Invalid score returned' },
    { answer: '0x65', error: 'Scoring failed: Invalid score returned' },
  ])('score answer $answer', async ({ answer, score, error }) => {
    srv.setAnswer(() => ({ pieces: answer ? [answer] : [] }));
    const call = svc.scoreRelevance('post', 'topic', 'tiny');
    if (error) await expect(call).rejects.toThrow(new Error(error));
    else await expect(call).resolves.toEqual(score);
  });

  it('reply prompt, trimmed answer with its quotes kept', async () => {
    srv.setAnswer(() => ({ pieces: ['\n\n  "Great', ' point!"  \n'] }));
    await expect(svc.generateReply('I "love" tests', 'friendly, brief', 'tiny')).resolves.toBe('"Great point!"');
    expect(promptOf().prompt).toBe(
      'You are a helpful community member on Bluesky with the following personality/voice:\n"friendly, brief"\n\nA user posted:\n"I "love" tests"\n\nWrite a thoughtful, engaging reply that continues the conversation naturally. Keep it under 300 characters. Be authentic and add value to the discussion.',
    );
    expect(promptOf().options).toEqual({ num_ctx: 4096 });
  });

  it.each([
    { task: () => svc.extractKeywords('t', 'tiny'), prefix: 'Keyword extraction failed: ', deadline: 300000 },
    { task: () => svc.scoreRelevance('t', 'x', 'tiny', 60000), prefix: 'Scoring failed: ', deadline: 60000 },
    { task: () => svc.generateReply('t', 'v', 'tiny'), prefix: 'Reply generation failed: ', deadline: 300000 },
  ])('nests the generation failure under $prefix', async ({ task, prefix, deadline }) => {
    srv.setAnswer(() => ({ status: 404, statusText: 'Not Found' }));
    await expect(task()).rejects.toThrow(new Error(`${prefix}Generation failed: Ollama error: Not Found`));
    // A runner failure comes as a line of a 200 stream, after part of the answer or alone.
    const failure = JSON.stringify({ error: 'llama runner process has terminated: signal: killed' });
    for (const before of [[JSON.stringify({ model: 'tiny', response: '8', done: false })], []]) {
      srv.setAnswer(() => ({ lines: [...before, failure] }));
      await expect(task()).rejects.toThrow(new Error(`${prefix}Generation failed: llama runner process has terminated: signal: killed`));
    }
    srv.setAnswer(() => ({ text: 'x', stallHead: true }));
    const clock = useDrivenClock(100);
    try {
      await expect(settlesAt<unknown>(task(), deadline)).rejects.toThrow(new Error(`${prefix}${TIMEOUT_TEXT}`));
    } finally {
      clock.restore();
    }
  });
});
