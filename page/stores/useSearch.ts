// The current search: its posts, their relevance scores and the scoring run.
import { reactive, toRef, toRefs } from 'vue';
import { blueskyService } from '../services/BlueskyService';
import { ollamaService } from '../services/OllamaService';
import type { Post, PostScore, SearchRun } from '../types';
import { messageOf } from '../errors';
import { countOf, textOf, timeOf } from '../postFields';
import { reportFailure, reportFailureQuietly } from './storeErrors';
import { ATTEMPT_TIMEOUT_MS, SCORING_CONTEXT, runScoring, skippedMessage } from './scoringLoop';

interface SearchState {
  query: string;
  topicText: string;
  suggestedKeywords: string[];
  posts: Post[];
  postScores: Map<string, PostScore>;
  isSearching: boolean;
  isScoring: boolean;
  searchError: string | null;
  relevantCount: number;
  spamCount: number;
  totalRelevanceScore: number;
}

const state = reactive<SearchState>({
  query: '',
  topicText: '',
  suggestedKeywords: [],
  posts: [],
  postScores: new Map<string, PostScore>(),
  isSearching: false,
  isScoring: false,
  searchError: null,
  relevantCount: 0,
  spamCount: 0,
  totalRelevanceScore: 0,
});

const searchError = toRef(state, 'searchError');

const NOT_CONNECTED_SCORING = 'Ollama is not available. Cannot score posts.';

// Bumped whenever `posts` is replaced: a score asked for an older list goes nowhere.
let postsGeneration = 0;
// Only the newest scoring run may write; older ones stop at their next step.
let newestRun = 0;
let runsUnderWay = 0;
// For each score of the current list: the list generation its run started on.
const scoreOrigins = new Map<string, number>();

/** What a history run takes from the scores of its own posts. */
export type RunFigures = Pick<SearchRun, 'relevantCount' | 'spamCount' | 'totalRelevanceScore' | 'postsScoredForRelevance'>;

function figuresOfListed(): RunFigures {
  const figures: RunFigures = { relevantCount: 0, spamCount: 0, totalRelevanceScore: 0, postsScoredForRelevance: 0 };
  for (const uri of new Set(state.posts.map((p) => p.uri))) {
    const score = state.postScores.get(uri);
    if (!score) continue;
    figures.postsScoredForRelevance += 1;
    if (score.isSpam) figures.spamCount += 1;
    else if (score.relevance > 60) figures.relevantCount += 1;
    figures.totalRelevanceScore += score.relevance;
  }
  return figures;
}

interface ListEnd {
  frozen: RunFigures | null;
  replaced: Promise<void>;
  end: () => void;
}

function openList(): ListEnd {
  let end = () => {};
  const replaced = new Promise<void>((resolve) => (end = resolve));
  return { frozen: null, replaced, end };
}

// The scores of a list are cleared with it, so its figures are kept as they stood then.
let listEnd = openList();

/** The current list of posts: its figures as they stand (or stood when a search replaced it), and that moment. */
export function currentList(): { figures: () => RunFigures; replaced: Promise<void> } {
  const list = listEnd;
  return { figures: () => list.frozen ?? figuresOfListed(), replaced: list.replaced };
}

export async function suggestKeywords(text: string, model: string): Promise<string[]> {
  if (!ollamaService.isConnected()) {
    state.searchError = 'Ollama is not available. Please configure AI settings.';
    return [];
  }
  return reportFailureQuietly(searchError, async () => {
    const keywords = await ollamaService.extractKeywords(text, model);
    state.suggestedKeywords = keywords;
    return keywords;
  }, []);
}

/**
 * Searches and answers whether the account server answered. With `ready`, the search is busy
 * from the start but goes out only once `ready` settles (start-up's sign-in restore).
 */
export async function runSearch(q: string, limit = 25, ready?: Promise<unknown>): Promise<boolean> {
  if (!q.trim()) {
    state.searchError = 'Please enter a search query';
    return false;
  }
  state.isSearching = true;
  state.searchError = null;
  state.query = q;
  // Whatever the wait ends with, the search goes: busy must not stay on.
  if (ready) await ready.catch(() => undefined);
  const result = await reportFailureQuietly(searchError, () => blueskyService.searchPosts(q, limit), null);
  listEnd.frozen = figuresOfListed();
  listEnd.end();
  listEnd = openList();
  postsGeneration++;
  if (result) {
    state.posts = result.posts ?? [];
    state.postScores.clear();
    scoreOrigins.clear();
    state.relevantCount = 0;
    state.spamCount = 0;
    state.totalRelevanceScore = 0;
  } else {
    state.posts = [];
  }
  state.isSearching = false;
  return result !== null;
}

const setSearchError = (message: string) => {
  state.searchError = message;
};

/**
 * One attempt by a run that started on the list `origin`; a score that arrives
 * once the list or the run has been replaced goes nowhere and answers null.
 * Its failure's message goes to `say`.
 */
async function scoreOnce(
  uri: string,
  text: string,
  topic: string,
  model: string,
  timeout: number,
  origin: number,
  stillWanted: () => boolean,
  say: (message: string) => void,
): Promise<PostScore | null> {
  const generation = postsGeneration;
  const current = () => generation === postsGeneration && stillWanted();
  if (!ollamaService.isConnected()) {
    say(NOT_CONNECTED_SCORING);
    return null;
  }
  try {
    const answer = await ollamaService.scoreRelevance(text, topic, model, timeout, SCORING_CONTEXT);
    if (!current()) return null;
    const score: PostScore = { isSpam: answer.isSpam, relevance: answer.relevance };
    state.postScores.set(uri, score);
    scoreOrigins.set(uri, origin);
    if (score.isSpam) state.spamCount += 1;
    else if (score.relevance > 60) state.relevantCount += 1;
    state.totalRelevanceScore += score.relevance;
    return score;
  } catch (err) {
    if (current()) say(messageOf(err));
    return null;
  }
}

export function scorePost(uri: string, text: string, topic: string, model: string, timeout = 300_000): Promise<PostScore | null> {
  return scoreOnce(uri, text, topic, model, timeout, postsGeneration, () => true, setSearchError);
}

function forgetScore(uri: string): void {
  const score = state.postScores.get(uri);
  scoreOrigins.delete(uri);
  if (!score) return;
  state.postScores.delete(uri);
  if (score.isSpam) state.spamCount -= 1;
  else if (score.relevance > 60) state.relevantCount -= 1;
  state.totalRelevanceScore -= score.relevance;
}

const pendingPosts = () => state.posts.filter((p) => !state.postScores.has(p.uri));

export async function scoreAllPosts(topic: string, model: string): Promise<void> {
  if (state.posts.length === 0) {
    state.searchError = 'No posts to score';
    return;
  }
  if (!ollamaService.isConnected()) {
    state.searchError = NOT_CONNECTED_SCORING;
    return;
  }
  const run = ++newestRun;
  const live = () => run === newestRun;
  const origin = postsGeneration;
  runsUnderWay++;
  state.isScoring = true;
  state.searchError = null;
  // Once the list is replaced, the banner may hold a message of that search: the end then clears
  // only the run's own, and says nothing of skipped posts that are no longer listed.
  let said: string | null = null;
  const say = (message: string) => {
    said = message;
    setSearchError(message);
  };
  // Scores a replaced run made for this list were asked against its older topic.
  for (const [uri, from] of scoreOrigins) if (from < origin) forgetScore(uri);
  try {
    if (pendingPosts().length === 0) {
      state.searchError = 'All posts already scored';
      return;
    }
    const end = await runScoring({
      pending: pendingPosts,
      keyOf: (post) => post.uri,
      noun: 'post',
      scoreOne: (post) => scoreOnce(post.uri, textOf(post.record.text), topic, model, ATTEMPT_TIMEOUT_MS, origin, live, say),
      stillWanted: live,
      // A new search ends the slice in hand; the run goes on with the new list.
      listVersion: () => postsGeneration,
      lastFailure: () => said,
    });
    if (!end.finished) return;
    if (postsGeneration === origin) state.searchError = end.skipped > 0 ? skippedMessage(end, 'posts') : null;
    else if (state.searchError === said) state.searchError = null;
  } catch (err) {
    if (live()) {
      console.error('Batch operation failed:', err);
      state.searchError = messageOf(err);
    }
  } finally {
    runsUnderWay--;
    state.isScoring = runsUnderWay > 0;
  }
}

export async function draftReply(postText: string, voice: string, model: string): Promise<string> {
  if (!ollamaService.isConnected()) throw new Error('Ollama is not available');
  return reportFailure(searchError, () => ollamaService.generateReply(postText, voice, model));
}

export function buildRunRecord(): SearchRun {
  const now = Date.now();
  const authorDids: string[] = [];
  const seen = new Set<string>();
  let totalLikes = 0;
  let totalReposts = 0;
  let totalReplies = 0;
  const times: number[] = [];
  for (const post of state.posts) {
    const did = post.author?.did;
    if (typeof did === 'string' && !seen.has(did)) {
      seen.add(did);
      authorDids.push(did);
    }
    totalLikes += countOf(post.likeCount);
    totalReposts += countOf(post.repostCount);
    totalReplies += countOf(post.replyCount);
    const t = timeOf(post.indexedAt);
    // An unreadable time must not break the history record of the whole search.
    if (t !== null) times.push(t);
  }
  times.sort((a, b) => a - b);
  const run: SearchRun = {
    runId: 'run_' + now,
    date: new Date(now).toISOString(),
    limit: 25,
    totalPosts: state.posts.length,
    // The scores of its own posts: after a failed search none, not the earlier search's.
    ...figuresOfListed(),
    totalLikes,
    totalReposts,
    totalReplies,
    authorDids,
  };
  if (times.length > 0) {
    run.firstPostDate = new Date(times[0]).toISOString();
    run.lastPostDate = new Date(times[times.length - 1]).toISOString();
  }
  return run;
}

export function clearSearchError(): void {
  state.searchError = null;
}

export function useSearch() {
  return {
    ...toRefs(state),
    suggestKeywords,
    runSearch,
    scorePost,
    scoreAllPosts,
    draftReply,
    buildRunRecord,
    clearSearchError,
  };
}
