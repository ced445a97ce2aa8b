// The account store over the real local store and vault, against a loopback account server.
// Each page load is a fresh set of modules over the same localStorage, as a start of the program is.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_ACCOUNT, start, type AccountServer } from '../../tests/fakes/accountServer.mjs';

const SESSION_KEY = 'CapacitorStorage.bluesky_session';
const { handle, password } = DEFAULT_ACCOUNT;

let srv: AccountServer;

/** Loads the page's modules anew, the vault's key derived; the account store is as a start leaves it. */
async function loadPage() {
  vi.resetModules();
  const [{ apiService }, { blueskyService }, { cryptoService }, { storageService }, store] = await Promise.all([
    import('../services/ApiService'),
    import('../services/BlueskyService'),
    import('../services/CryptoService'),
    import('../services/StorageService'),
    import('./useAuth'),
  ]);
  (apiService as unknown as { baseUrl: string }).baseUrl = srv.url;
  await cryptoService.initialize();
  return { apiService, blueskyService, storageService, store, auth: store.useAuth() };
}

/** A page that has signed in, leaving its session sealed in storage for the next load. */
async function signedInBefore() {
  const page = await loadPage();
  await page.auth.signIn(handle, password);
  return page.auth.session.value!;
}

/** Starts the resume of a freshly loaded page with its refresh held by the server, once it is held. */
async function resumeHeld() {
  const page = await loadPage();
  srv.stall('refreshSession', { times: 1 });
  const resuming = page.auth.resumeSession();
  while (srv.stalledCount() === 0) await new Promise((turn) => setTimeout(turn, 2));
  return { ...page, resuming };
}

beforeAll(async () => {
  srv = await start();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
});
afterAll(() => srv.close());
beforeEach(() => {
  srv.resetRules();
  srv.clearRequests();
  localStorage.clear();
});

describe('the restore at start-up', () => {
  it.each([
    { name: 'nothing stored', stored: null, restoreEnded: true },
    { name: 'a sealed session stored', stored: 'sealed', restoreEnded: false },
    // Stored, though only the restore can find that it does not open.
    { name: 'a text that does not open', stored: '%%%', restoreEnded: false },
  ])('with $name, the page knows from its first moment whether there is a restore to wait for', async ({ stored, restoreEnded }) => {
    if (stored) localStorage.setItem(SESSION_KEY, stored);
    const { auth } = await loadPage();
    expect(auth.restoreEnded.value).toBe(restoreEnded);
  });

  it('with nothing stored, resumes nothing and shows no busy state', async () => {
    const { auth, apiService } = await loadPage();
    const resuming = auth.resumeSession();
    expect(auth.isAuthBusy.value).toBe(false);
    await expect(resuming).resolves.toBe(false);
    expect([auth.session.value, apiService.getAuthToken(), auth.authError.value, auth.signInExpired.value]).toEqual([
      null,
      null,
      null,
      false,
    ]);
    expect(srv.requests).toHaveLength(0);
  });

  it('takes up a sealed session with one refresh and stores the new one', async () => {
    const first = await signedInBefore();
    const sealed = localStorage.getItem(SESSION_KEY) ?? '';
    expect(sealed).not.toBe('');
    expect(sealed).not.toContain(first.accessJwt);
    expect(sealed).not.toContain(first.refreshJwt);

    const { auth, apiService, storageService } = await loadPage();
    const resuming = auth.resumeSession();
    expect(auth.isAuthBusy.value).toBe(true);
    await expect(resuming).resolves.toBe(true);
    expect(auth.isAuthBusy.value).toBe(false);
    expect(srv.requestsTo('refreshSession')).toHaveLength(1);
    const resumed = auth.session.value!;
    expect(resumed.accessJwt).not.toBe(first.accessJwt);
    expect(apiService.getAuthToken()).toBe(resumed.accessJwt);
    expect((await storageService.getSession())?.refreshJwt).toBe(resumed.refreshJwt);
  });

  it('keeps the stored session with its own token when the refresh fails without a refusal', async () => {
    const stored = JSON.parse(JSON.stringify(await signedInBefore()));
    srv.fail('refreshSession', { status: 503 });
    const { auth, apiService, storageService } = await loadPage();
    await expect(auth.resumeSession()).resolves.toBe(true);
    expect(auth.session.value).toEqual(stored);
    expect(apiService.getAuthToken()).toBe(stored.accessJwt);
    expect(await storageService.getSession()).toEqual(stored);
    expect([auth.authError.value, auth.signInExpired.value]).toEqual([null, false]);
  });

  it('ends signed out when the server refuses the refresh, says so until the next sign-in, and leaves nothing to restore', async () => {
    await signedInBefore();
    srv.expireRefreshTokens();
    const { auth, apiService } = await loadPage();
    await expect(auth.resumeSession()).resolves.toBe(false);
    expect([auth.session.value, apiService.getAuthToken(), localStorage.getItem(SESSION_KEY)]).toEqual([null, null, null]);
    expect([auth.signInExpired.value, auth.authError.value, auth.isAuthBusy.value]).toEqual([true, null, false]);

    await expect(auth.signIn(handle, 'wrong-password')).rejects.toThrow();
    expect(auth.signInExpired.value).toBe(true);
    await auth.signIn(handle, password);
    expect(auth.signInExpired.value).toBe(false);

    srv.clearRequests();
    srv.resetRules();
    const next = await loadPage();
    expect(next.auth.restoreEnded.value).toBe(false);
    await expect(next.auth.resumeSession()).resolves.toBe(true);
  });
});

describe('what the user does meanwhile wins over the restore', () => {
  it.each([
    { name: 'refused', refuse: true },
    { name: 'answered', refuse: false },
  ])('a sign-out while the refresh is held: signed out, nothing stored, though the refresh is $name', async ({ refuse }) => {
    await signedInBefore();
    const { auth, apiService, resuming } = await resumeHeld();
    expect(auth.isAuthBusy.value).toBe(true);
    await auth.signOut();
    // The user's own operation has ended: the restore still runs, and holds nothing up.
    expect([auth.isAuthBusy.value, auth.restoreEnded.value, auth.session.value]).toEqual([false, true, null]);
    if (refuse) srv.expireRefreshTokens();
    srv.releaseStalls();
    await expect(resuming).resolves.toBe(false);
    expect([auth.session.value, apiService.getAuthToken(), localStorage.getItem(SESSION_KEY)]).toEqual([null, null, null]);
    expect([auth.isAuthBusy.value, auth.authError.value, auth.signInExpired.value]).toEqual([false, null, false]);
    expect((await loadPage()).auth.restoreEnded.value).toBe(true);
  });

  it.each([
    { name: 'a failed sign-in', pw: 'wrong-password', signedIn: false },
    { name: 'a sign-in', pw: password, signedIn: true },
  ])('after $name made before the restore began, the restore does nothing', async ({ pw, signedIn }) => {
    const { auth } = await loadPage();
    await auth.signIn(handle, pw).catch(() => undefined);
    const [session, error] = [auth.session.value, auth.authError.value];
    srv.clearRequests();
    const resuming = auth.resumeSession();
    expect(auth.isAuthBusy.value).toBe(false);
    await expect(resuming).resolves.toBe(false);
    expect([auth.session.value, auth.authError.value, auth.isAuthenticated.value]).toEqual([session, error, signedIn]);
    expect(srv.requests).toHaveLength(0);
  });
});

describe('signing in and out', () => {
  it.each([
    { name: 'signed out', before: async () => undefined },
    { name: 'signed in', before: (auth: Awaited<ReturnType<typeof loadPage>>['auth']) => auth.signIn(handle, password) },
  ])('a failed sign-in while $name leaves the session and passes the failure on', async ({ before }) => {
    const { auth } = await loadPage();
    await before(auth);
    const was = auth.session.value;
    const error = 'Login failed: Authentication failed. Please login again.';
    await expect(auth.signIn(handle, 'wrong-password')).rejects.toThrow(new Error(error));
    expect(auth.session.value).toBe(was);
    expect(auth.isAuthBusy.value).toBe(false);
    expect(auth.authError.value).toBe(error);
    auth.clearAuthError();
    expect(auth.authError.value).toBeNull();
  });

  it.each([
    { name: 'a sign-in', act: (auth: Awaited<ReturnType<typeof loadPage>>['auth']) => auth.signIn(handle, password), signedIn: true },
    { name: 'a sign-out', act: (auth: Awaited<ReturnType<typeof loadPage>>['auth']) => auth.signOut(), signedIn: false },
  ])("$name after a failed sign-in drops the failure's message as it starts", async ({ act, signedIn }) => {
    const { auth } = await loadPage();
    await expect(auth.signIn(handle, 'wrong-password')).rejects.toThrow();
    expect(auth.authError.value).not.toBeNull();
    const pending = act(auth);
    expect([auth.isAuthBusy.value, auth.authError.value]).toEqual([true, null]);
    await pending;
    expect([auth.isAuthBusy.value, auth.authError.value, auth.isAuthenticated.value]).toEqual([false, null, signedIn]);
  });

  it('signs out even when the stored session is already gone', async () => {
    const { auth, apiService } = await loadPage();
    await auth.signIn(handle, password);
    localStorage.removeItem(SESSION_KEY);
    await auth.signOut();
    expect(auth.session.value).toBeNull();
    expect(apiService.getAuthToken()).toBeNull();
    expect(auth.authError.value).toBeNull();
  });

  it('stays signed in after a 401 during a search, which only drops the token', async () => {
    const { auth, apiService, blueskyService } = await loadPage();
    await auth.signIn(handle, password);
    srv.fail('searchPosts', { status: 401, body: { error: 'AuthMissing', message: 'Authentication Required' }, times: 1 });
    await expect(blueskyService.searchPosts('x')).rejects.toThrow('Search failed: Authentication failed. Please login again.');
    expect(auth.isAuthenticated.value).toBe(true);
    expect(apiService.getAuthToken()).toBeNull();
    await expect(blueskyService.searchPosts('x')).rejects.toThrow('Search failed: Authentication failed. Please login again.');
    expect(srv.requestsTo('searchPosts').map((r) => r.headers.authorization === undefined)).toEqual([false, true]);
  });
});
