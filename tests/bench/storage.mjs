// Figures of the page's stored data in the shell (not a test), run by `make bench` after
// bench.mjs:
//
//   vault        the key derivation at start-up (the page's own 'vault-key-derivation'
//                measure), over BENCH_RUNS starts of the automation binary.
//   people       10,000 people stored the way the local store stores them (a JSON copy and
//                one read-write transaction per record), then read back in one getAll.
import { launchApp } from '../e2e/harness.mjs';

const RUNS = Number(process.env.BENCH_RUNS || 5);
const PEOPLE = 10000;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const app = await launchApp({ timeouts: { script: 600000, pageLoad: 30000 } });
try {
  const derivations = [];
  for (let i = 0; i < RUNS; i++) {
    if (i > 0) await app.restart();
    await app.driver.wait(async () => (await app.run(() => performance.getEntriesByName('vault-key-derivation').length)) > 0, 15000);
    derivations.push(await app.run(() => performance.getEntriesByName('vault-key-derivation')[0].duration));
  }

  const figures = await app.runAsync(async (count) => {
    const db = await new Promise((ok, no) => {
      const r = indexedDB.open('kestrova-lumeno');
      r.onsuccess = () => ok(r.result);
      r.onerror = () => no(r.error);
    });
    const done = (tx) => new Promise((ok, no) => ((tx.oncomplete = ok), (tx.onerror = () => no(tx.error))));
    const person = (i) => ({
      did: `did:plc:bench${String(i).padStart(5, '0')}`,
      handle: `bench${i}.bsky.social`,
      displayName: `Bench ${i}`,
      description: 'A bio of some length, as profiles usually have one or two sentences about the person.',
      followersCount: i,
      followsCount: i,
      postsCount: i,
      firstSeenAt: new Date().toISOString(),
      lastUpdatedAt: new Date().toISOString(),
      compatibilityScore: i % 101,
    });
    const t0 = performance.now();
    for (let i = 0; i < count; i++) {
      const tx = db.transaction('people', 'readwrite');
      tx.objectStore('people').put(JSON.parse(JSON.stringify(person(i))));
      await done(tx);
    }
    const t1 = performance.now();
    const read = await new Promise((ok) => {
      const r = db.transaction('people').objectStore('people').getAll();
      r.onsuccess = () => ok(r.result.length);
    });
    const t2 = performance.now();
    const tx = db.transaction('people', 'readwrite');
    tx.objectStore('people').clear();
    await done(tx);
    db.close();
    return { store: t1 - t0, read: t2 - t1, count: read };
  }, PEOPLE);

  console.log(`\nstored data in the shell (WebKitGTK), ${RUNS} starts`);
  console.log(
    `vault key derivation at start-up: median ${median(derivations).toFixed(1)} ms of ${derivations.map((d) => d.toFixed(1)).join(', ')}`,
  );
  console.log(
    `${PEOPLE.toLocaleString('en')} people: stored one by one in ${figures.store.toFixed(0)} ms, read back (${figures.count}) in ${figures.read.toFixed(0)} ms`,
  );
} finally {
  await app.quit();
}
