// Fake account server: the four XRPC methods the page calls, answering in the
// AT Protocol's own shapes (checked against the lexicon documents in
// fakes.test.mjs), with knobs for failures, slowness and token expiry.
import { createHash, randomBytes } from 'node:crypto';
import { startServer, hold, sleep } from './base.mjs';

const B32 = 'abcdefghijklmnopqrstuvwxyz234567';
const TID_CHARS = '234567abcdefghijklmnopqrstuvwxyz';

function base32(bytes) {
  let bits = 0;
  let value = 0;
  let out = '';
  for (const b of bytes) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += B32[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += B32[(value << (5 - bits)) & 31];
  return out;
}

const sha256 = (text) => createHash('sha256').update(text).digest();

export function didFor(handle) {
  return `did:plc:${base32(sha256(`did:${handle}`)).slice(0, 24)}`;
}

/** CIDv1, dag-cbor, sha2-256, base32: the form the network uses for records. */
export function cidFor(text) {
  return `b${base32(Buffer.concat([Buffer.from([0x01, 0x71, 0x12, 0x20]), sha256(text)]))}`;
}

function tid(n) {
  let v = BigInt(1700000000000000 + n) << 10n;
  let out = '';
  for (let i = 0; i < 13; i++) {
    out = TID_CHARS[Number(v & 31n)] + out;
    v >>= 5n;
  }
  return out;
}

const b64url = (obj) => Buffer.from(JSON.stringify(obj)).toString('base64url');

export const DEFAULT_ACCOUNT = Object.freeze({
  handle: 'tester.bsky.social',
  password: 'abcd-efgh-ijkl-mnop',
  email: 'tester@example.com',
});

/** Author views for M scripted authors. */
export function makeAuthors(count, { prefix = 'author' } = {}) {
  return Array.from({ length: count }, (_, j) => {
    const handle = `${prefix}${j}.bsky.social`;
    return {
      did: didFor(handle),
      handle,
      displayName: `Author ${j}`,
      avatar: `https://cdn.bsky.app/img/avatar/plain/${didFor(handle)}/${cidFor(handle)}@jpeg`,
      description: `Bio of author ${j}: writes about topic ${j % 3}.`,
      followersCount: 100 * (j + 1),
      followsCount: 10 * (j + 1),
      postsCount: 1000 + j,
    };
  });
}

/**
 * N post views from M distinct authors, newest first, author i % M.
 * text(i) gives each post's text.
 */
export function makePosts(
  count,
  authorCount = count,
  { text = (i) => `Post ${i} about testing`, start = Date.parse('2026-12-15T09:00:00.000Z'), authors } = {},
) {
  const who = authors ?? makeAuthors(Math.max(1, authorCount));
  return Array.from({ length: count }, (_, i) => {
    const a = who[i % who.length];
    const createdAt = new Date(start - i * 60000).toISOString();
    const body = text(i);
    return {
      uri: `at://${a.did}/app.bsky.feed.post/${tid(i)}`,
      cid: cidFor(`${a.did}:${i}:${body}`),
      author: {
        did: a.did,
        handle: a.handle,
        displayName: a.displayName,
        avatar: a.avatar,
        labels: [],
        createdAt: '2024-01-01T00:00:00.000Z',
      },
      record: { $type: 'app.bsky.feed.post', text: body, createdAt, langs: ['en'] },
      replyCount: i % 3,
      repostCount: i % 5,
      likeCount: i % 7,
      quoteCount: 0,
      indexedAt: createdAt,
      labels: [],
    };
  });
}

function detailedProfile(p) {
  return {
    did: p.did,
    handle: p.handle,
    ...(p.displayName !== undefined ? { displayName: p.displayName } : {}),
    ...(p.description !== undefined ? { description: p.description } : {}),
    ...(p.avatar !== undefined ? { avatar: p.avatar } : {}),
    followersCount: p.followersCount ?? 0,
    followsCount: p.followsCount ?? 0,
    postsCount: p.postsCount ?? 0,
    indexedAt: '2025-01-01T00:00:00.000Z',
    createdAt: '2024-01-01T00:00:00.000Z',
    labels: [],
  };
}

// The network shows an author whose handle no longer verifies under this handle. It names
// nobody, so a lookup by it finds nobody: the real servers leave such an actor out of the answer.
export const INVALID_HANDLE = 'handle.invalid';
const isInvalidHandle = (actor) => actor.toLowerCase() === INVALID_HANDLE;

const METHODS = {
  createSession: 'com.atproto.server.createSession',
  refreshSession: 'com.atproto.server.refreshSession',
  searchPosts: 'app.bsky.feed.searchPosts',
  getProfiles: 'app.bsky.actor.getProfiles',
};

const MINUTE = 60 * 1000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** Lifetimes of the real server: access tokens 120 minutes, refresh tokens 90 days. */
export const ACCESS_TOKEN_LIFETIME_MS = 2 * HOUR;
export const REFRESH_TOKEN_LIFETIME_MS = 90 * DAY;
/** A used refresh token still refreshes for this long after its first use, then it is revoked. */
export const REFRESH_GRACE_MS = 2 * HOUR;

/**
 * options: port (0 = any), host, accounts [{handle, password, email}], posts (post views),
 * requireAuth (default true: search and lookups need a valid access token, as on the real server),
 * corsOrigins (list of allowed origins; default: any origin is reflected),
 * accessTokenLifetimeMs, refreshGraceMs (default: the real server's),
 * now (the clock the tokens run on, in ms; default Date.now).
 */
export async function start(options = {}) {
  const accounts = (options.accounts ?? [DEFAULT_ACCOUNT]).map((a) => ({ ...a, did: a.did ?? didFor(a.handle) }));
  let posts = options.posts ?? [];
  const profiles = new Map();
  // token -> { kind: 'access'|'refresh', did, expiresAt, revokedAt (refresh: grace end after first use), expired, revoked }
  const tokens = new Map();
  const rules = []; // { method, times, act }
  let delayMs = 0;
  let issued = 0;
  // The fake's own clock: the given one (else the wall clock) moved on by advanceClock().
  let clockOffsetMs = 0;
  const clock = options.now ?? Date.now;
  const now = () => clock() + clockOffsetMs;
  const accessLifetimeMs = options.accessTokenLifetimeMs ?? ACCESS_TOKEN_LIFETIME_MS;
  const refreshGraceMs = options.refreshGraceMs ?? REFRESH_GRACE_MS;

  const state = {
    requireAuth: options.requireAuth ?? true,
    corsOrigins: options.corsOrigins ?? null,
  };

  const addProfiles = (list) => {
    for (const p of list) profiles.set(p.did, p);
  };
  addProfiles(
    accounts.map((a) => ({
      did: a.did,
      handle: a.handle,
      displayName: a.handle.split('.')[0],
      description: '',
      followersCount: 0,
      followsCount: 0,
      postsCount: 0,
    })),
  );

  // An entry that is not a post view (setPosts answers those as given) has no author to know.
  const isAuthored = (p) => typeof p?.author?.did === 'string' && typeof p.author.handle === 'string';
  const authorsOf = (list) =>
    list.filter(isAuthored).map((p) => ({
      did: p.author.did,
      handle: p.author.handle,
      displayName: p.author.displayName,
      avatar: p.author.avatar,
      description: `Bio of ${p.author.handle}`,
      followersCount: 10,
      followsCount: 5,
      postsCount: 42,
    }));

  const issueToken = (kind, did) => {
    issued += 1;
    const issuedAt = now();
    const expiresAt = issuedAt + (kind === 'access' ? accessLifetimeMs : REFRESH_TOKEN_LIFETIME_MS);
    const payload = {
      scope: kind === 'access' ? 'com.atproto.access' : 'com.atproto.refresh',
      sub: did,
      iat: Math.floor(issuedAt / 1000),
      exp: Math.floor(expiresAt / 1000),
      jti: `${issued}-${randomBytes(6).toString('hex')}`,
    };
    const token = `${b64url({ typ: kind === 'access' ? 'at+jwt' : 'refresh+jwt', alg: 'ES256K' })}.${b64url(payload)}.${randomBytes(32).toString('base64url')}`;
    tokens.set(token, { kind, did, expiresAt, revokedAt: null, expired: false, revoked: false });
    return token;
  };

  const issuedSessions = [];
  const sessionFor = (acct, withEmail) => {
    const session = {
      did: acct.did,
      didDoc: {
        '@context': ['https://www.w3.org/ns/did/v1'],
        id: acct.did,
        alsoKnownAs: [`at://${acct.handle}`],
        service: [{ id: '#atproto_pds', type: 'AtprotoPersonalDataServer', serviceEndpoint: server.url }],
      },
      handle: acct.handle,
      ...(withEmail && acct.email ? { email: acct.email, emailConfirmed: true, emailAuthFactor: false } : {}),
      accessJwt: issueToken('access', acct.did),
      refreshJwt: issueToken('refresh', acct.did),
      active: true,
    };
    issuedSessions.push(session);
    return session;
  };

  const cors = (req, res) => {
    const origin = req.headers.origin;
    if (!origin) return;
    if (state.corsOrigins && !state.corsOrigins.includes(origin)) return;
    res.setHeader('Access-Control-Allow-Origin', origin);
    res.setHeader('Vary', 'Origin');
    res.setHeader('Access-Control-Expose-Headers', 'ratelimit-limit, ratelimit-remaining, ratelimit-reset, ratelimit-policy, retry-after');
  };

  const send = (res, status, body, headers = {}) => {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', ...headers });
    res.end(text);
  };
  const xrpcError = (res, status, error, message, headers) => send(res, status, { error, message }, headers);

  const takeRule = (method) => {
    const i = rules.findIndex((r) => r.method === '*' || r.method === method);
    if (i < 0) return null;
    const rule = rules[i];
    rule.times -= 1;
    if (rule.times <= 0) rules.splice(i, 1);
    return rule;
  };

  const bearer = (req) => {
    const h = req.headers.authorization ?? '';
    return h.startsWith('Bearer ') ? h.slice(7) : null;
  };

  /** Checks the access token; answers the error itself and gives null when it is not good. */
  const needAccess = (req, res) => {
    const tok = bearer(req);
    if (!tok) {
      if (!state.requireAuth) return { did: null };
      xrpcError(res, 401, 'AuthMissing', 'Authentication Required');
      return null;
    }
    const t = tokens.get(tok);
    if (!t) {
      xrpcError(res, 400, 'InvalidToken', 'Token could not be verified');
      return null;
    }
    if (t.kind !== 'access') {
      xrpcError(res, 400, 'InvalidToken', 'Bad token scope');
      return null;
    }
    if (t.expired || now() >= t.expiresAt) {
      xrpcError(res, 400, 'ExpiredToken', 'Token has expired');
      return null;
    }
    return t;
  };

  const handlers = {
    [METHODS.createSession](req, res, rec) {
      if (req.method !== 'POST') return xrpcError(res, 405, 'InvalidRequest', 'Method Not Allowed');
      const body = rec.json;
      if (!body || typeof body.identifier !== 'string' || typeof body.password !== 'string') {
        return xrpcError(res, 400, 'InvalidRequest', 'Input must have the properties "identifier" and "password"');
      }
      const id = body.identifier.toLowerCase();
      const acct = accounts.find((a) => a.handle === id || a.did === body.identifier || (a.email && a.email.toLowerCase() === id));
      if (!acct || acct.password !== body.password) {
        return xrpcError(res, 401, 'AuthenticationRequired', 'Invalid identifier or password');
      }
      return send(res, 200, sessionFor(acct, true));
    },
    [METHODS.refreshSession](req, res) {
      if (req.method !== 'POST') return xrpcError(res, 405, 'InvalidRequest', 'Method Not Allowed');
      const tok = bearer(req);
      if (!tok) return xrpcError(res, 401, 'AuthMissing', 'Authentication Required');
      const t = tokens.get(tok);
      if (!t) return xrpcError(res, 400, 'InvalidToken', 'Token could not be verified');
      if (t.kind !== 'refresh') return xrpcError(res, 400, 'InvalidToken', 'Invalid token type');
      if (now() >= t.expiresAt) return xrpcError(res, 400, 'ExpiredToken', 'Token has expired');
      if (t.revoked || (t.revokedAt !== null && now() >= t.revokedAt)) {
        return xrpcError(res, 400, 'ExpiredToken', 'Token has been revoked');
      }
      // The first use starts the token's grace period; a later use within it refreshes again.
      t.revokedAt ??= Math.min(t.expiresAt, now() + refreshGraceMs);
      const acct = accounts.find((a) => a.did === t.did);
      return send(res, 200, sessionFor(acct, false));
    },
    [METHODS.searchPosts](req, res, rec) {
      if (req.method !== 'GET') return xrpcError(res, 405, 'InvalidRequest', 'Method Not Allowed');
      if (!needAccess(req, res)) return undefined;
      const q = rec.query.get('q');
      if (q === null) return xrpcError(res, 400, 'InvalidRequest', 'Error: Params must have the property "q"');
      const limitText = rec.query.get('limit') ?? '25';
      const limit = Number(limitText);
      if (!Number.isInteger(limit) || limit < 1 || limit > 100) {
        return xrpcError(res, 400, 'InvalidRequest', 'Error: limit must be an integer between 1 and 100');
      }
      const matched = state.filter ? posts.filter((p) => state.filter(p, q)) : posts;
      const offset = Number(rec.query.get('cursor') ?? 0) || 0;
      const page = matched.slice(offset, offset + limit);
      const next = offset + limit < matched.length ? String(offset + limit) : undefined;
      return send(res, 200, { ...(next ? { cursor: next } : {}), hitsTotal: matched.length, posts: page });
    },
    [METHODS.getProfiles](req, res, rec) {
      if (req.method !== 'GET') return xrpcError(res, 405, 'InvalidRequest', 'Method Not Allowed');
      if (!needAccess(req, res)) return undefined;
      const actors = rec.query.getAll('actors');
      if (actors.length === 0) return xrpcError(res, 400, 'InvalidRequest', 'Error: Params must have the property "actors"');
      if (actors.length > 25) return xrpcError(res, 400, 'InvalidRequest', 'Error: actors must not have more than 25 elements');
      const found = [];
      for (const a of actors) {
        const p = [...profiles.values()].find((x) => x.did === a || (!isInvalidHandle(a) && x.handle === a.toLowerCase()));
        if (p) found.push(detailedProfile(p));
      }
      return send(res, 200, { profiles: found });
    },
  };

  const server = await startServer(options.port ?? 0, options.host, async (req, res, rec) => {
    cors(req, res);
    if (req.method === 'OPTIONS') {
      if (req.headers.origin && (!state.corsOrigins || state.corsOrigins.includes(req.headers.origin))) {
        res.setHeader('Access-Control-Allow-Methods', 'GET,HEAD,PUT,PATCH,POST,DELETE');
        res.setHeader('Access-Control-Allow-Headers', req.headers['access-control-request-headers'] ?? '');
        res.setHeader('Access-Control-Max-Age', '600');
      }
      res.writeHead(204);
      return res.end();
    }
    if (delayMs > 0) await sleep(delayMs);
    const method = rec.path.startsWith('/xrpc/') ? rec.path.slice(6) : null;
    const handler = method && handlers[method];
    if (!handler) return xrpcError(res, 501, 'MethodNotImplemented', 'Method Not Implemented');

    // Each rule may hand on to the rest of the chain (later rules, then the real method).
    const dispatch = async () => {
      const rule = takeRule(method);
      if (rule) return rule.act(req, res, rec, dispatch);
      return handler(req, res, rec);
    };
    return dispatch();
  });

  // The answers held by `stall` right now, each ended early by calling it.
  const stalled = new Set();

  const addRule = (method, act, times = Infinity) => {
    rules.push({ method: METHODS[method] ?? method, act, times });
  };

  Object.defineProperty(server, 'posts', { get: () => posts, enumerable: true });
  const api = Object.assign(server, {
    accounts,
    methods: METHODS,
    /** Every session handed out (createSession, refreshSession, issueSession), oldest first. */
    issuedSessions,
    /**
     * Replaces the searchable posts; authors not yet known become profiles. Entries that are
     * not post views (null, no author, no uri, ...) are answered as they are.
     */
    setPosts(list) {
      posts = list;
      addProfiles(authorsOf(list).filter((a) => !profiles.has(a.did)));
      return list;
    },
    /** N posts from M distinct authors (see makePosts); the authors' full profiles become known. */
    scriptPosts(count, authorCount, opts = {}) {
      const authors = opts.authors ?? makeAuthors(Math.max(1, authorCount));
      addProfiles(authors);
      return api.setPosts(makePosts(count, authorCount, { ...opts, authors }));
    },
    /** Extra profiles for getProfiles ({did, handle, displayName, description, ...}). */
    addProfiles,
    /** (post, q) => boolean; default: every post matches. */
    setFilter(fn) {
      state.filter = fn;
    },
    setRequireAuth(v) {
      state.requireAuth = v;
    },
    /** Every answer waits this long first. */
    setDelay(ms) {
      delayMs = ms;
    },
    /** The next `times` calls of `method` ('*' = any) answer with this status and body. */
    fail(method, { status = 500, body, contentType = 'application/json; charset=utf-8', headers = {}, times = Infinity } = {}) {
      addRule(
        method,
        (req, res) => {
          res.writeHead(status, { 'Content-Type': contentType, ...headers });
          res.end(body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body));
        },
        times,
      );
    },
    /** 429 with the rate-limit headers the real server sends. */
    rateLimit(method, { times = Infinity } = {}) {
      addRule(
        method,
        (req, res) => {
          const reset = Math.floor(Date.now() / 1000) + 300;
          xrpcError(res, 429, 'RateLimitExceeded', 'Rate Limit Exceeded', {
            'ratelimit-limit': '3000',
            'ratelimit-remaining': '0',
            'ratelimit-reset': String(reset),
            'ratelimit-policy': '3000;w=300',
            'retry-after': '300',
          });
        },
        times,
      );
    },
    /**
     * Holds the answer: part 'head' sends nothing for `ms`; part 'body' sends the head and the
     * first half of the body, then waits `ms` before the rest (Infinity = until the client gives up).
     * The answer held is whatever comes next: a later rule (fail, rateLimit) or the real method.
     */
    stall(method, { part = 'head', ms = Infinity, times = Infinity } = {}) {
      addRule(
        method,
        async (req, res, rec, real) => {
          if (part === 'head') {
            await hold(ms, res, stalled);
            if (res.destroyed) return undefined;
            await real();
            return undefined;
          }
          // Capture the real answer, then send it in two halves around the pause.
          const chunks = [];
          const origWriteHead = res.writeHead.bind(res);
          const origEnd = res.end.bind(res);
          let head;
          res.writeHead = (...args) => {
            head = args;
            return res;
          };
          res.end = (data) => {
            if (data) chunks.push(Buffer.from(data));
            return res;
          };
          await real();
          res.writeHead = origWriteHead;
          res.end = origEnd;
          const whole = Buffer.concat(chunks);
          origWriteHead(...head);
          res.flushHeaders();
          res.write(whole.subarray(0, Math.floor(whole.length / 2)));
          await hold(ms, res, stalled);
          if (!res.destroyed) origEnd(whole.subarray(Math.floor(whole.length / 2)));
          return undefined;
        },
        times,
      );
    },
    /** The answers that stall holds now; a test waits for one to arrive before it acts. */
    stalledCount() {
      return stalled.size;
    },
    /** Ends every wait that stall holds now: each held answer goes on as it would have. */
    releaseStalls() {
      for (const release of [...stalled]) release();
    },
    /** Drops every knob set with fail/rateLimit/stall/setDelay. */
    resetRules() {
      rules.length = 0;
      delayMs = 0;
    },
    /** Moves the server's clock on: tokens whose lifetime or grace period ends within it expire. */
    advanceClock(ms) {
      clockOffsetMs += ms;
    },
    /** Every access token issued so far answers 400 ExpiredToken from now on. */
    expireAccessTokens() {
      for (const t of tokens.values()) if (t.kind === 'access') t.expired = true;
    },
    /** Every refresh token issued so far is revoked (as when its app password is deleted): 400 ExpiredToken. */
    expireRefreshTokens() {
      for (const t of tokens.values()) if (t.kind === 'refresh') t.revoked = true;
    },
    /** A session issued directly (for seeding a stored session). */
    issueSession(handle = accounts[0].handle) {
      const acct = accounts.find((a) => a.handle === handle);
      return sessionFor(acct, true);
    },
    tokenKind(token) {
      return tokens.get(token)?.kind ?? null;
    },
  });
  return api;
}
