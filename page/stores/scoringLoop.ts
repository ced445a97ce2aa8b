// The batch scoring run shared by the post and people stores: slices of five,
// three attempts an item, and a fresh look at the list after every slice.

/** Each attempt of a batch run is allowed this long, with this context window. */
export const ATTEMPT_TIMEOUT_MS = 60_000;
export const SCORING_CONTEXT = 2048;

const SLICE_SIZE = 5;
const ATTEMPTS = 3;
const SLICE_PAUSE_MS = 500;

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export interface ScoringJob<T> {
  /** The items of the current list that have no score yet, in list order. */
  pending: () => T[];
  /** Names an item in the failure line; a skipped key is not taken again in this run. */
  keyOf: (item: T) => string;
  /** "post" or "person", for the failure line. */
  noun: string;
  /** One attempt: a score, or null when it failed. */
  scoreOne: (item: T) => Promise<unknown>;
  /** False once the run has been given up: it stops where it is. */
  stillWanted: () => boolean;
  /** Changes when the list is replaced: the rest of a slice from the old list is dropped. */
  listVersion?: () => unknown;
  /** The message of the attempt that failed last, read when an item is skipped. */
  lastFailure: () => string | null;
}

export interface ScoringEnd {
  /** False when the run stopped because it was no longer wanted. */
  finished: boolean;
  /** Items skipped after their third failed attempt. */
  skipped: number;
  /** Items the run tried to score. */
  taken: number;
  /** Why the last skipped item failed. */
  reason: string;
}

/** The banner a run leaves when it had to skip items: "2 of 7 posts could not be scored: ...". */
export function skippedMessage(end: ScoringEnd, plural: string): string {
  return `${end.skipped} of ${end.taken} ${plural} could not be scored: ${end.reason}`;
}

type Result = 'scored' | 'failed' | 'dropped';

/** Runs the job to its end, or until it is no longer wanted. */
export async function runScoring<T>(job: ScoringJob<T>): Promise<ScoringEnd> {
  const skipped = new Set<string>();
  const taken = new Set<string>();
  let reason = '';
  const end = (finished: boolean): ScoringEnd => ({ finished, skipped: skipped.size, taken: taken.size, reason });
  const pending = () => job.pending().filter((item) => !skipped.has(job.keyOf(item)));

  async function attempts(item: T, current: () => boolean): Promise<Result> {
    for (let attempt = 1; attempt <= ATTEMPTS; attempt++) {
      if (!current()) return 'dropped';
      const score = await job.scoreOne(item);
      if (score !== null) return 'scored';
      // An answer for a list or run that is gone is neither retried nor reported.
      if (!current()) return 'dropped';
      if (attempt < ATTEMPTS) await wait(1000 * 2 ** (attempt - 1));
    }
    return 'failed';
  }

  let slice = pending().slice(0, SLICE_SIZE);
  while (slice.length > 0) {
    const version = job.listVersion?.();
    const current = () => job.stillWanted() && job.listVersion?.() === version;
    for (const item of slice) {
      if (!current()) break;
      taken.add(job.keyOf(item));
      if ((await attempts(item, current)) === 'failed') {
        console.warn('Failed to score ' + job.noun + ' ' + job.keyOf(item) + ' after 3 attempts');
        skipped.add(job.keyOf(item));
        reason = job.lastFailure() ?? '';
      }
    }
    if (!job.stillWanted()) return end(false);
    if (pending().length === 0) break;
    await wait(SLICE_PAUSE_MS);
    if (!job.stillWanted()) return end(false);
    // Taken only now: the list may have changed during the pause.
    slice = pending().slice(0, SLICE_SIZE);
  }
  return end(true);
}
