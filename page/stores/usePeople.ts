// People met as authors of found posts, merged by did and scored against the user's bio.
import { computed, reactive, toRaw, toRef, toRefs } from 'vue';
import { storageService } from '../services/StorageService';
import { ollamaService } from '../services/OllamaService';
import { useSettings } from './useSettings';
import type { Person, Profile } from '../types';
import { messageOf } from '../errors';
import { reportFailure, reportFailureQuietly } from './storeErrors';
import { ATTEMPT_TIMEOUT_MS, SCORING_CONTEXT, runScoring, skippedMessage } from './scoringLoop';
import { takingTurns } from './storageTurns';

interface PeopleState {
  people: Person[];
  isScoringPeople: boolean;
  scoredSoFar: number;
  scoreTotal: number;
  peopleError: string | null;
}

const state = reactive<PeopleState>({
  people: [],
  isScoringPeople: false,
  scoredSoFar: 0,
  scoreTotal: 0,
  peopleError: null,
});

const peopleCount = computed(() => state.people.length);
const scoredPeopleCount = computed(() => state.people.filter(hasScore).length);
const peopleError = toRef(state, 'peopleError');

const NOT_CONNECTED = 'Ollama is not available. Cannot score compatibility.';
const NO_BIO = 'Please set your Author Bio in Settings to score compatibility.';

const settings = useSettings();

function hasScore(p: Person): boolean {
  return typeof p.compatibilityScore === 'number';
}

function countOf(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

// A handle is only taken when it says something; the other texts keep their own, looser rule.
function isHandle(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== '';
}

function timeOf(iso: string): number {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? 0 : t;
}

// A missing score and a score of 0 both rank behind every real score.
const compatibilityKey = (p: Person) => (p.compatibilityScore ? p.compatibilityScore : -1);

const orders: Record<string, (a: Person, b: Person) => number> = {
  compatibility: (a, b) => compatibilityKey(b) - compatibilityKey(a),
  followers: (a, b) => b.followersCount - a.followersCount,
  posts: (a, b) => b.postsCount - a.postsCount,
  newest: (a, b) => timeOf(b.firstSeenAt) - timeOf(a.firstSeenAt),
};

// Both go by the plain list: through the proxy every read of thousands of persons is tracked, and
// every move of a sort is a change of its own. The sorted list comes in as one change.
function personOf(did: string): Person | undefined {
  const index = toRaw(state.people).findIndex((p) => p.did === did);
  return index === -1 ? undefined : state.people[index];
}

function putInOrder(order: (a: Person, b: Person) => number): void {
  state.people = [...toRaw(state.people)].sort(order);
}

/** The text that stands for a person in compatibility scoring. */
export function profileText(p: Person): string {
  return [
    'Handle: @' + p.handle,
    'Name: ' + p.displayName,
    'Bio: ' + p.description,
    'Posts: ' + p.postsCount + ', Followers: ' + p.followersCount,
  ].join('\n');
}

const inTurn = takingTurns();
const changeInTurn = <T>(op: () => Promise<T>) => reportFailure(peopleError, () => inTurn(op));

// Before the first load the list is empty rather than the stored people, and a
// person merged then must keep its stored record (first sighting, score), not replace it.
let loaded = false;

/** A person met while storage was out of reach, merged into its stored record as a later sighting would be. */
function mergeStored(met: Person, stored: Person): void {
  const { handle, displayName, avatar, description, followersCount, followsCount, postsCount, lastUpdatedAt, compatibilityScore } = met;
  Object.assign(met, stored, {
    handle: isHandle(handle) ? handle : stored.handle,
    displayName: displayName || stored.displayName,
    description: description || stored.description,
    followersCount,
    followsCount,
    postsCount,
    lastUpdatedAt,
  });
  if (avatar) met.avatar = avatar;
  // A score given since is the newer one.
  if (typeof compatibilityScore === 'number') met.compatibilityScore = compatibilityScore;
}

/**
 * Takes the stored people into the list once. Nothing may be stored before
 * that, or it would replace what storage holds: a failure to open comes back
 * as the answer, so that the change is still made in memory and then fails.
 */
async function takeInStored(): Promise<unknown> {
  if (loaded) return null;
  let stored: Person[];
  try {
    stored = await storageService.getAllPeople();
  } catch (err) {
    return err;
  }
  for (const record of stored) {
    const met = personOf(record.did);
    if (met) mergeStored(met, record);
    else state.people.push(record);
  }
  loaded = true;
  return null;
}

export async function loadPeople(): Promise<void> {
  state.peopleError = null;
  await reportFailureQuietly(peopleError, () =>
    inTurn(async () => {
      const people = await storageService.getAllPeople();
      state.people = people.sort(orders.compatibility);
      loaded = true;
    }),
  );
}

export function upsertPerson(profile: Profile): Promise<void> {
  return changeInTurn(async () => {
    const unopened = await takeInStored();
    const now = new Date().toISOString();
    let person = personOf(profile.did);
    if (person) {
      // Handles change hands: the one under which the person was first met may name someone else by now.
      if (isHandle(profile.handle)) person.handle = profile.handle;
      if (profile.displayName) person.displayName = profile.displayName;
      if (profile.avatar) person.avatar = profile.avatar;
      if (profile.description) person.description = profile.description;
      person.followersCount = countOf(profile.followersCount);
      person.followsCount = countOf(profile.followsCount);
      person.postsCount = countOf(profile.postsCount);
      person.lastUpdatedAt = now;
    } else {
      const fresh: Person = {
        did: profile.did,
        handle: profile.handle,
        displayName: profile.displayName ? profile.displayName : '',
        ...(profile.avatar ? { avatar: profile.avatar } : {}),
        description: profile.description ? profile.description : '',
        followersCount: countOf(profile.followersCount),
        followsCount: countOf(profile.followsCount),
        postsCount: countOf(profile.postsCount),
        firstSeenAt: now,
        lastUpdatedAt: now,
      };
      state.people.push(fresh);
      person = state.people[state.people.length - 1];
    }
    if (unopened) throw unopened;
    await storageService.savePerson(person);
  });
}

export async function upsertPeople(profiles: Profile[]): Promise<void> {
  for (const profile of profiles) {
    try {
      await upsertPerson(profile);
    } catch {
      // upsertPerson has left its message in peopleError; the others go on.
    }
  }
}

export function scoreCompatibility(did: string, model: string, timeout = 300_000): Promise<number | null> {
  return scorePerson(did, model, timeout);
}

// `onFiled` runs in the same step that shows the score, so a count kept beside it never lags.
async function scorePerson(did: string, model: string, timeout: number, onFiled?: () => void): Promise<number | null> {
  const person = personOf(did);
  if (!person) {
    state.peopleError = 'Person not found';
    return null;
  }
  if (!ollamaService.isConnected()) {
    state.peopleError = NOT_CONNECTED;
    return null;
  }
  const bio = settings.authorBio.value;
  if (!bio) {
    state.peopleError = NO_BIO;
    return null;
  }
  return reportFailureQuietly(
    peopleError,
    async () => {
      const answer = await ollamaService.scoreRelevance(profileText(person), bio, model, timeout, SCORING_CONTEXT);
      return inTurn(async () => {
        // Looked up again: a load may have replaced the record meanwhile, and one
        // removed or cleared must not come back by being stored.
        const unopened = await takeInStored();
        const scored = personOf(did);
        if (!scored) {
          state.peopleError = 'Person not found';
          return null;
        }
        try {
          if (unopened) throw unopened;
          await storageService.savePerson({ ...scored, compatibilityScore: answer.relevance });
        } catch (err) {
          // Shown although it could not be stored.
          scored.compatibilityScore = answer.relevance;
          throw err;
        }
        scored.compatibilityScore = answer.relevance;
        onFiled?.();
        putInOrder(orders.compatibility);
        return answer.relevance;
      });
    },
    null,
  );
}

const pendingPeople = () => state.people.filter((p) => !hasScore(p));

export async function scoreAllCompatibility(model: string): Promise<void> {
  // The run under way already takes in every pending person, newcomers included.
  if (state.isScoringPeople) return;
  if (state.people.length === 0) {
    state.peopleError = 'No people to score';
    return;
  }
  if (!ollamaService.isConnected()) {
    state.peopleError = NOT_CONNECTED;
    return;
  }
  if (!settings.authorBio.value) {
    state.peopleError = NO_BIO;
    return;
  }
  state.isScoringPeople = true;
  state.peopleError = null;
  state.scoredSoFar = 0;
  state.scoreTotal = 0;
  try {
    const pending = pendingPeople();
    if (pending.length === 0) {
      state.peopleError = 'No people to score';
      return;
    }
    state.scoreTotal = pending.length;
    const end = await runScoring({
      pending: pendingPeople,
      keyOf: (person) => person.did,
      noun: 'person',
      scoreOne: (person) => scorePerson(person.did, model, ATTEMPT_TIMEOUT_MS, () => (state.scoredSoFar += 1)),
      stillWanted: () => true,
      // Right after a failed attempt its message is the banner's.
      lastFailure: () => state.peopleError,
    });
    putInOrder(orders.compatibility);
    state.peopleError = end.skipped > 0 ? skippedMessage(end, 'people') : null;
  } catch (err) {
    console.error('Batch operation failed:', err);
    state.peopleError = messageOf(err);
  } finally {
    state.isScoringPeople = false;
    state.scoredSoFar = 0;
    state.scoreTotal = 0;
  }
}

export function sortPeople(key: string): void {
  if (Object.hasOwn(orders, key)) putInOrder(orders[key]);
}

export function removePerson(did: string): Promise<void> {
  return changeInTurn(async () => {
    const index = toRaw(state.people).findIndex((p) => p.did === did);
    if (index === -1) throw new Error('Person not found');
    state.people.splice(index, 1);
    await storageService.deletePerson(did);
  });
}

export async function resetCompatibilityScores(): Promise<void> {
  await changeInTurn(async () => {
    const unopened = await takeInStored();
    // The page may sort the list while the saves run: walk a copy of it.
    const everyone = [...state.people];
    for (const person of everyone) delete person.compatibilityScore;
    if (unopened) throw unopened;
    for (const person of everyone) await storageService.savePerson(person);
  });
}

export async function clearPeople(): Promise<void> {
  if (!window.confirm('Are you sure you want to permanently delete all people? This cannot be undone.')) {
    return;
  }
  await changeInTurn(async () => {
    state.people = [];
    await storageService.clearAllPeople();
  });
}

export function clearPeopleError(): void {
  state.peopleError = null;
}

export function usePeople() {
  return {
    ...toRefs(state),
    peopleCount,
    scoredPeopleCount,
    loadPeople,
    upsertPerson,
    upsertPeople,
    scoreCompatibility,
    scoreAllCompatibility,
    sortPeople,
    removePerson,
    resetCompatibilityScores,
    clearPeople,
    clearPeopleError,
  };
}
