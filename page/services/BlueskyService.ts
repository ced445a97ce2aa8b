import { apiService, XrpcError, type ApiService } from './ApiService';
import { storageService } from './StorageService';
import { debugService } from '../DebugService';
import type { Post, PostSearchResult, Profile, Session } from '../types';
import { messageOf } from '../errors';

const TIMEOUT = 30000;
const MAX_PROFILES = 25;

/** The part of the local store this client keeps the session in. */
export interface SessionStore {
  saveSession(session: Session): Promise<void>;
  getSession(): Promise<Session | null>;
  clearSession(): Promise<void>;
}

// The answers that end a sign-in: the token revoked or expired (400), or no sign-in at all (401).
// Anything else (no answer, a time-out, 5xx, 429) may pass, and the stored session is kept.
const REFUSED_TOKEN_ERRORS: ReadonlySet<string> = new Set(['ExpiredToken', 'InvalidToken']);

export function refusesToken(err: unknown): boolean {
  if (!(err instanceof XrpcError)) return false;
  return err.status === 401 || (err.status === 400 && err.error !== null && REFUSED_TOKEN_ERRORS.has(err.error));
}

/** What a restore found: a session to take up, or none, and whether the server refused the stored one. */
export interface RestoreOutcome {
  session: Session | null;
  refused: boolean;
}

const NOTHING_RESTORED: RestoreOutcome = { session: null, refused: false };

/** A success answer with no readable body is no session and no result. */
function required<T>(value: T | null): T {
  if (value == null || typeof value !== 'object') throw new Error('Empty response from server');
  return value;
}

const SESSION_FIELDS = ['accessJwt', 'refreshJwt', 'did', 'handle'] as const;

/**
 * A success answer is a session only with its tokens and its account: stored without them, it
 * would stand for a sign-in that no request can use, and replace one that still works.
 */
function sessionIn(answer: Session | null): Session {
  const session = required(answer);
  const whole = SESSION_FIELDS.every((field) => typeof session[field] === 'string' && session[field] !== '');
  if (!whole) throw new Error('Empty response from server');
  return session;
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

/** An entry the page can list, score, count and harvest: a post with its key, its author and its record. */
function isPost(entry: unknown): entry is Post {
  if (!isObject(entry) || typeof entry.uri !== 'string' || !isObject(entry.record)) return false;
  const author = entry.author;
  return isObject(author) && typeof author.did === 'string' && typeof author.handle === 'string';
}

/**
 * The posts among an answer's entries, in its order. An entry that repeats a post's uri is
 * that post again: the cards are keyed by uri, and a second card of one post outlived its list.
 */
function postsAmong(entries: unknown[]): Post[] {
  const uris = new Set<string>();
  const posts: Post[] = [];
  for (const entry of entries) {
    if (!isPost(entry) || uris.has(entry.uri)) continue;
    uris.add(entry.uri);
    posts.push(entry);
  }
  return posts;
}

export class BlueskyService {
  private refreshPromise: Promise<Session> | null = null;
  // Moves on with every sign-in and sign-out: a refresh or restore begun before one is stale by
  // its answer, and must neither store nor lend its session.
  private accountEpoch = 0;

  constructor(
    private readonly api: ApiService = apiService,
    private readonly store: SessionStore = storageService,
  ) {}

  async createSession(identifier: string, password: string): Promise<Session> {
    this.accountEpoch += 1;
    try {
      const session = sessionIn(
        await this.api.post<Session>('com.atproto.server.createSession', { identifier, password }, { timeout: TIMEOUT }),
      );
      await this.store.saveSession(session);
      this.api.setAuthToken(session.accessJwt);
      return session;
    } catch (err) {
      console.error('Failed to create session:', err);
      throw new Error(`Login failed: ${messageOf(err)}`);
    }
  }

  /** Overlapping calls share one exchange and its outcome. */
  refreshSession(session: Session): Promise<Session> {
    if (this.refreshPromise) return this.refreshPromise;
    const run = this._performRefresh(session).finally(() => {
      this.refreshPromise = null;
    });
    this.refreshPromise = run;
    return run;
  }

  private async _performRefresh(session: Session): Promise<Session> {
    const epoch = this.accountEpoch;
    try {
      // Only this request carries the refresh token: one sent meanwhile keeps the access token.
      const next = sessionIn(
        await this.api.post<Session>('com.atproto.server.refreshSession', null, { timeout: TIMEOUT, bearer: session.refreshJwt }),
      );
      // Stored after a sign-out, it would sign the user back in at the next start.
      if (epoch !== this.accountEpoch) throw new Error('Signed in or out while the refresh ran');
      this.api.setAuthToken(next.accessJwt);
      await this.store.saveSession(next);
      return next;
    } catch (err) {
      console.error('Failed to refresh session:', err);
      // The cause tells the restore whether the server refused the sign-in for good.
      throw new Error('Session refresh failed. Please login again.', { cause: err });
    }
  }

  /**
   * Takes up the stored session with one refresh. A refresh the server refuses ends it: the stored
   * session is removed. One that fails otherwise (offline, a time-out, 5xx) keeps it for this run.
   * A sign-in or sign-out meanwhile wins: the restore then answers none and changes nothing.
   */
  async restoreSession(): Promise<RestoreOutcome> {
    const epoch = this.accountEpoch;
    const stale = () => epoch !== this.accountEpoch;
    try {
      const stored = await this.store.getSession();
      if (!stored || stale()) return NOTHING_RESTORED;
      this.api.setAuthToken(stored.accessJwt);
      try {
        return { session: await this.refreshSession(stored), refused: false };
      } catch (err) {
        if (stale()) return NOTHING_RESTORED;
        if (refusesToken((err as Error).cause)) {
          await this.forgetSession();
          return { session: null, refused: true };
        }
        return { session: stored, refused: false };
      }
    } catch (err) {
      console.error('Failed to restore session:', err);
      return NOTHING_RESTORED;
    }
  }

  async logout(): Promise<void> {
    this.accountEpoch += 1;
    await this.forgetSession();
  }

  private async forgetSession(): Promise<void> {
    try {
      await this.store.clearSession();
    } catch (err) {
      console.error('Error during logout:', err);
    }
    this.api.setAuthToken(null);
  }

  async getProfiles(actors: string[] | null | undefined): Promise<Profile[]> {
    if (!actors || actors.length === 0) return [];
    if (actors.length > MAX_PROFILES) throw new Error(`Cannot fetch more than ${MAX_PROFILES} profiles at once`);
    try {
      const params = new URLSearchParams();
      for (const actor of actors) params.append('actors', actor);
      const answer = await this.api.get<{ profiles?: Profile[] }>(`app.bsky.actor.getProfiles?${params.toString()}`, { timeout: TIMEOUT });
      return Array.isArray(answer?.profiles) ? answer.profiles : [];
    } catch (err) {
      console.error('Failed to fetch profiles:', err);
      return [];
    }
  }

  async searchPosts(q: string, limit = 25, cursor?: string): Promise<PostSearchResult> {
    debugService.apiLog('BlueskyService', 'searchPosts', { query: q, limit, ...(cursor !== undefined ? { cursor } : {}) });
    try {
      const params = new URLSearchParams({ q, limit: String(limit), sort: 'latest' });
      if (cursor) params.append('cursor', cursor);
      const answer = required(
        await this.api.get<{ posts?: unknown; cursor?: string; hitsTotal?: number }>(`app.bsky.feed.searchPosts?${params.toString()}`, {
          timeout: TIMEOUT,
        }),
      );
      const entries: unknown[] = Array.isArray(answer.posts) ? answer.posts : [];
      const posts = postsAmong(entries);
      const leftOut = entries.length - posts.length;
      debugService.apiLog('BlueskyService', 'searchPosts success', {
        posts: posts.length,
        hasCursor: !!answer.cursor,
        ...(leftOut > 0 ? { leftOut } : {}),
      });
      const result: PostSearchResult = { posts };
      if (answer.cursor !== undefined) result.cursor = answer.cursor;
      if (answer.hitsTotal !== undefined) result.hitsTotal = answer.hitsTotal;
      return result;
    } catch (err) {
      debugService.error('BlueskyService', `searchPosts failed: ${String(err)}`, { error: err, query: q });
      throw new Error(`Search failed: ${messageOf(err)}`);
    }
  }
}

export const blueskyService = new BlueskyService();
