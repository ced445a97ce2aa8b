// Waits for what a mounted screen or card shows once work over loopback sockets has
// answered. The wait runs on the driven clock (see the clock kit), so it costs no real
// time, and it fails with its own words once fake time passes its bound.
import { drive } from '../clockTestKit';

/**
 * Moves the driven clock until `done()` holds; fails naming `what` when `withinMs`
 * of fake time pass first. Needs a driven clock in force.
 */
export async function until(done: () => boolean, what: string, withinMs = 10_000): Promise<void> {
  const start = Date.now();
  let settle!: (failure?: Error) => void;
  const reached = new Promise<void>((resolve, reject) => (settle = (failure) => (failure ? reject(failure) : resolve())));
  const look = () => {
    if (done()) settle();
    else if (Date.now() - start >= withinMs) settle(new Error(`${what}: not within ${withinMs} ms`));
  };
  look();
  await drive(reached, look);
}
