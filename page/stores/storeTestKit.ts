// Set-up shared by the store tests: a fresh database per test, and databases
// the page cannot use, built through the real IndexedDB interface.
import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import type { Person } from '../types';

export const DB_NAME = 'kestrova-lumeno';

export function freshStorage(): void {
  globalThis.indexedDB = new IDBFactory();
  localStorage.clear();
}

function openRaw(version: number, stores: string[]): Promise<void> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(DB_NAME, version);
    req.onupgradeneeded = () => {
      for (const name of stores) req.result.createObjectStore(name, { keyPath: name === 'people' ? 'did' : 'id' });
    };
    req.onsuccess = () => {
      req.result.close();
      resolve();
    };
    req.onerror = () => reject(req.error);
  });
}

/** A database left by a newer build: the page's open at its own version fails. */
export const newerDatabase = () => openRaw(4, []);

/**
 * Puts the stored database out of reach: until the answered function puts it
 * back, every open fails as it does on a newer build's database.
 */
export async function databaseOutOfReach(): Promise<() => void> {
  const stored = globalThis.indexedDB;
  globalThis.indexedDB = new IDBFactory();
  await newerDatabase();
  return () => {
    globalThis.indexedDB = stored;
  };
}

/** A database at the page's version that lacks some object stores, so their writes fail. */
export const databaseWith = (stores: string[]) => openRaw(3, stores);

/** Reads every record of an object store straight from the database. */
export function storedRecords<T>(store: string): Promise<T[]> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(DB_NAME);
    req.onsuccess = () => {
      const db = req.result;
      const all = db.transaction(store, 'readonly').objectStore(store).getAll();
      all.onsuccess = () => {
        db.close();
        resolve(all.result as T[]);
      };
      all.onerror = () => reject(all.error);
    };
    req.onerror = () => reject(req.error);
  });
}

/** A stored person with empty texts and zero counts, first seen on 1 December 2026. */
export function personRecord(did: string, over: Partial<Person> = {}): Person {
  return {
    did,
    handle: `${did}.test`,
    displayName: '',
    description: '',
    followersCount: 0,
    followsCount: 0,
    postsCount: 0,
    firstSeenAt: '2026-12-01T00:00:00.000Z',
    lastUpdatedAt: '2026-12-01T00:00:00.000Z',
    ...over,
  };
}
