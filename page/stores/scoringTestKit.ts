// Drives the scoring runs under fake timers while their requests travel over
// real loopback sockets: fake time moves in small steps between real turns of
// the event loop, so waits cost no real time and the server sees fake stamps.
import { vi } from 'vitest';

const realImmediate = globalThis.setImmediate;
const STEP_MS = 5;
const MAX_STEPS = 200_000;

export function useDrivenClock(): { restore: () => void } {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  return { restore: () => vi.useRealTimers() };
}

/** Runs fake time forward until `work` settles; `onStep` may act between steps. */
export async function drive<T>(work: Promise<T>, onStep?: () => void): Promise<T> {
  let settled = false;
  work.then(
    () => (settled = true),
    () => (settled = true),
  );
  for (let i = 0; !settled; i++) {
    if (i > MAX_STEPS) throw new Error('the run never ended');
    await new Promise<void>((resolve) => realImmediate(resolve));
    if (settled) break;
    onStep?.();
    await vi.advanceTimersByTimeAsync(STEP_MS);
  }
  return work;
}

/** Points the stored settings at a loopback model server and runs the connection test. */
export async function connectModelServer(port: number): Promise<void> {
  const record = { theme: 'light', ollamaHost: '127.0.0.1', ollamaPort: port, selectedModel: '', scoringModel: '', brandVoice: '', authorBio: '' };
  localStorage.setItem('CapacitorStorage.user_settings', JSON.stringify(record));
  const { ollamaService } = await import('../services/OllamaService');
  if (!(await ollamaService.testConnection())) throw new Error('model server not reachable');
}
