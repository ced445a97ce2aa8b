// Login state of the whole page: one shared copy, set by sign-in, sign-out and the start-up resume.
import { computed, effectScope, reactive, toRef, toRefs, watch } from 'vue';
import { apiService } from '../services/ApiService';
import { blueskyService } from '../services/BlueskyService';
import type { Session } from '../types';
import { storageService } from '../services/StorageService';
import { messageOf } from '../errors';
import { reportFailure, reportFailureQuietly, whileBusy } from './storeErrors';

interface AuthState {
  session: Session | null;
  isAuthBusy: boolean;
  /** A sign-in runs: what the busy state is, where the form would otherwise read it as such. */
  isSigningIn: boolean;
  authError: string | null;
  /** True once the start-up's session restore has ended, whatever its outcome. */
  restoreEnded: boolean;
  /** The server refused the stored sign-in at start-up; true until the user signs in again. */
  signInExpired: boolean;
}

const state = reactive<AuthState>({
  session: null,
  isAuthBusy: false,
  isSigningIn: false,
  authError: null,
  // Known from the first moment: with nothing stored there is no restore to wait for.
  restoreEnded: !storageService.hasStoredSession(),
  signInExpired: false,
});

const isAuthenticated = computed(() => state.session !== null);
const authError = toRef(state, 'authError');
const isAuthBusy = toRef(state, 'isAuthBusy');

// The user's own sign-ins and sign-outs since the page loaded. The start-up restore is under way
// from that moment, and what the user did meanwhile outlives whatever it brings back.
let userActions = 0;

function userActs(): void {
  userActions += 1;
  endSessionRestore();
}

export function signIn(identifier: string, password: string): Promise<void> {
  userActs();
  state.isSigningIn = true;
  return whileBusy(isAuthBusy, authError, () =>
    reportFailure(authError, async () => {
      const session = await blueskyService.createSession(identifier, password);
      state.session = session;
      state.signInExpired = false;
      apiService.setAuthToken(session.accessJwt);
    }),
  ).finally(() => {
    state.isSigningIn = false;
  });
}

export function signOut(): Promise<void> {
  userActs();
  return whileBusy(isAuthBusy, authError, () =>
    reportFailureQuietly(authError, async () => {
      await blueskyService.logout();
      state.session = null;
      apiService.setAuthToken(null);
    }),
  );
}

/**
 * Takes up the stored session at start-up; true when there was one. Once the user has signed in
 * or out, the restore's outcome is theirs no more: it is dropped, with no busy state and no
 * message of its own.
 */
export async function resumeSession(): Promise<boolean> {
  if (userActions > 0 || !storageService.hasStoredSession()) return false;
  const overtaken = () => userActions > 0;
  state.isAuthBusy = true;
  state.authError = null;
  try {
    // The client answers none to a restore that a sign-in or sign-out has overtaken.
    const { session, refused } = await blueskyService.restoreSession();
    if (refused) state.signInExpired = true;
    if (!session) return false;
    state.session = session;
    // After a failed refresh this puts the stored access token back.
    apiService.setAuthToken(session.accessJwt);
    return true;
  } catch (err) {
    if (!overtaken()) state.authError = messageOf(err);
    return false;
  } finally {
    if (!overtaken()) state.isAuthBusy = false;
  }
}

/** Start-up's word that its session restore has ended, or that start-up stopped before it. */
export function endSessionRestore(): void {
  state.restoreEnded = true;
}

/**
 * Settles once the start-up's session restore has ended. It may run long after the page is shown,
 * behind a slow model server's connection test, and a search sent before it goes without the token.
 */
export function sessionRestoreEnded(): Promise<void> {
  if (state.restoreEnded) return Promise.resolve();
  return new Promise((resolve) => {
    // Detached: the waiting work goes on after the screen that started it is gone.
    const scope = effectScope(true);
    scope.run(() =>
      watch(
        () => state.restoreEnded,
        (ended) => {
          if (!ended) return;
          scope.stop();
          resolve();
        },
      ),
    );
  });
}

export function clearAuthError(): void {
  state.authError = null;
}

export function useAuth() {
  return {
    ...toRefs(state),
    isAuthenticated,
    signIn,
    signOut,
    resumeSession,
    sessionRestoreEnded,
    clearAuthError,
  };
}
