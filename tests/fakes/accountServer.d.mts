import type { FakeServer } from './base.mjs';

export interface Account {
  handle: string;
  password: string;
  email?: string;
  did?: string;
}

export interface AuthorSpec {
  did: string;
  handle: string;
  displayName?: string;
  avatar?: string;
  description?: string;
  followersCount?: number;
  followsCount?: number;
  postsCount?: number;
}

export interface PostOptions {
  text?: (i: number) => string;
  start?: number;
  authors?: AuthorSpec[];
}

export interface FailSpec {
  status?: number;
  body?: unknown;
  contentType?: string;
  headers?: Record<string, string>;
  times?: number;
}

export type MethodName = 'createSession' | 'refreshSession' | 'searchPosts' | 'getProfiles' | '*' | (string & {});

export interface AccountServer extends FakeServer {
  accounts: Required<Pick<Account, 'handle' | 'password' | 'did'>>[] & Account[];
  readonly posts: any[];
  issuedSessions: any[];
  methods: Record<'createSession' | 'refreshSession' | 'searchPosts' | 'getProfiles', string>;
  setPosts(list: any[]): any[];
  scriptPosts(count: number, authorCount: number, opts?: PostOptions): any[];
  addProfiles(list: AuthorSpec[]): void;
  setFilter(fn: ((post: any, q: string) => boolean) | undefined): void;
  setRequireAuth(v: boolean): void;
  setDelay(ms: number): void;
  fail(method: MethodName, spec?: FailSpec): void;
  rateLimit(method: MethodName, spec?: { times?: number }): void;
  stall(method: MethodName, spec?: { part?: 'head' | 'body'; ms?: number; times?: number }): void;
  /** The answers that stall holds now. */
  stalledCount(): number;
  /** Ends every wait that stall holds now: each held answer goes on as it would have. */
  releaseStalls(): void;
  resetRules(): void;
  advanceClock(ms: number): void;
  expireAccessTokens(): void;
  expireRefreshTokens(): void;
  issueSession(handle?: string): any;
  tokenKind(token: string): 'access' | 'refresh' | null;
}

export const DEFAULT_ACCOUNT: Readonly<{ handle: string; password: string; email: string }>;
export const ACCESS_TOKEN_LIFETIME_MS: number;
export const REFRESH_TOKEN_LIFETIME_MS: number;
export const REFRESH_GRACE_MS: number;
export const INVALID_HANDLE: 'handle.invalid';
export function didFor(handle: string): string;
export function cidFor(text: string): string;
export function makeAuthors(count: number, opts?: { prefix?: string }): AuthorSpec[];
export function makePosts(count: number, authorCount?: number, opts?: PostOptions): any[];
export function start(options?: {
  port?: number;
  host?: string;
  accounts?: Account[];
  posts?: any[];
  requireAuth?: boolean;
  corsOrigins?: string[];
  accessTokenLifetimeMs?: number;
  refreshGraceMs?: number;
  now?: () => number;
}): Promise<AccountServer>;
