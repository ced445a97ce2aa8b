// Every store shows the message of its last failure in its banner.
import type { Ref } from 'vue';
import { messageOf } from '../errors';

/** Runs `op`; a failure's message goes into `error`, and the failure on to the caller. */
export async function reportFailure<T>(error: Ref<string | null>, op: () => Promise<T>): Promise<T> {
  try {
    return await op();
  } catch (err) {
    error.value = messageOf(err);
    throw err;
  }
}

/** The same for operations that never fail towards their caller: they answer `fallback` instead. */
export function reportFailureQuietly<T>(error: Ref<string | null>, op: () => Promise<T>): Promise<T | undefined>;
export function reportFailureQuietly<T, F>(error: Ref<string | null>, op: () => Promise<T>, fallback: F): Promise<T | F>;
export function reportFailureQuietly(error: Ref<string | null>, op: () => Promise<unknown>, fallback?: unknown): Promise<unknown> {
  return reportFailure(error, op).catch(() => fallback);
}

/** Runs `op` with `busy` raised and the last failure's message cleared first. */
export async function whileBusy<T>(busy: Ref<boolean>, error: Ref<string | null>, op: () => Promise<T>): Promise<T> {
  busy.value = true;
  error.value = null;
  try {
    return await op();
  } finally {
    busy.value = false;
  }
}
