// Login state of the whole page: one shared copy, set by sign-in, sign-out and the start-up resume.
import { computed, effectScope, reactive, toRef, toRefs, watch } from 'vue';
import { apiService } from '../services/ApiService';
import { blueskyService } from '../services/BlueskyService';
import type { Session } from '../types';
import { reportFailure, reportFailureQuietly, whileBusy } from './storeErrors';

interface AuthState {
  session: Session | null;
  isAuthBusy: boolean;
  authError: string | null;
  /** True once the start-up's session restore has ended, whatever its outcome. */
  restoreEnded: boolean;
}

const state = reactive<AuthState>({
  session: null,
  isAuthBusy: false,
  authError: null,
  restoreEnded: false,
});

const isAuthenticated = computed(() => state.session !== null);
const authError = toRef(state, 'authError');
const isAuthBusy = toRef(state, 'isAuthBusy');

export function signIn(identifier: string, password: string): Promise<void> {
  return whileBusy(isAuthBusy, authError, () =>
    reportFailure(authError, async () => {
      const session = await blueskyService.createSession(identifier, password);
      state.session = session;
      apiService.setAuthToken(session.accessJwt);
    }),
  );
}

export function signOut(): Promise<void> {
  return whileBusy(isAuthBusy, authError, () =>
    reportFailureQuietly(authError, async () => {
      await blueskyService.logout();
      state.session = null;
      apiService.setAuthToken(null);
    }),
  );
}

/** Takes up the stored session at start-up; true when there was one. */
export function resumeSession(): Promise<boolean> {
  return whileBusy(isAuthBusy, authError, () =>
    reportFailureQuietly(
      authError,
      async () => {
        const session = await blueskyService.restoreSession();
        if (!session) return false;
        state.session = session;
        // After a failed refresh this puts the stored access token back.
        apiService.setAuthToken(session.accessJwt);
        return true;
      },
      false,
    ),
  );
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
