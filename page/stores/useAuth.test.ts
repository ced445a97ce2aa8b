// The account store over the real local store and vault, against a loopback account server.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_ACCOUNT, start, type AccountServer } from '../../tests/fakes/accountServer.mjs';
import { apiService } from '../services/ApiService';
import { blueskyService } from '../services/BlueskyService';
import { cryptoService } from '../services/CryptoService';
import { storageService } from '../services/StorageService';
import { useAuth } from './useAuth';

const SESSION_KEY = 'CapacitorStorage.bluesky_session';
const { handle, password } = DEFAULT_ACCOUNT;
const auth = useAuth();

let srv: AccountServer;

beforeAll(async () => {
  srv = await start();
  (apiService as unknown as { baseUrl: string }).baseUrl = srv.url;
  await cryptoService.initialize();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
});
afterAll(() => srv.close());
beforeEach(async () => {
  srv.resetRules();
  srv.clearRequests();
  await auth.signOut();
  localStorage.clear();
  auth.clearAuthError();
});

describe('account store', () => {
  it('resumes nothing when no session is stored', async () => {
    await expect(auth.resumeSession()).resolves.toBe(false);
    expect(auth.session.value).toBeNull();
    expect(auth.isAuthenticated.value).toBe(false);
    expect(apiService.getAuthToken()).toBeNull();
    expect(auth.authError.value).toBeNull();
    expect(srv.requests).toHaveLength(0);
  });

  it('signs in, keeps the session sealed, and resumes it with one refresh', async () => {
    const pending = auth.signIn(handle, password);
    expect(auth.isAuthBusy.value).toBe(true);
    await pending;
    expect(auth.isAuthBusy.value).toBe(false);
    const first = auth.session.value!;
    expect(auth.isAuthenticated.value).toBe(true);
    expect(apiService.getAuthToken()).toBe(first.accessJwt);

    const sealed = localStorage.getItem(SESSION_KEY) ?? '';
    expect(sealed).not.toBe('');
    expect(sealed).not.toContain(first.accessJwt);
    expect(sealed).not.toContain(first.refreshJwt);
    await expect(storageService.getSession()).resolves.toEqual(JSON.parse(JSON.stringify(first)));

    await expect(auth.resumeSession()).resolves.toBe(true);
    expect(srv.requestsTo('refreshSession')).toHaveLength(1);
    const resumed = auth.session.value!;
    expect(resumed.accessJwt).not.toBe(first.accessJwt);
    expect(apiService.getAuthToken()).toBe(resumed.accessJwt);
    expect((await storageService.getSession())?.refreshJwt).toBe(resumed.refreshJwt);
  });

  it('resumes the stored session with its own token when the refresh fails', async () => {
    await auth.signIn(handle, password);
    const stored = JSON.parse(JSON.stringify(auth.session.value));
    srv.expireRefreshTokens();
    await expect(auth.resumeSession()).resolves.toBe(true);
    expect(auth.session.value).toEqual(stored);
    expect(apiService.getAuthToken()).toBe(stored.accessJwt);
    expect(await storageService.getSession()).toEqual(stored);
    expect(auth.authError.value).toBeNull();
  });

  it.each([
    { name: 'signed out', before: async () => undefined },
    { name: 'signed in', before: () => auth.signIn(handle, password) },
  ])('a failed sign-in while $name leaves the session and passes the failure on', async ({ before }) => {
    await before();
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
    { name: 'a sign-in', act: () => auth.signIn(handle, password), signedIn: true },
    { name: 'a sign-out', act: () => auth.signOut(), signedIn: false },
    { name: 'a resume', act: () => auth.resumeSession(), signedIn: false },
  ])("$name after a failed sign-in drops the failure's message as it starts", async ({ act, signedIn }) => {
    await expect(auth.signIn(handle, 'wrong-password')).rejects.toThrow();
    expect(auth.authError.value).not.toBeNull();
    const pending = act();
    expect([auth.isAuthBusy.value, auth.authError.value]).toEqual([true, null]);
    await pending;
    expect([auth.isAuthBusy.value, auth.authError.value, auth.isAuthenticated.value]).toEqual([false, null, signedIn]);
  });

  it('a resume that finds no stored session leaves a signed-in session as it was', async () => {
    await auth.signIn(handle, password);
    const was = auth.session.value;
    localStorage.removeItem(SESSION_KEY);
    await expect(auth.resumeSession()).resolves.toBe(false);
    expect(auth.session.value).toBe(was);
    expect(apiService.getAuthToken()).toBe(was!.accessJwt);
  });

  it('signs out even when the stored session is already gone', async () => {
    await auth.signIn(handle, password);
    localStorage.removeItem(SESSION_KEY);
    await auth.signOut();
    expect(auth.session.value).toBeNull();
    expect(apiService.getAuthToken()).toBeNull();
    expect(auth.authError.value).toBeNull();
    await expect(auth.resumeSession()).resolves.toBe(false);
  });

  it('stays signed in after a 401 during a search, which only drops the token', async () => {
    await auth.signIn(handle, password);
    srv.fail('searchPosts', { status: 401, body: { error: 'AuthMissing', message: 'Authentication Required' }, times: 1 });
    await expect(blueskyService.searchPosts('x')).rejects.toThrow('Search failed: Authentication failed. Please login again.');
    expect(auth.isAuthenticated.value).toBe(true);
    expect(apiService.getAuthToken()).toBeNull();
    await expect(blueskyService.searchPosts('x')).rejects.toThrow('Search failed: Authentication failed. Please login again.');
    expect(srv.requestsTo('searchPosts').map((r) => r.headers.authorization === undefined)).toEqual([false, true]);
  });
});
