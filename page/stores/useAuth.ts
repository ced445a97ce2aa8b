// Login state of the whole page: one shared copy, set by sign-in, sign-out and the start-up resume.
import { computed, reactive, toRefs } from 'vue';
import { apiService } from '../services/ApiService';
import { blueskyService } from '../services/BlueskyService';
import type { Session } from '../types';
import { messageOf } from '../errors';

interface AuthState {
  session: Session | null;
  isAuthBusy: boolean;
  authError: string | null;
}

const state = reactive<AuthState>({
  session: null,
  isAuthBusy: false,
  authError: null,
});

const isAuthenticated = computed(() => state.session !== null);


export async function signIn(identifier: string, password: string): Promise<void> {
  state.isAuthBusy = true;
  state.authError = null;
  try {
    const session = await blueskyService.createSession(identifier, password);
    state.session = session;
    apiService.setAuthToken(session.accessJwt);
  } catch (err) {
    state.authError = messageOf(err);
    throw err;
  } finally {
    state.isAuthBusy = false;
  }
}

export async function signOut(): Promise<void> {
  state.isAuthBusy = true;
  state.authError = null;
  try {
    await blueskyService.logout();
    state.session = null;
    apiService.setAuthToken(null);
  } catch (err) {
    state.authError = messageOf(err);
  } finally {
    state.isAuthBusy = false;
  }
}

/** Takes up the stored session at start-up; true when there was one. */
export async function resumeSession(): Promise<boolean> {
  state.isAuthBusy = true;
  state.authError = null;
  try {
    const session = await blueskyService.restoreSession();
    if (!session) return false;
    state.session = session;
    // After a failed refresh this puts the stored access token back.
    apiService.setAuthToken(session.accessJwt);
    return true;
  } catch (err) {
    state.authError = messageOf(err);
    return false;
  } finally {
    state.isAuthBusy = false;
  }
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
    clearAuthError,
  };
}
