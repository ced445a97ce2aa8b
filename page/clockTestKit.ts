// Fake time for tests whose requests travel over real loopback sockets: fake
// time moves in small steps between real turns of the event loop, so deadlines
// and waits cost no real time, a busy machine cannot make them pass early, and
// the fake servers in the same process see the same clock.
import { vi } from 'vitest';

const realImmediate = globalThis.setImmediate;
const STEP_MS = 5;
const MAX_STEPS = 200_000;
// Real turns allowed for a settled exchange to reach its caller; fake time stands still meanwhile.
const SETTLE_TURNS = 100;

let stepMs = STEP_MS;
// The clock in force; a loop of a test that timed out must not move the next test's clock.
let current: object | null = null;

async function realTurn(clock: object | null): Promise<void> {
  await new Promise<void>((resolve) => realImmediate(resolve));
  if (current !== clock) throw new Error('the driven clock was restored');
}

function watch(work: Promise<unknown>): { settled: boolean } {
  const state = { settled: false };
  work.then(
    () => (state.settled = true),
    () => (state.settled = true),
  );
  return state;
}

/**
 * Fakes the timers and the date. `step` is how far fake time moves per real
 * turn: a test with nothing timed on the server side may take larger steps.
 */
export function useDrivenClock(step = STEP_MS): { restore: () => void } {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  stepMs = step;
  const clock = {};
  current = clock;
  return {
    restore: () => {
      // A newer clock is in force when a timed-out test's loop ends late.
      if (current !== clock) return;
      current = null;
      stepMs = STEP_MS;
      vi.useRealTimers();
    },
  };
}

/** Runs fake time forward until `work` settles; `onStep` may act between steps. */
export async function drive<T>(work: Promise<T>, onStep?: () => void): Promise<T> {
  const state = watch(work);
  const clock = current;
  for (let i = 0; !state.settled; i++) {
    if (i > MAX_STEPS) throw new Error('the run never ended');
    await realTurn(clock);
    if (state.settled) break;
    onStep?.();
    await vi.advanceTimersByTimeAsync(stepMs);
  }
  return work;
}

/** Moves fake time `ms` forward, a step per real turn, then lets the real side catch up. */
export async function advance(ms: number): Promise<void> {
  const clock = current;
  for (let left = ms; left > 0; left -= stepMs) {
    await realTurn(clock);
    await vi.advanceTimersByTimeAsync(Math.min(stepMs, left));
  }
  for (let i = 0; i < SETTLE_TURNS; i++) await realTurn(clock);
}

/** Checks that `work` still runs 1 ms before `ms` from now and has settled at `ms`; answers its outcome. */
export async function settlesAt<T>(work: Promise<T>, ms: number): Promise<T> {
  const state = watch(work);
  await advance(ms - 1);
  if (state.settled) throw new Error(`settled before ${ms} ms`);
  await advance(1);
  if (!state.settled) throw new Error(`still running at ${ms} ms`);
  return work;
}

/** Runs `start()` to its end on fake time, on a clock of its own when none is in force. */
export async function onDrivenClock<T>(start: () => Promise<T>): Promise<T> {
  if (current) return drive(start());
  const clock = useDrivenClock();
  try {
    return await drive(start());
  } finally {
    clock.restore();
  }
}
