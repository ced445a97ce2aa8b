import 'fake-indexeddb/auto';
import { IDBFactory, IDBOpenDBRequest, IDBVersionChangeEvent, forceCloseDatabase } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openDB, unwrap, type IDBPDatabase } from 'idb';
import { reactive } from 'vue';
import { StorageService } from './StorageService';
import { cryptoService } from './CryptoService';
import type { HistoryGroup, Person, Session, UserSettings } from '../types';

const DB = 'kestrova-lumeno';

function person(did: string, extra: Partial<Person> = {}): Person {
  return {
    did,
    handle: `${did.split(':').pop()}.test`,
    displayName: 'Name',
    description: '',
    followersCount: 1,
    followsCount: 2,
    postsCount: 3,
    firstSeenAt: '2026-01-01T00:00:00.000Z',
    lastUpdatedAt: '2026-01-01T00:00:00.000Z',
    ...extra,
  };
}

function group(id: string): HistoryGroup {
  return { id, keywords: id, postSummary: '', runs: [], firstRan: 'a', lastUpdated: 'b' };
}

const settings: UserSettings = {
  theme: 'dark',
  ollamaHost: '127.0.0.1',
  ollamaPort: 38104,
  selectedModel: 'm',
  scoringModel: '',
  brandVoice: 'v',
  authorBio: 'b',
};

// Inspects the stored schema through a second connection.
async function schema() {
  const db = await openDB(DB);
  const stores = [...db.objectStoreNames];
  const tx = db.transaction(stores);
  const shape = Object.fromEntries(
    stores.map((name) => {
      const s = tx.objectStore(name);
      return [name, { keyPath: s.keyPath, autoIncrement: s.autoIncrement, indexes: [...s.indexNames] }];
    }),
  );
  db.close();
  return shape;
}

let errors: ReturnType<typeof vi.spyOn>;
const errorTexts = () => errors.mock.calls.map((c: unknown[]) => c[0]);

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
  localStorage.clear();
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

// Runs first, while the shared vault still has no key.
describe('session before the vault is ready', () => {
  it('saveSession throws and writes nothing', async () => {
    const store = new StorageService();
    await expect(store.saveSession({ accessJwt: 'a', refreshJwt: 'r', handle: 'h', did: 'd' })).rejects.toThrow(/^Failed to save session$/);
    expect(errorTexts()).toEqual(['Failed to save session:']);
    expect(localStorage.getItem('CapacitorStorage.bluesky_session')).toBeNull();
  });
});

describe('opening and upgrading', () => {
  const fullSchema = {
    people: { keyPath: 'did', autoIncrement: false, indexes: [] },
    history: { keyPath: 'id', autoIncrement: false, indexes: [] },
    batchOperations: { keyPath: 'id', autoIncrement: false, indexes: [] },
    batchEvents: { keyPath: 'eventId', autoIncrement: true, indexes: ['by-batchId'] },
  };

  it.each([
    ['a new database', 0, [] as string[]],
    ['a version 1 database with people', 1, ['people']],
    ['a version 2 database with people, history and batchOperations', 2, ['people', 'history', 'batchOperations']],
    // An events store made without its index stays as it is, log and all.
    ['a version 2 database with an events store of its own', 2, ['batchEvents']],
  ])('%s gets every missing store and keeps its records', async (_label, version, existing) => {
    if (version > 0) {
      const old = await openDB(DB, version, {
        upgrade(db) {
          if (existing.includes('people')) db.createObjectStore('people', { keyPath: 'did' }).put(person('did:plc:old'));
          if (existing.includes('history')) db.createObjectStore('history', { keyPath: 'id' }).put(group('old'));
          if (existing.includes('batchOperations')) {
            db.createObjectStore('batchOperations', { keyPath: 'id' }).put({ id: 'op1', kept: true });
          }
          if (existing.includes('batchEvents')) {
            db.createObjectStore('batchEvents', { keyPath: 'eventId', autoIncrement: true }).put({
              batchId: 'old',
              type: 'BATCH_PAUSED',
              payload: {},
              timestamp: 1,
            });
          }
        },
      });
      old.close();
    }
    const store = new StorageService();
    await store.initialize();
    const ownEvents = existing.includes('batchEvents');
    expect(await schema()).toEqual(ownEvents ? { ...fullSchema, batchEvents: { ...fullSchema.batchEvents, indexes: [] } } : fullSchema);
    expect((await store.getAllBatchEvents()).map((e) => [e.eventId, e.batchId])).toEqual(ownEvents ? [[1, 'old']] : []);
    expect((await store.getAllPeople()).map((p) => p.did)).toEqual(existing.includes('people') ? ['did:plc:old'] : []);
    expect((await store.getAllHistory()).map((g) => g.id)).toEqual(existing.includes('history') ? ['old'] : []);
    if (existing.includes('batchOperations')) {
      const db = await openDB(DB);
      expect(await db.get('batchOperations', 'op1')).toEqual({ id: 'op1', kept: true });
      db.close();
    }
    expect(await openDB(DB).then((db) => (db.close(), db.version))).toBe(3);
  });

  it('a database above version 3 fails every database operation, retrying the open each time, while preferences work', async () => {
    (await openDB(DB, 4)).close();
    const store = new StorageService();
    const operations: [string, () => Promise<unknown>][] = [
      ['initialize', () => store.initialize()],
      ['savePerson', () => store.savePerson(person('did:plc:a'))],
      ['getAllPeople', () => store.getAllPeople()],
      ['deletePerson', () => store.deletePerson('did:plc:a')],
      ['clearAllPeople', () => store.clearAllPeople()],
      ['saveHistoryGroup', () => store.saveHistoryGroup(group('g'))],
      ['getAllHistory', () => store.getAllHistory()],
      ['deleteHistoryGroup', () => store.deleteHistoryGroup('g')],
      ['clearAllHistory', () => store.clearAllHistory()],
      ['addBatchEvent', () => store.addBatchEvent({ batchId: 'b', type: 'BATCH_PAUSED', payload: {}, timestamp: 1 })],
      ['getBatchEvents', () => store.getBatchEvents('b')],
      ['getAllBatchEvents', () => store.getAllBatchEvents()],
    ];
    for (const [name, run] of operations) {
      await expect(run(), name).rejects.toThrow(/^Storage initialization failed$/);
    }
    expect(errorTexts()).toEqual(operations.map(() => 'Failed to initialize IndexedDB:'));

    await store.saveSettings(settings);
    expect(await store.getSettings()).toEqual(settings);
    await store.setTheme('dark');
    expect(await store.getTheme()).toBe('dark');
    await cryptoService.initialize();
    await store.saveSession({ accessJwt: 'a', refreshJwt: 'r', handle: 'h', did: 'd' });
    expect(await store.getSession()).toEqual({ accessJwt: 'a', refreshJwt: 'r', handle: 'h', did: 'd' });
    expect(errors).toHaveBeenCalledTimes(operations.length);

    // Once the cause is gone the next operation opens the database.
    await new Promise<void>((resolve) => {
      const req = indexedDB.deleteDatabase(DB);
      req.onsuccess = () => resolve();
    });
    await store.savePerson(person('did:plc:a'));
    expect(await store.getAllPeople()).toHaveLength(1);
  });
});

describe('records', () => {
  it('reads people and history back in key order, whatever the save order', async () => {
    const store = new StorageService();
    for (const did of ['did:plc:m', 'did:plc:a', 'did:plc:z', 'did:plc:B']) await store.savePerson(person(did));
    for (const id of ['rust', 'ai agents', 'Zed', 'bluesky']) await store.saveHistoryGroup(group(id));
    expect((await store.getAllPeople()).map((p) => p.did)).toEqual(['did:plc:B', 'did:plc:a', 'did:plc:m', 'did:plc:z']);
    expect((await store.getAllHistory()).map((g) => g.id)).toEqual(['Zed', 'ai agents', 'bluesky', 'rust']);
  });

  it.each([19, 20, 21, 45])('reads %i history groups back whole, in key order, each once', async (count) => {
    const store = new StorageService();
    const ids = Array.from({ length: count }, (_, i) => `q${String((i * 17) % count).padStart(2, '0')}`);
    for (const id of ids) await store.saveHistoryGroup(group(id));
    const sliced: string[] = [];
    const read = await store.getAllHistory((slice) => sliced.push(...slice.map((g) => g.id)));
    expect(read.map((g) => g.id)).toEqual([...ids].sort());
    expect(sliced).toEqual([...ids].sort());
  });

  it('stores JSON copies: undefined members absent, non-JSON values converted, later changes not stored', async () => {
    const store = new StorageService();
    const odd = {
      ...person('did:plc:x'),
      compatibilityScore: undefined,
      seen: new Date('2026-02-03T04:05:06.000Z'),
      tags: new Set([1]),
      index: new Map([[1, 2]]),
      ratio: Number.NaN,
      far: Infinity,
      fn: () => 1,
    } as unknown as Person;
    await store.savePerson(odd);
    odd.handle = 'changed.test';
    const [read] = await store.getAllPeople();
    expect('compatibilityScore' in read).toBe(false);
    expect('fn' in read).toBe(false);
    expect(read).toMatchObject({ handle: 'x.test', seen: '2026-02-03T04:05:06.000Z', tags: {}, index: {}, ratio: null, far: null });

    const live = reactive(group('live'));
    live.runs.push({ runId: 'run_1' } as HistoryGroup['runs'][number]);
    await store.saveHistoryGroup(live);
    expect(await store.getAllHistory()).toEqual([{ ...group('live'), runs: [{ runId: 'run_1' }] }]);
  });

  it('replaces by key, deletes absent keys silently and clears each store alone', async () => {
    const store = new StorageService();
    await store.savePerson(person('did:plc:a', { compatibilityScore: 10 }));
    await store.savePerson(person('did:plc:a', { displayName: 'Later' }));
    await store.savePerson(person('did:plc:b'));
    await store.saveHistoryGroup(group('g1'));
    await store.saveHistoryGroup(group('g2'));
    const people = await store.getAllPeople();
    expect(people).toHaveLength(2);
    expect(people[0]).toMatchObject({ displayName: 'Later' });
    expect('compatibilityScore' in people[0]).toBe(false);

    await store.deletePerson('did:plc:absent');
    await store.deleteHistoryGroup('absent');
    await store.deletePerson('did:plc:a');
    await store.deleteHistoryGroup('g1');
    expect((await store.getAllPeople()).map((p) => p.did)).toEqual(['did:plc:b']);
    expect((await store.getAllHistory()).map((g) => g.id)).toEqual(['g2']);

    await store.clearAllPeople();
    expect(await store.getAllPeople()).toEqual([]);
    expect(await store.getAllHistory()).toHaveLength(1);
    await store.clearAllHistory();
    expect(await store.getAllHistory()).toEqual([]);
    expect(errors).not.toHaveBeenCalled();
  });

  it('numbers batch events from 1 and reads them per batch in event order', async () => {
    const store = new StorageService();
    const ev = (batchId: string, timestamp: number) => ({ batchId, type: 'BATCH_PAUSED' as const, payload: {}, timestamp });
    await store.addBatchEvent(ev('b1', 10));
    await store.addBatchEvent(ev('b2', 20));
    await store.addBatchEvent({ ...ev('b1', 30), operationType: undefined });
    expect((await store.getAllBatchEvents()).map((e) => [e.eventId, e.batchId])).toEqual([
      [1, 'b1'],
      [2, 'b2'],
      [3, 'b1'],
    ]);
    const b1 = await store.getBatchEvents('b1');
    expect(b1.map((e) => e.eventId)).toEqual([1, 3]);
    expect('operationType' in b1[1]).toBe(false);
    expect(await store.getBatchEvents('none')).toEqual([]);
    expect(await store.getBatchEvents(undefined as unknown as string)).toEqual([]);
  });
});

describe('database failures past the open', () => {
  it.each([
    [
      'savePerson',
      (s: StorageService) => s.savePerson({ handle: 'no-did' } as unknown as Person),
      'Failed to save person:',
      'Failed to save person',
    ],
    [
      'saveHistoryGroup',
      (s: StorageService) => s.saveHistoryGroup({ keywords: 'no id' } as unknown as HistoryGroup),
      'Failed to save history group:',
      'Failed to save history',
    ],
    [
      'addBatchEvent',
      (s: StorageService) => {
        const cyclic: Record<string, unknown> = {};
        cyclic.self = cyclic;
        return s.addBatchEvent({ batchId: 'b', type: 'ITEM_PROCESSED', payload: cyclic, timestamp: 1 });
      },
      'Failed to add batch event:',
      'Failed to add batch event',
    ],
  ])('%s of an unusable record throws its short message and stores nothing', async (_name, run, logged, thrown) => {
    const store = new StorageService();
    await expect(run(store)).rejects.toThrow(new RegExp(`^${thrown}$`));
    expect(errorTexts()).toEqual([logged]);
    expect([...(await store.getAllPeople()), ...(await store.getAllHistory()), ...(await store.getAllBatchEvents())]).toEqual([]);
  });

  it('with the connection lost, reads give empty lists, writes throw, deletions swallow', async () => {
    const store = new StorageService();
    await store.savePerson(person('did:plc:a'));
    // The engine may close a connection under the page (site data cleared).
    (store as unknown as { db: { close(): void } }).db.close();
    const rows: [() => Promise<unknown>, string, unknown][] = [
      [() => store.getAllPeople(), 'Failed to get all people:', []],
      [() => store.getAllHistory(), 'Failed to get all history:', []],
      [() => store.getBatchEvents('b'), 'Failed to get batch events:', []],
      [() => store.getAllBatchEvents(), 'Failed to get all batch events:', []],
      [() => store.deletePerson('did:plc:a'), 'Failed to delete person:', undefined],
      [() => store.clearAllPeople(), 'Failed to clear people:', undefined],
      [() => store.deleteHistoryGroup('g'), 'Failed to delete history group:', undefined],
      [() => store.clearAllHistory(), 'Failed to clear history:', undefined],
    ];
    for (const [run, logged, result] of rows) {
      errors.mockClear();
      expect(await run()).toEqual(result);
      expect(errorTexts()).toEqual([logged]);
    }
    await expect(store.savePerson(person('did:plc:b'))).rejects.toThrow(/^Failed to save person$/);
    await expect(store.saveHistoryGroup(group('g'))).rejects.toThrow(/^Failed to save history$/);
    await expect(store.addBatchEvent({ batchId: 'b', type: 'BATCH_RESUMED', payload: {}, timestamp: 1 })).rejects.toThrow(
      /^Failed to add batch event$/,
    );
    expect((await new StorageService().getAllPeople()).map((p) => p.did)).toEqual(['did:plc:a']);
  });
});

describe('losing the storage server', () => {
  // What the engine's opens answer once its network process, which holds the storage server, has ended.
  const SERVER_LOST = 'Connection to Indexed Database server lost. Refresh the page to try again';

  /** From here on every open fails with this error, as the engine reports it. */
  function opensFail(message: string) {
    vi.spyOn(indexedDB, 'open').mockImplementation(() => {
      const request = new IDBOpenDBRequest();
      queueMicrotask(() => {
        Object.assign(request, { readyState: 'done', error: new DOMException(message, 'UnknownError') });
        request.dispatchEvent(new IDBVersionChangeEvent('error'));
      });
      return request as unknown as ReturnType<IDBFactory['open']>;
    });
  }

  // Its declared parameter is the connection class rather than a connection.
  const closedByTheEngine = (db: IDBDatabase) => forceCloseDatabase(db as unknown as Parameters<typeof forceCloseDatabase>[0]);

  /** The store's own connection, opened. */
  async function opened(store: StorageService) {
    await store.initialize();
    return unwrap((store as unknown as { db: IDBPDatabase }).db);
  }

  const initializeFails = (store: StorageService) => expect(store.initialize()).rejects.toThrow(/^Storage initialization failed$/);

  it.each([
    ['the engine closes the open connection', 1, async (store: StorageService) => closedByTheEngine(await opened(store))],
    [
      'the engine closes it, then every operation fails',
      1,
      async (store: StorageService) => {
        closedByTheEngine(await opened(store));
        await expect(store.savePerson(person('did:plc:a'))).rejects.toThrow(/^Failed to save person$/);
        expect(await store.getAllHistory()).toEqual([]);
      },
    ],
    [
      'the page opens after the server has gone, twice',
      1,
      async (store: StorageService) => {
        opensFail(SERVER_LOST);
        await initializeFails(store);
        await expect(store.getAllPeople()).rejects.toThrow(/^Storage initialization failed$/);
      },
    ],
    ['the connection closed the ordinary way', 0, async (store: StorageService) => (await opened(store)).close()],
    [
      'an open failing for another reason',
      0,
      async (store: StorageService) => {
        opensFail('An internal error was encountered in the Indexed Database server');
        await initializeFails(store);
      },
    ],
    [
      'a database too new to open',
      0,
      async (store: StorageService) => {
        (await openDB(DB, 4)).close();
        await initializeFails(store);
      },
    ],
  ])('%s: the page asks to load again %i time(s)', async (_name, asked, happen) => {
    const loadAgain = vi.fn();
    await happen(new StorageService(loadAgain));
    expect(loadAgain).toHaveBeenCalledTimes(asked);
    expect(errorTexts().filter((t: unknown) => t === 'IndexedDB connection lost; loading the page again')).toHaveLength(asked);
  });
});

describe('preferences', () => {
  const session: Session = {
    accessJwt: 'access.jwt.secret',
    refreshJwt: 'refresh.jwt',
    handle: 'me.test',
    did: 'did:plc:me',
    extra: { n: 1 },
  };

  it('keeps the session sealed under "CapacitorStorage.bluesky_session" and opens it again', async () => {
    await cryptoService.initialize();
    const store = new StorageService();
    expect(await store.getSession()).toBeNull();
    await store.saveSession(session);
    const raw = localStorage.getItem('CapacitorStorage.bluesky_session') as string;
    expect(raw).toMatch(/^[A-Za-z0-9+/]+=*$/);
    expect(raw).not.toContain('secret');
    expect(cryptoService.decrypt(raw)).toBe(JSON.stringify(session));
    expect(await store.getSession()).toEqual(session);
    expect(store.hasStoredSession()).toBe(true);
    await store.clearSession();
    expect(localStorage.getItem('CapacitorStorage.bluesky_session')).toBeNull();
    expect(await store.getSession()).toBeNull();
    expect(store.hasStoredSession()).toBe(false);
    localStorage.setItem('CapacitorStorage.bluesky_session', '');
    expect(await store.getSession()).toBeNull();
    expect(store.hasStoredSession()).toBe(false);
    expect(errors).not.toHaveBeenCalled();
  });

  it.each([
    ['a text sealed under another key', () => 'A'.repeat(56)],
    ['a text that is not Base64', () => '%%%'],
    ['a sealed text that is not JSON', () => cryptoService.encrypt('{"accessJwt":secret-token}')],
  ])('reads %s as no session, logs it, and leaves it stored', async (_label, stored) => {
    await cryptoService.initialize();
    const text = stored();
    localStorage.setItem('CapacitorStorage.bluesky_session', text);
    expect(await new StorageService().getSession()).toBeNull();
    expect(errorTexts()).toEqual(['Failed to load session:']);
    expect(String(errors.mock.calls[0][1])).not.toContain('secret-token');
    expect(localStorage.getItem('CapacitorStorage.bluesky_session')).toBe(text);
    // Stored all the same: only the restore can tell that it does not open.
    expect(new StorageService().hasStoredSession()).toBe(true);
  });

  it('keeps settings as JSON text and reads what is not JSON as null', async () => {
    const store = new StorageService();
    expect(await store.getSettings()).toBeNull();
    await store.saveSettings(settings);
    expect(localStorage.getItem('CapacitorStorage.user_settings')).toBe(JSON.stringify(settings));
    expect(await store.getSettings()).toEqual(settings);
    localStorage.setItem('CapacitorStorage.user_settings', '');
    expect(await store.getSettings()).toBeNull();
    expect(errors).not.toHaveBeenCalled();
    localStorage.setItem('CapacitorStorage.user_settings', '{broken');
    expect(await store.getSettings()).toBeNull();
    expect(errorTexts()).toEqual(['Failed to load settings:']);

    const cyclic = { ...settings } as Record<string, unknown>;
    cyclic.self = cyclic;
    await expect(store.saveSettings(cyclic as unknown as UserSettings)).rejects.toThrow(/^Failed to save settings$/);
    expect(localStorage.getItem('CapacitorStorage.user_settings')).toBe('{broken');
  });

  it.each([
    ['dark', 'dark'],
    ['light', 'light'],
    ['Dark', 'light'],
    ['', 'light'],
    ['blue', 'light'],
    [null, 'light'],
  ])('reads a stored theme of %j as %s', async (stored, expected) => {
    if (stored !== null) localStorage.setItem('CapacitorStorage.theme', stored);
    expect(await new StorageService().getTheme()).toBe(expected);
  });

  it('writes the theme under "CapacitorStorage.theme"', async () => {
    await new StorageService().setTheme('dark');
    expect(localStorage.getItem('CapacitorStorage.theme')).toBe('dark');
  });

  it('with localStorage failing: theme and session removal swallow, saves throw, reads fall back', async () => {
    const store = new StorageService();
    vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    vi.spyOn(localStorage, 'removeItem').mockImplementation(() => {
      throw new Error('denied');
    });
    await cryptoService.initialize();
    await store.setTheme('dark');
    await store.clearSession();
    await expect(store.saveSettings(settings)).rejects.toThrow(/^Failed to save settings$/);
    await expect(store.saveSession({ accessJwt: 'a', refreshJwt: 'r', handle: 'h', did: 'd' })).rejects.toThrow(/^Failed to save session$/);
    vi.spyOn(localStorage, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(await store.getTheme()).toBe('light');
    expect(await store.getSettings()).toBeNull();
    expect(await store.getSession()).toBeNull();
    // Nobody can tell whether a session is stored, so start-up waits for its restore.
    expect(store.hasStoredSession()).toBe(true);
    expect(errorTexts()).toEqual([
      'Failed to save theme:',
      'Failed to clear session:',
      'Failed to save settings:',
      'Failed to save session:',
      'Failed to load theme:',
      'Failed to load settings:',
      'Failed to load session:',
      'Failed to load session:',
    ]);
  });
});
