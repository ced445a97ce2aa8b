import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { watch } from 'vue';
import { databaseOutOfReach, databaseWith, freshStorage, newerDatabase, personRecord, storedRecords } from './storeTestKit';
import { connectModelServer, drive, settlesAt, useDrivenClock } from './scoringTestKit';
import { start as startModelServer } from '../../tests/fakes/modelServer.mjs';
import type { Person, Profile } from '../types';

type Store = typeof import('./usePeople');

async function load(): Promise<Store> {
  vi.resetModules();
  return import('./usePeople');
}

function profile(did: string, over: Partial<Profile> = {}): Profile {
  return { did, handle: `${did}.test`, ...over };
}

const person = personRecord;

const TIMED_OUT = 'Scoring failed: Generation timeout - Ollama is responding slowly. Check if model is loaded or try a lighter model.';

// Restored after each test, so that a failed one leaves no fake clock to the next.
let clock: { restore: () => void } | undefined;

beforeEach(() => {
  freshStorage();
});
afterEach(() => {
  clock?.restore();
  clock = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('merging profiles', () => {
  it('makes new persons with defaults and merges later profiles by the rules', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.parse('2026-12-15T10:00:00.000Z'));
    const p = await load();
    await p.upsertPeople([
      profile('did:a', {
        displayName: 'Ann',
        avatar: 'https://x/a.jpg',
        description: 'likes rust',
        followersCount: 5,
        followsCount: 6,
        postsCount: 7,
      }),
      profile('did:b'),
    ]);
    const { people, peopleError } = p.usePeople();
    people.value[0].compatibilityScore = 80;
    const first = new Date().toISOString();

    vi.setSystemTime(Date.parse('2026-12-15T11:00:00.000Z'));
    await p.upsertPerson(profile('did:a', { handle: 'renamed.test', displayName: '', avatar: 'https://x/a2.jpg' }));
    await p.upsertPerson(profile('did:b', { displayName: 'Bob', followersCount: 3 }));
    const later = new Date().toISOString();

    const expected: Person[] = [
      {
        did: 'did:a',
        handle: 'renamed.test',
        displayName: 'Ann',
        avatar: 'https://x/a2.jpg',
        description: 'likes rust',
        followersCount: 0,
        followsCount: 0,
        postsCount: 0,
        firstSeenAt: first,
        lastUpdatedAt: later,
        compatibilityScore: 80,
      },
      person('did:b', { displayName: 'Bob', followersCount: 3, firstSeenAt: first, lastUpdatedAt: later }),
    ];
    expect(people.value).toEqual(expected);
    expect('avatar' in people.value[1]).toBe(false);
    expect(await storedRecords<Person>('people')).toEqual(expected);
    expect(peopleError.value).toBeNull();
  });

  it('merges a profile met before the first load into the stored person', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.parse('2026-12-15T10:00:00.000Z'));
    // A new page: a search merges the author before the people have been loaded.
    const p = await load();
    const { storageService } = await import('../services/StorageService');
    await storageService.savePerson(person('did:a', { displayName: 'Ann', compatibilityScore: 80 }));
    await p.upsertPerson(profile('did:a', { handle: 'renamed.test', followersCount: 4 }));
    const expected = person('did:a', {
      handle: 'renamed.test',
      displayName: 'Ann',
      followersCount: 4,
      lastUpdatedAt: new Date().toISOString(),
      compatibilityScore: 80,
    });
    expect(p.usePeople().people.value).toEqual([expected]);
    expect(await storedRecords<Person>('people')).toEqual([expected]);
  });

  it('goes on past a profile that cannot be stored', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const p = await load();
    await p.upsertPeople([profile('did:a'), { handle: 'nodid.test' } as Profile, profile('did:c')]);
    expect(p.usePeople().peopleError.value).toBe('Failed to save person');
    expect((await storedRecords<Person>('people')).map((x) => x.did)).toEqual(['did:a', 'did:c']);
    await expect(p.upsertPerson({ handle: 'nodid.test' } as Profile)).rejects.toThrow('Failed to save person');
  });

  // [handle of the later profile, handle the person ends with]
  const laterHandles: [unknown, string][] = [
    ['renamed.test', 'renamed.test'],
    ['handle.invalid', 'handle.invalid'],
    ['', 'did:a.test'],
    ['   ', 'did:a.test'],
    [undefined, 'did:a.test'],
    [null, 'did:a.test'],
    [42, 'did:a.test'],
  ];
  const later = (handle: unknown) => ({ ...profile('did:a'), handle }) as Profile;

  it.each(laterHandles)(
    'a later profile with the handle %j leaves the person at %j, stored and in its profile text',
    async (handle, kept) => {
      const p = await load();
      await p.upsertPerson(profile('did:a'));
      await p.upsertPerson(later(handle));
      const [shown] = p.usePeople().people.value;
      expect(shown.handle).toBe(kept);
      expect((await storedRecords<Person>('people')).map((x) => x.handle)).toEqual([kept]);
      expect(p.profileText(shown).split('\n')[0]).toBe(`Handle: @${kept}`);
    },
  );

  it.each(laterHandles)('met with the handle %j while storage was out of reach, the stored person ends at %j', async (handle, kept) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await load();
    const { storageService } = await import('../services/StorageService');
    await storageService.savePerson(person('did:a'));
    const putBack = await databaseOutOfReach();
    const p = await load();
    await expect(p.upsertPerson(later(handle))).rejects.toThrow('Storage initialization failed');
    putBack();
    // Any later change takes the stored record in.
    await p.resetCompatibilityScores();
    expect(p.usePeople().people.value.map((x) => x.handle)).toEqual([kept]);
    expect((await storedRecords<Person>('people')).map((x) => x.handle)).toEqual([kept]);
  });

  it('builds the profile text from the stored fields', async () => {
    const { profileText } = await load();
    expect(profileText(person('did:a', { postsCount: 12, followersCount: 3 }))).toBe(
      'Handle: @did:a.test\nName: \nBio: \nPosts: 12, Followers: 3',
    );
  });
});

describe('orders', () => {
  const list = () => [
    person('a', { compatibilityScore: 0, followersCount: 5, postsCount: 1, firstSeenAt: '2026-12-03T00:00:00.000Z' }),
    person('b', { followersCount: 9, postsCount: 1, firstSeenAt: '2026-12-01T00:00:00.000Z' }),
    person('c', { compatibilityScore: 40, followersCount: 5, postsCount: 3, firstSeenAt: '2026-12-03T00:00:00.000Z' }),
    person('d', { compatibilityScore: 1, followersCount: 1, postsCount: 3, firstSeenAt: '2026-12-02T00:00:00.000Z' }),
    person('e', { compatibilityScore: 40, followersCount: 5, postsCount: 2, firstSeenAt: '2026-12-04T00:00:00.000Z' }),
  ];
  it.each([
    ['compatibility', ['c', 'e', 'd', 'a', 'b']],
    ['followers', ['b', 'a', 'c', 'e', 'd']],
    ['posts', ['c', 'd', 'e', 'a', 'b']],
    ['newest', ['e', 'a', 'c', 'd', 'b']],
    ['name', ['a', 'b', 'c', 'd', 'e']],
    ['constructor', ['a', 'b', 'c', 'd', 'e']],
    // Names every object answers to are no sort keys.
    ['valueOf', ['a', 'b', 'c', 'd', 'e']],
    ['__proto__', ['a', 'b', 'c', 'd', 'e']],
  ])('%s', async (key, order) => {
    const p = await load();
    const { people } = p.usePeople();
    people.value = list();
    p.sortPeople(key);
    expect(people.value.map((x) => x.did)).toEqual(order);
  });

  it('loads in compatibility order, ties in stored (did) order, and counts a 0 as scored', async () => {
    const p = await load();
    const { storageService } = await import('../services/StorageService');
    for (const x of list().reverse()) await storageService.savePerson(x);
    await p.loadPeople();
    const { people, peopleCount, scoredPeopleCount } = p.usePeople();
    expect(people.value.map((x) => x.did)).toEqual(['c', 'e', 'd', 'a', 'b']);
    expect([peopleCount.value, scoredPeopleCount.value]).toEqual([5, 4]);
  });
});

describe('removing, resetting, clearing', () => {
  it('removes one person from memory and storage, and refuses an unknown one', async () => {
    const p = await load();
    await p.upsertPeople([profile('a'), profile('b')]);
    await p.removePerson('a');
    expect(p.usePeople().people.value.map((x) => x.did)).toEqual(['b']);
    expect((await storedRecords<Person>('people')).map((x) => x.did)).toEqual(['b']);
    await expect(p.removePerson('a')).rejects.toThrow('Person not found');
    expect(p.usePeople().peopleError.value).toBe('Person not found');
  });

  it('resets every score in memory and storage without reordering', async () => {
    const p = await load();
    await p.upsertPeople([profile('a'), profile('b'), profile('c')]);
    const { people, scoredPeopleCount } = p.usePeople();
    people.value[1].compatibilityScore = 90;
    people.value[2].compatibilityScore = 0;
    p.sortPeople('compatibility');
    await p.resetCompatibilityScores();
    expect(people.value.map((x) => x.did)).toEqual(['b', 'a', 'c']);
    expect(scoredPeopleCount.value).toBe(0);
    expect((await storedRecords<Person>('people')).some((x) => 'compatibilityScore' in x)).toBe(false);
  });

  it.each([
    [false, ['a']],
    [true, []],
  ])('clears after the answer %s', async (answer, left) => {
    const p = await load();
    await p.upsertPerson(profile('a'));
    const confirm = vi.fn(() => answer);
    vi.stubGlobal('confirm', confirm);
    await p.clearPeople();
    expect(confirm).toHaveBeenCalledWith('Are you sure you want to permanently delete all people? This cannot be undone.');
    expect(p.usePeople().people.value.map((x) => x.did)).toEqual(left);
    expect((await storedRecords<Person>('people')).map((x) => x.did)).toEqual(left);
    expect(p.usePeople().peopleError.value).toBeNull();
  });
});

describe('storage failures', () => {
  it('a database that cannot be opened: the load keeps quiet, the changes pass the failure on', async () => {
    await newerDatabase();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.stubGlobal('confirm', () => true);
    const p = await load();
    const { people, peopleError } = p.usePeople();
    people.value = [person('kept')];
    await p.loadPeople();
    expect(peopleError.value).toBe('Storage initialization failed');
    expect(people.value.map((x) => x.did)).toEqual(['kept']);

    const failing: [string, () => Promise<void>][] = [
      ['upsertPerson', () => p.upsertPerson(profile('new'))],
      ['resetCompatibilityScores', () => p.resetCompatibilityScores()],
      ['removePerson', () => p.removePerson('kept')],
      ['clearPeople', () => p.clearPeople()],
    ];
    for (const [name, act] of failing) {
      p.clearPeopleError();
      await expect(act(), name).rejects.toThrow('Storage initialization failed');
      expect(peopleError.value, name).toBe('Storage initialization failed');
    }
    p.clearPeopleError();
    await p.upsertPeople([profile('x')]);
    expect(peopleError.value).toBe('Storage initialization failed');
  });

  it('a missing people store fails the saves with their own message', async () => {
    await databaseWith(['history']);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const p = await load();
    await expect(p.upsertPerson(profile('a'))).rejects.toThrow('Failed to save person');
    // The merge stays in memory.
    expect(p.usePeople().people.value.map((x) => x.did)).toEqual(['a']);
    await expect(p.resetCompatibilityScores()).rejects.toThrow('Failed to save person');
  });
});

describe('a reset while the list is sorted', () => {
  it('stores every person once, whatever order the list takes between the saves', async () => {
    const p = await load();
    const { storageService } = await import('../services/StorageService');
    const scored: [string, number, number][] = [
      ['a', 90, 1],
      ['b', 50, 2],
      ['c', 10, 3],
      ['d', 5, 4],
    ];
    for (const [did, score, followers] of scored) {
      await storageService.savePerson(person(did, { compatibilityScore: score, followersCount: followers }));
    }
    await p.loadPeople();
    const save = storageService.savePerson.bind(storageService);
    const saved: string[] = [];
    vi.spyOn(storageService, 'savePerson').mockImplementation(async (x) => {
      await save(x);
      saved.push(x.did);
      // The People page's pills reorder the shared list in place meanwhile.
      p.sortPeople(saved.length % 2 ? 'followers' : 'newest');
    });
    await p.resetCompatibilityScores();
    expect(saved.sort()).toEqual(['a', 'b', 'c', 'd']);
    expect((await storedRecords<Person>('people')).filter((x) => 'compatibilityScore' in x).map((x) => x.did)).toEqual([]);
  });
});

describe('storage out of reach, then back', () => {
  let server: Awaited<ReturnType<typeof startModelServer>>;
  beforeEach(async () => {
    server = await startModelServer({ port: 0, models: [{ name: 'm' }] });
    server.setAnswer(() => '70');
  });
  afterEach(async () => {
    await server.close();
  });

  const stored = person('did:a', {
    displayName: 'Ann',
    avatar: 'https://x/a.jpg',
    description: 'stored bio',
    followersCount: 9,
    compatibilityScore: 80,
  });
  const T1 = '2026-12-15T10:00:00.000Z';
  const T2 = '2026-12-15T11:00:00.000Z';

  const none = async () => {};
  const score = (p: Store) => p.scoreCompatibility('did:a', 'm').then(() => undefined);
  const mergeAgain = (p: Store) => p.upsertPerson(profile('did:a', { handle: 'again.test', postsCount: 7 }));
  // What the person met while storage was out of reach becomes, by what is done meanwhile and once it is back.
  it.each([
    [
      'merging it again',
      none,
      mergeAgain,
      { handle: 'again.test', postsCount: 7, followersCount: 0, lastUpdatedAt: T2, compatibilityScore: 80 },
    ],
    ['scoring it', none, score, { compatibilityScore: 70 }],
    ['resetting the scores', none, (p: Store) => p.resetCompatibilityScores(), { compatibilityScore: undefined }],
    // A score given meanwhile is the newer one.
    [
      'merging it again after scoring it meanwhile',
      score,
      mergeAgain,
      { handle: 'again.test', postsCount: 7, followersCount: 0, lastUpdatedAt: T2, compatibilityScore: 70 },
    ],
  ])('keeps the stored first sighting and score and takes the new figures: %s', async (_name, meanwhile, act, change) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.useFakeTimers({ toFake: ['Date'] });
    // Stored by an earlier page; this one cannot open the database at first.
    await load();
    const { storageService } = await import('../services/StorageService');
    await storageService.savePerson(stored);
    const putBack = await databaseOutOfReach();
    const p = await load();
    const { useSettings } = await import('./useSettings');
    useSettings().authorBio.value = 'I build compilers';
    await connectModelServer(server.port);
    vi.setSystemTime(Date.parse(T1));
    const met = profile('did:a', { handle: 'renamed.test', displayName: 'Annie', followersCount: 4 });
    await expect(p.upsertPerson(met)).rejects.toThrow('Storage initialization failed');
    await meanwhile(p);
    putBack();
    vi.setSystemTime(Date.parse(T2));
    await act(p);
    const expected: Person = { ...stored, handle: 'renamed.test', displayName: 'Annie', followersCount: 4, lastUpdatedAt: T1, ...change };
    if (expected.compatibilityScore === undefined) delete expected.compatibilityScore;
    expect(p.usePeople().people.value).toEqual([expected]);
    expect(await storedRecords<Person>('people')).toEqual([expected]);
  });
  it('stores nothing over the stored record when the database opens between the read and the save', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await load();
    await (await import('../services/StorageService')).storageService.savePerson(stored);
    const putBack = await databaseOutOfReach();
    const p = await load();
    const { storageService } = await import('../services/StorageService');
    const read = storageService.getAllPeople.bind(storageService);
    vi.spyOn(storageService, 'getAllPeople').mockImplementationOnce(async () => {
      try {
        return await read();
      } finally {
        putBack();
      }
    });
    await expect(p.upsertPerson(profile('did:a'))).rejects.toThrow('Storage initialization failed');
    expect(await storedRecords<Person>('people')).toEqual([stored]);
  });
});

describe('loads and changes take turns', () => {
  it.each([
    ['a merge', (p: Store) => p.upsertPerson(profile('b', { followersCount: 3 })), ['a', 60, 'b', undefined]],
    ['a reset', (p: Store) => p.resetCompatibilityScores(), ['a', undefined]],
  ])('a load started right after %s keeps it', async (_name, change, expected) => {
    const p = await load();
    const { storageService } = await import('../services/StorageService');
    await storageService.savePerson(person('a', { compatibilityScore: 60 }));
    await p.loadPeople();
    const changed = change(p);
    await p.loadPeople();
    await changed;
    const { people } = p.usePeople();
    expect(people.value.flatMap((x) => [x.did, x.compatibilityScore])).toEqual(expected);
    expect(await storedRecords<Person>('people')).toEqual(people.value);
  });

  describe('with a model server', () => {
    let server: Awaited<ReturnType<typeof startModelServer>>;
    beforeEach(async () => {
      server = await startModelServer({ port: 0, models: [{ name: 'm' }] });
      server.setAnswer(() => '70');
    });
    afterEach(async () => {
      await server.close();
    });

    it('files a score that arrives while a load reads on the loaded record', async () => {
      const p = await load();
      const { useSettings } = await import('./useSettings');
      useSettings().authorBio.value = 'I build compilers';
      await connectModelServer(server.port);
      await p.upsertPerson(profile('a'));
      const { storageService } = await import('../services/StorageService');
      const { ollamaService } = await import('../services/OllamaService');
      // The load has read the records and holds them until the answer is in.
      let release = () => {};
      const held = new Promise<void>((resolve) => (release = resolve));
      const read = storageService.getAllPeople.bind(storageService);
      vi.spyOn(storageService, 'getAllPeople').mockImplementationOnce(async () => {
        const records = await read();
        await held;
        return records;
      });
      let answered = false;
      const ask = ollamaService.scoreRelevance.bind(ollamaService);
      vi.spyOn(ollamaService, 'scoreRelevance').mockImplementation(async (...args) => {
        const answer = await ask(...args);
        answered = true;
        return answer;
      });
      const loading = p.loadPeople();
      const scoring = p.scoreCompatibility('a', 'm');
      while (!answered) await new Promise((resolve) => setImmediate(resolve));
      release();
      await loading;
      expect(await scoring).toBe(70);
      const { people } = p.usePeople();
      expect(people.value.map((x) => x.compatibilityScore)).toEqual([70]);
      expect(await storedRecords<Person>('people')).toEqual(people.value);
    });
  });
});

describe('the run count beside the scores', () => {
  let server: Awaited<ReturnType<typeof startModelServer>>;
  beforeEach(async () => {
    server = await startModelServer({ port: 0, models: [{ name: 'm' }] });
  });
  afterEach(async () => {
    await server.close();
  });

  it('rises in the same step that shows a score, so no render sees them apart', async () => {
    clock = useDrivenClock();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const p = await load();
    const { useSettings } = await import('./useSettings');
    useSettings().authorBio.value = 'I build compilers';
    await connectModelServer(server.port);
    server.setAnswer((r: { prompt: string }) => (r.prompt.includes('Handle: @bad.test') ? 'no score' : '50'));
    await p.upsertPeople(['a', 'b', 'bad', 'c', 'd', 'e', 'f'].map((did) => profile(did)));
    const { people, scoredPeopleCount, scoredSoFar, isScoringPeople } = p.usePeople();
    // Scored before the run: the list's count runs one ahead of the run's.
    people.value[0].compatibilityScore = 40;
    const seen: [number, number][] = [];
    // Runs where a render would, after each synchronous step.
    const stop = watch([scoredPeopleCount, scoredSoFar, isScoringPeople], ([scored, soFar, running]) => {
      if (running) seen.push([scored - 1, soFar]);
    });
    await drive(p.scoreAllCompatibility('m'));
    stop();
    expect(seen.filter(([scored, soFar]) => scored !== soFar)).toEqual([]);
    expect(seen.map(([, soFar]) => soFar)).toEqual([0, 1, 2, 3, 4, 5]);
    expect(scoredPeopleCount.value).toBe(6);
  });
});

describe('compatibility scoring against a model server', () => {
  let server: Awaited<ReturnType<typeof startModelServer>>;
  beforeEach(async () => {
    // The fake, like Ollama, generates only with the models it lists.
    server = await startModelServer({ port: 0, models: [{ name: 'm' }, { name: 'llama3.2:latest' }, { name: 'other' }] });
  });
  afterEach(async () => {
    await server.close();
  });

  // Scores by the handle in the profile text; 'bad' handles never get a number.
  const byHandle = (scores: Record<string, string>) => (r: { prompt: string }) => {
    const handle = /Handle: @(\S+)/.exec(r.prompt)?.[1] ?? '';
    return scores[handle] ?? '50';
  };

  async function ready(bio = 'I build compilers') {
    const p = await load();
    const { useSettings } = await import('./useSettings');
    useSettings().authorBio.value = bio;
    await connectModelServer(server.port);
    return p;
  }

  it('refuses to start a run', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const p = await ready('');
    const { peopleError, isScoringPeople } = p.usePeople();
    await p.scoreAllCompatibility('m');
    expect(peopleError.value).toBe('No people to score');
    await p.upsertPerson(profile('a'));
    await p.scoreAllCompatibility('m');
    expect(peopleError.value).toBe('Please set your Author Bio in Settings to score compatibility.');
    const { useSettings } = await import('./useSettings');
    useSettings().authorBio.value = 'bio';
    p.usePeople().people.value[0].compatibilityScore = 0;
    await p.scoreAllCompatibility('m');
    expect(peopleError.value).toBe('No people to score');
    expect(isScoringPeople.value).toBe(false);
    await server.down();
    const { ollamaService } = await import('../services/OllamaService');
    await ollamaService.testConnection();
    await p.scoreAllCompatibility('m');
    expect(peopleError.value).toBe('Ollama is not available. Cannot score compatibility.');
    expect(server.generateRequests()).toHaveLength(0);
  });

  it('scores in slices with retries, takes in newcomers, and reports progress of the one run', async () => {
    clock = useDrivenClock();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const p = await ready();
    const seen: { handle: string; at: number }[] = [];
    const scores: Record<string, string> = { 'p0.test': '10', 'p1.test': 'not a number', 'p2.test': '90', 'p3.test': '0' };
    server.setAnswer((r: { prompt: string }) => {
      seen.push({ handle: /Handle: @(\S+)/.exec(r.prompt)?.[1] ?? '', at: Date.now() });
      return byHandle(scores)(r);
    });
    await p.upsertPeople(Array.from({ length: 7 }, (_, i) => profile(`p${i}`)));
    const { people, scoredSoFar, scoreTotal, isScoringPeople, peopleError } = p.usePeople();
    const progress: [number, number][] = [];
    let added = false;
    let second: Promise<unknown> | undefined;
    const state = () => [isScoringPeople.value, peopleError.value, scoredSoFar.value, scoreTotal.value];
    const run = p.scoreAllCompatibility('llama3.2:latest');
    await drive(run, () => {
      progress.push([scoredSoFar.value, scoreTotal.value]);
      // A search merges three more authors while the first slice is scored.
      if (!added && seen.length === 2) {
        added = true;
        void p.upsertPeople([profile('n0'), profile('n1'), profile('n2')]);
      }
      // A second run while one goes is refused quietly: p1's failed attempt
      // keeps its message, the counters stay those of the first run.
      if (!second && seen.length === 3) {
        const before = state();
        second = p.scoreAllCompatibility('other').then(() => [before, state()]);
      }
    });
    const [before, after] = (await second) as unknown[][];
    expect(before).toEqual([true, expect.stringMatching(/^Scoring failed: /), 1, 7]);
    expect(after).toEqual(before);

    const order = seen.map((s) => s.handle);
    expect(order).toEqual([
      'p0.test',
      'p1.test',
      'p1.test',
      'p1.test',
      'p2.test',
      'p3.test',
      'p4.test',
      'p5.test',
      'p6.test',
      'n0.test',
      'n1.test',
      'n2.test',
    ]);
    // Waits of 1 s and 2 s between attempts, none after the third, 500 ms between
    // slices, none inside a slice: [request, wait before it].
    const waits = [
      [1, 0],
      [2, 1000],
      [3, 2000],
      [4, 0],
      [5, 0],
      [7, 500],
      [8, 0],
    ];
    for (const [i, ms] of waits) {
      const gap = seen[i].at - seen[i - 1].at;
      expect(gap, `before request ${i}`).toBeGreaterThanOrEqual(ms);
      expect(gap, `before request ${i}`).toBeLessThan(ms + 300);
    }
    expect(console.warn).toHaveBeenCalledWith('Failed to score person p1 after 3 attempts');
    expect(server.generateRequests().every((r) => r.json.options.num_ctx === 2048 && r.json.model === 'llama3.2:latest')).toBe(true);
    expect(server.generateRequests()[0].json.prompt).toContain('Topic: I build compilers');

    expect(Math.max(...progress.map(([, total]) => total))).toBe(7);
    expect(progress.some(([so, total]) => so > total)).toBe(true);
    // Seven pending at the start and three newcomers: ten taken up, one skipped.
    expect([isScoringPeople.value, scoredSoFar.value, scoreTotal.value, peopleError.value]).toEqual([
      false,
      0,
      0,
      '1 of 10 people could not be scored: Scoring failed: Invalid score returned',
    ]);
    expect(people.value.map((x) => [x.did, x.compatibilityScore])).toEqual([
      ['p2', 90],
      ['p4', 50],
      ['p5', 50],
      ['p6', 50],
      ['n0', 50],
      ['n1', 50],
      ['n2', 50],
      ['p0', 10],
      ['p1', undefined],
      ['p3', 0],
    ]);
    const stored = await storedRecords<Person>('people');
    expect(stored.find((x) => x.did === 'p2')?.compatibilityScore).toBe(90);
  });

  // Handles in the order the server was asked, cut where a pause of 500 ms or more came between two requests.
  function slicesOf(seen: { handle: string; at: number }[]): string[][] {
    const slices: string[][] = [];
    seen.forEach((s, i) => {
      if (i === 0 || s.at - seen[i - 1].at >= 500) slices.push([]);
      slices[slices.length - 1].push(s.handle.replace(/\.test$/, ''));
    });
    return slices;
  }

  function recordRequests(answer: (handle: string, nth: number) => string | object) {
    const seen: { handle: string; at: number }[] = [];
    server.setAnswer((r: { prompt: string }) => {
      const handle = /Handle: @(\S+)/.exec(r.prompt)?.[1] ?? '';
      seen.push({ handle, at: Date.now() });
      return answer(handle, seen.filter((s) => s.handle === handle).length);
    });
    return seen;
  }

  it('takes every slice after the first at five too, the remainder last, with no pause after it', async () => {
    clock = useDrivenClock();
    const p = await ready();
    const seen = recordRequests(() => '50');
    const handles = Array.from({ length: 13 }, (_, i) => `p${String(i).padStart(2, '0')}`);
    await p.upsertPeople(handles.map((did) => profile(did)));
    await drive(p.scoreAllCompatibility('m'));
    const ended = Date.now();
    expect(slicesOf(seen)).toEqual([handles.slice(0, 5), handles.slice(5, 10), handles.slice(10)]);
    expect(ended - seen[seen.length - 1].at).toBeLessThan(300);
    expect(p.usePeople().scoredPeopleCount.value).toBe(13);
  });

  it('counts in scoreTotal only the persons still to score', async () => {
    clock = useDrivenClock();
    const p = await ready();
    const seen = recordRequests(() => '50');
    await p.upsertPeople(['a', 'b', 'c', 'd', 'e', 'f'].map((did) => profile(did)));
    const { people, scoredSoFar, scoreTotal } = p.usePeople();
    // A score of 0 is a score too.
    people.value[0].compatibilityScore = 40;
    people.value[2].compatibilityScore = 0;
    people.value[5].compatibilityScore = 100;
    const progress: [number, number][] = [];
    await drive(p.scoreAllCompatibility('m'), () => progress.push([scoredSoFar.value, scoreTotal.value]));
    expect(seen.map((s) => s.handle)).toEqual(['b.test', 'd.test', 'e.test']);
    expect(new Set(progress.map(([, total]) => total))).toEqual(new Set([3]));
    expect([scoredSoFar.value, scoreTotal.value]).toEqual([0, 0]);
  });

  it('gives up an attempt still unanswered after 60 s and tries again, and takes an answer that comes at 59.5 s', async () => {
    clock = useDrivenClock();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const p = await ready();
    // a's first attempt never answers; b's answer takes 59.5 s.
    const seen = recordRequests((handle, nth) =>
      handle === 'a.test' && nth === 1
        ? { text: '70', stallHead: true }
        : { text: handle === 'a.test' ? '70' : '80', headDelayMs: handle === 'b.test' ? 59_500 : 0 },
    );
    await p.upsertPeople([profile('a'), profile('b')]);
    const errors = new Set<string | null>();
    await drive(p.scoreAllCompatibility('m'), () => errors.add(p.usePeople().peopleError.value));
    expect(seen.map((s) => s.handle)).toEqual(['a.test', 'a.test', 'b.test']);
    // The deadline, then the wait of 1 s before the second attempt; the server sees a request a step after it is sent.
    const retry = seen[1].at - seen[0].at;
    expect(retry).toBeGreaterThan(60_950);
    expect(retry).toBeLessThan(61_300);
    expect(errors).toContain(TIMED_OUT);
    expect(p.usePeople().people.value.map((x) => [x.did, x.compatibilityScore])).toEqual([
      ['b', 80],
      ['a', 70],
    ]);
    expect(p.usePeople().peopleError.value).toBeNull();
  });

  it('gives a single scoring asked without a time-out 300 s', async () => {
    clock = useDrivenClock(100);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const p = await ready();
    server.setAnswer(() => ({ text: '70', stallHead: true }));
    await p.upsertPerson(profile('a'));
    expect(await settlesAt(p.scoreCompatibility('a', 'm'), 300_000)).toBeNull();
    expect(p.usePeople().peopleError.value).toBe(TIMED_OUT);
  });

  it('puts the list back in compatibility order at the end of a run', async () => {
    clock = useDrivenClock();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const p = await ready();
    server.setAnswer(byHandle({ 'b.test': 'no score' }));
    await p.upsertPeople([profile('a', { followersCount: 1 }), profile('b', { followersCount: 5 }), profile('c', { followersCount: 9 })]);
    const { people } = p.usePeople();
    people.value[0].compatibilityScore = 10;
    people.value[2].compatibilityScore = 50;
    let sorted = false;
    await drive(p.scoreAllCompatibility('m'), () => {
      // While b waits for its next attempt, the People page sorts by followers.
      if (!sorted && server.generateRequests().length === 1) {
        sorted = true;
        p.sortPeople('followers');
      }
    });
    expect(sorted).toBe(true);
    expect(people.value.map((x) => x.did)).toEqual(['c', 'a', 'b']);
  });

  it('files a score that arrives after a load replaced the records, without asking again', async () => {
    clock = useDrivenClock();
    const p = await ready();
    let calls = 0;
    server.setAnswer(() => {
      calls += 1;
      return { text: '70', headDelayMs: 50 };
    });
    await p.upsertPeople([profile('a'), profile('b')]);
    const errors: (string | null)[] = [];
    let reloaded = false;
    await drive(p.scoreAllCompatibility('m'), () => {
      errors.push(p.usePeople().peopleError.value);
      if (calls === 1 && !reloaded) {
        reloaded = true;
        void p.loadPeople();
      }
    });
    expect(p.usePeople().people.value.map((x) => [x.did, x.compatibilityScore])).toEqual([
      ['a', 70],
      ['b', 70],
    ]);
    expect((await storedRecords<Person>('people')).map((x) => x.compatibilityScore)).toEqual([70, 70]);
    expect([calls, errors.filter(Boolean)]).toEqual([2, []]);
  });

  it('skips everyone left once the bio is emptied, and never brings back a removed person', async () => {
    clock = useDrivenClock();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const p = await ready();
    let calls = 0;
    server.setAnswer(() => {
      calls += 1;
      return { text: '70', headDelayMs: 50 };
    });
    await p.upsertPeople([profile('a'), profile('b'), profile('c')]);
    const { useSettings } = await import('./useSettings');
    let removed = false;
    await drive(p.scoreAllCompatibility('m'), () => {
      // 'b' goes while its score is on the way; then the bio is emptied.
      if (calls === 2 && !removed) {
        removed = true;
        void p.removePerson('b');
      }
      if (calls === 2 && removed && p.usePeople().people.value[0].compatibilityScore === 70) useSettings().authorBio.value = '';
    });
    const { people, peopleError, isScoringPeople } = p.usePeople();
    expect(people.value.map((x) => [x.did, x.compatibilityScore])).toEqual([
      ['a', 70],
      ['c', undefined],
    ]);
    expect((await storedRecords<Person>('people')).map((x) => x.did)).toEqual(['a', 'c']);
    expect(console.warn).toHaveBeenCalledWith('Failed to score person b after 3 attempts');
    expect(console.warn).toHaveBeenCalledWith('Failed to score person c after 3 attempts');
    expect(calls).toBe(2);
    // The last one skipped says why.
    expect([isScoringPeople.value, peopleError.value]).toEqual([
      false,
      '2 of 3 people could not be scored: Please set your Author Bio in Settings to score compatibility.',
    ]);
  });
});

describe('a compatibility run, score by score and at its end', () => {
  let server: Awaited<ReturnType<typeof startModelServer>>;
  beforeEach(async () => {
    server = await startModelServer({ port: 0, models: [{ name: 'm' }] });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(async () => {
    await server.close();
  });

  async function ready() {
    const p = await load();
    const { useSettings } = await import('./useSettings');
    useSettings().authorBio.value = 'I build compilers';
    await connectModelServer(server.port);
    clock = useDrivenClock();
    return p;
  }

  it('puts the list in compatibility order as each score lands, whatever order the page chose meanwhile', async () => {
    const p = await ready();
    const scores: Record<string, string> = { 'a.test': '10', 'b.test': '40', 'c.test': '90', 'd.test': '60' };
    server.setAnswer((r: { prompt: string }) => ({ text: scores[/Handle: @(\S+)/.exec(r.prompt)?.[1] ?? ''], headDelayMs: 50 }));
    await p.upsertPeople(['a', 'b', 'c', 'd'].map((did, i) => profile(did, { followersCount: i + 1 })));
    const { people, scoredSoFar } = p.usePeople();
    const seen: string[][] = [];
    let counted = -1;
    // Each score counts once it is filed.
    await drive(p.scoreAllCompatibility('m'), () => {
      if (scoredSoFar.value === counted) return;
      if (counted >= 0) seen.push(people.value.map((x) => x.did));
      counted = scoredSoFar.value;
      // The People page's "Popular" pill between two scores: d, c, b, a.
      p.sortPeople('followers');
    });
    // The run ends with the last score, and orders the list once more.
    expect([...seen, people.value.map((x) => x.did)]).toEqual([
      ['a', 'd', 'c', 'b'],
      ['b', 'a', 'd', 'c'],
      ['c', 'b', 'a', 'd'],
      ['c', 'd', 'b', 'a'],
    ]);
  });

  it.each([
    ['every person fails', 3, '3 of 3 people could not be scored: Scoring failed: Generation failed: Ollama error: Internal Server Error'],
    ['one person fails', 1, '1 of 3 people could not be scored: Scoring failed: Generation failed: Ollama error: Internal Server Error'],
    ['nobody fails', 0, null],
  ])('%s: the run ends saying how many of how many could not be scored, and why', async (_name, failing, left) => {
    const p = await ready();
    server.setAnswer((r: { prompt: string }) =>
      ['a', 'b', 'c'].indexOf(/Handle: @(\S+)\.test/.exec(r.prompt)?.[1] ?? '') < failing
        ? { status: 500, statusText: 'Internal Server Error' }
        : '50',
    );
    await p.upsertPeople([profile('a'), profile('b'), profile('c')]);
    const { peopleError, isScoringPeople, scoredPeopleCount } = p.usePeople();
    await drive(p.scoreAllCompatibility('m'));
    expect([isScoringPeople.value, scoredPeopleCount.value, peopleError.value]).toEqual([false, 3 - failing, left]);
    expect(server.generateRequests()).toHaveLength(3 * failing + (3 - failing));
  });
});
