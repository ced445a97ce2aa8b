import type { FakeServer } from './base.mjs';

export type PageSpec = string | { html: string; httpCode?: number; contentType?: string };

export interface FetchProxy extends FakeServer {
  pages: Map<string, PageSpec>;
  setPage(address: string, html: PageSpec): void;
  fail(spec?: { status?: number; body?: unknown; contentType?: string }): void;
  restore(): void;
  stallHead(ms?: number): void;
  slowBody(spec?: { chunkBytes?: number; gapMs?: number }): void;
  setDelay(ms: number): void;
}

export const NOT_FOUND_PAGE: string;
export function start(options?: { port?: number; host?: string; pages?: Record<string, PageSpec> }): Promise<FetchProxy>;
