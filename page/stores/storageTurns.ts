// A load replaces a store's list with what storage held when it read; a change
// filed while it reads would be dropped. A store's loads and changes take turns.

export type Turns = <T>(op: () => Promise<T>) => Promise<T>;

/** Each operation starts once the one before has ended, failed or not. */
export function takingTurns(): Turns {
  let last: Promise<unknown> = Promise.resolve();
  return <T>(op: () => Promise<T>): Promise<T> => {
    const next = last.then(op);
    last = next.catch(() => undefined);
    return next;
  };
}
