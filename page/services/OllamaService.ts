import { ref, type Ref } from 'vue';
import { DEFAULT_OLLAMA_PORT, LOOPBACK_HOST } from '../config';
import { storageService } from './StorageService';
import type { ModelInfo, PostScore, UserSettings } from '../types';
import { messageOf } from '../errors';

export const isOllamaConnected: Ref<boolean> = ref(false);
export const availableModels: Ref<ModelInfo[]> = ref([]);

const DEFAULT_URL = `http://${LOOPBACK_HOST}:${DEFAULT_OLLAMA_PORT}`;
const CONNECTION_TIMEOUT = 5000;
const TIMEOUT_TEXT = 'Generation timeout - Ollama is responding slowly. Check if model is loaded or try a lighter model.';

export interface SettingsSource {
  getSettings(): Promise<UserSettings | null>;
}

/**
 * Adds the line's `response` piece; answers the parsed line, or undefined when it is skipped.
 * A line with an error text fails the generation: the server reports a runner
 * failure that way, with status 200, and the text before it is no answer.
 */
function takeLine(line: string, into: string[], failure: string): unknown {
  const text = line.trim();
  if (!text) return undefined;
  let value: unknown;
  try {
    value = JSON.parse(text);
    if (value === null) throw new Error('null line');
  } catch (err) {
    console.debug(failure, text, err);
    return undefined;
  }
  const error = (value as { error?: unknown }).error;
  if (typeof error === 'string' && error !== '') throw new Error(error);
  const piece = (value as { response?: unknown }).response;
  if (typeof piece === 'string' && piece !== '') into.push(piece);
  return value;
}

/**
 * Joins the `response` pieces of a streamed generation. Bytes are decoded as
 * they come so a character split across chunks survives; a line split across
 * chunks waits in the buffer until its line feed arrives.
 */
export async function readGenerationStream(body: ReadableStream<Uint8Array>): Promise<string> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  const pieces: string[] = [];
  let buffer = '';
  let last: unknown;
  const keep = (line: string, failure: string): void => {
    const value = takeLine(line, pieces, failure);
    if (value !== undefined) last = value;
  };
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const from = buffer.length;
      buffer += decoder.decode(value, { stream: true });
      let start = 0;
      let nl = buffer.indexOf('\n', from);
      while (nl !== -1) {
        keep(buffer.slice(start, nl), 'Failed to parse JSON line:');
        start = nl + 1;
        nl = buffer.indexOf('\n', start);
      }
      buffer = buffer.slice(start);
    }
  } catch (err) {
    reader.cancel().catch(() => undefined);
    throw err;
  }
  buffer += decoder.decode();
  if (buffer.trim()) keep(buffer, 'Failed to parse final buffer:');
  // The engine ends a chunked body cut by the peer as if it were complete; a
  // last line that still says more is coming is the only trace of the cut.
  if ((last as { done?: unknown } | undefined)?.done === false) {
    throw new Error('The answer stream ended before the answer was complete');
  }
  return pieces.join('');
}

/** ECMAScript parseInt without a radix: sign, decimal digits, or hex after 0x. */
function readScore(answer: string): number {
  const value = parseInt(answer.trim());
  if (Number.isNaN(value) || value < 0 || value > 100) throw new Error('Invalid score returned');
  return value;
}

export class OllamaService {
  ollamaUrl = DEFAULT_URL;

  constructor(private readonly settings: SettingsSource = storageService) {}

  async loadSettings(): Promise<void> {
    try {
      const record = await this.settings.getSettings();
      if (record && record.ollamaHost) {
        this.ollamaUrl = `http://${record.ollamaHost}:${record.ollamaPort || DEFAULT_OLLAMA_PORT}`;
      } else {
        this.ollamaUrl = DEFAULT_URL;
      }
    } catch (err) {
      console.error('Failed to load Ollama settings:', err);
      this.ollamaUrl = DEFAULT_URL;
    }
  }

  async testConnection(): Promise<boolean> {
    await this.loadSettings();
    const url = `${this.ollamaUrl}/api/tags`;
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), CONNECTION_TIMEOUT);
    try {
      const response = await fetch(url, { signal: controller.signal });
      if (!response.ok) {
        response.body?.cancel().catch(() => undefined);
        isOllamaConnected.value = false;
        availableModels.value = [];
        return false;
      }
      const data = (await response.json()) as { models?: unknown } | null;
      availableModels.value = Array.isArray(data?.models) ? (data.models as ModelInfo[]) : [];
      isOllamaConnected.value = true;
      return true;
    } catch (err) {
      console.error('Fetch error connecting to Ollama at', `${url}:`, messageOf(err));
      isOllamaConnected.value = false;
      availableModels.value = [];
      return false;
    } finally {
      clearTimeout(timer);
    }
  }

  isConnected(): boolean {
    return isOllamaConnected.value;
  }

  async generate(prompt: string, model: string, timeout = 300000, contextSize = 4096): Promise<string> {
    if (!isOllamaConnected.value) throw new Error('Ollama is not available');
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeout);
    try {
      const response = await fetch(`${this.ollamaUrl}/api/generate`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ model, prompt, stream: true, options: { num_ctx: contextSize } }),
        signal: controller.signal,
      });
      if (!response.ok) {
        response.body?.cancel().catch(() => undefined);
        throw new Error(`Ollama error: ${response.statusText}`);
      }
      if (!response.body) throw new Error('No response body');
      return await readGenerationStream(response.body);
    } catch (err) {
      const text = messageOf(err);
      if (controller.signal.aborted || String(err).includes('AbortError') || text.includes('timeout') || text.includes('AbortError')) {
        throw new Error(TIMEOUT_TEXT);
      }
      throw new Error(`Generation failed: ${text}`);
    } finally {
      clearTimeout(timer);
    }
  }

  async extractKeywords(text: string, model: string): Promise<string[]> {
    if (!this.isConnected()) throw new Error('Ollama is not available');
    try {
      const prompt = [
        'Extract 5-10 key search terms from the following text. Return ONLY the keywords separated by commas, no other text.',
        '',
        `Text: ${text}`,
        '',
        'Keywords:',
      ].join('\n');
      const answer = await this.generate(prompt, model);
      return answer
        .split(',')
        .map((term) => term.trim())
        .filter((term) => term !== '');
    } catch (err) {
      console.error('Failed to extract keywords:', err);
      throw new Error(`Keyword extraction failed: ${messageOf(err)}`);
    }
  }

  async scoreRelevance(text: string, topic: string, model: string, timeout = 300000, contextSize = 2048): Promise<PostScore> {
    if (!this.isConnected()) throw new Error('Ollama is not available');
    try {
      const prompt = [
        'You are an expert at analyzing social media posts.',
        '',
        `Topic: ${topic}`,
        '',
        `Post: "${text}"`,
        '',
        "Rate this post's relevance to the topic on a scale of 0-100 where:",
        '- 0-20: Completely irrelevant spam',
        '- 21-40: Tangentially related',
        '- 41-60: Somewhat relevant',
        '- 61-80: Very relevant',
        '- 81-100: Highly relevant and on-topic',
        '',
        'Respond with ONLY a single number (0-100) and nothing else.',
      ].join('\n');
      const relevance = readScore(await this.generate(prompt, model, timeout, contextSize));
      return { relevance, isSpam: relevance < 30 };
    } catch (err) {
      console.error('Failed to score relevance:', err);
      throw new Error(`Scoring failed: ${messageOf(err)}`);
    }
  }

  async generateReply(postText: string, voice: string, model: string): Promise<string> {
    if (!this.isConnected()) throw new Error('Ollama is not available');
    try {
      const prompt = [
        'You are a helpful community member on Bluesky with the following personality/voice:',
        `"${voice}"`,
        '',
        'A user posted:',
        `"${postText}"`,
        '',
        'Write a thoughtful, engaging reply that continues the conversation naturally. Keep it under 300 characters. Be authentic and add value to the discussion.',
      ].join('\n');
      return (await this.generate(prompt, model)).trim();
    } catch (err) {
      console.error('Failed to generate reply:', err);
      throw new Error(`Reply generation failed: ${messageOf(err)}`);
    }
  }
}

export const ollamaService = new OllamaService();
