import type { FakeServer } from './base.mjs';

export interface GenerateRequest {
  model: string;
  prompt: string;
  stream: unknown;
  options: any;
  body: any;
}

export interface StreamKnobs {
  splits?: number[];
  chunkBytes?: number;
  gapMs?: number;
  headDelayMs?: number;
  stallHead?: boolean | number;
  stallAfterBytes?: number;
  stallMs?: number;
  dropAfterBytes?: number;
}

export interface Reply extends StreamKnobs {
  text?: string;
  pieces?: string[];
  lines?: string[];
  raw?: string;
  status?: number;
  statusText?: string;
  body?: unknown;
}

export type Answer = (request: GenerateRequest) => string | Reply | Promise<string | Reply>;

export interface ModelServer extends FakeServer {
  setAnswer(fn: Answer): void;
  setModels(list: { name: string; size?: number }[] | undefined): void;
  failTags(spec: { status: number; body?: unknown; contentType?: string } | null): void;
  /** Holds every model-list answer from now on, until releaseTags() or until the client gives up. */
  holdTags(): void;
  /** How many model-list answers are held now. */
  heldTagsCount(): number;
  /** Answers the held model-list requests and holds no more. */
  releaseTags(): void;
  setDelay(ms: number): void;
  setStream(knobs: StreamKnobs | null): void;
  goDownAfter(n: number): void;
  generateRequests(): import('./base.mjs').RecordedRequest[];
}

export const DEFAULT_MODELS: { name: string; size: number }[];
export function ollamaAllowsOrigin(origin: string | undefined): boolean;
export function tokenize(text: string): string[];
export function ndjsonLines(model: string, pieces: string[]): string[];
export function modelNotFound(name: string): { error: string };
export function listsModel(models: { name: string }[] | undefined, name: string): boolean;
export function start(options?: {
  port?: number;
  host?: string;
  models?: { name: string; size?: number }[];
  answer?: Answer;
}): Promise<ModelServer>;
