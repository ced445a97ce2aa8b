// The current search: its posts, their relevance scores and the scoring run.
import { reactive, toRefs } from 'vue';
import { blueskyService } from '../services/BlueskyService';
import { ollamaService } from '../services/OllamaService';
import type { Post, PostScore, SearchRun } from '../types';
import { messageOf } from '../errors';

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

const SLICE_SIZE = 5;
const ATTEMPTS = 3;
const ATTEMPT_TIMEOUT_MS = 60_000;
const SCORING_CONTEXT = 2048;
const SLICE_PAUSE_MS = 500;
const NOT_CONNECTED_SCORING = 'Ollama is not available. Cannot score posts.';

// Bumped whenever `posts` is replaced: a score asked for an older list goes nowhere.
let postsGeneration = 0;
// Only the newest scoring run may write; older ones stop at their next step.
let newestRun = 0;
let runsUnderWay = 0;
// For each score of the current list: the list generation its run started on.
const scoreOrigins = new Map<string, number>();

const STALE = Symbol('stale');
type Outcome = PostScore | null | typeof STALE;


const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function countOf(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export async function suggestKeywords(text: string, model: string): Promise<string[]> {
  if (!ollamaService.isConnected()) {
    state.searchError = 'Ollama is not available. Please configure AI settings.';
    return [];
  }
  try {
    const keywords = await ollamaService.extractKeywords(text, model);
    state.suggestedKeywords = keywords;
    return keywords;
  } catch (err) {
    state.searchError = messageOf(err);
    return [];
  }
}

export async function runSearch(q: string, limit = 25): Promise<void> {
  if (!q.trim()) {
    state.searchError = 'Please enter a search query';
    return;
  }
  state.isSearching = true;
  state.searchError = null;
  state.query = q;
  try {
    const result = await blueskyService.searchPosts(q, limit);
    postsGeneration++;
    state.posts = result.posts ?? [];
    state.postScores.clear();
    scoreOrigins.clear();
    state.relevantCount = 0;
    state.spamCount = 0;
    state.totalRelevanceScore = 0;
  } catch (err) {
    postsGeneration++;
    state.searchError = messageOf(err);
    state.posts = [];
  } finally {
    state.isSearching = false;
  }
}

/**
 * One attempt for a post of the list `generation`, by a run that started on the
 * list `origin`; STALE when that list or that run has been replaced.
 */
async function scoreOnce(
  uri: string,
  text: string,
  topic: string,
  model: string,
  timeout: number,
  generation: number,
  origin: number,
  stillWanted: () => boolean,
): Promise<Outcome> {
  const current = () => generation === postsGeneration && stillWanted();
  if (!current()) return STALE;
  if (!ollamaService.isConnected()) {
    state.searchError = NOT_CONNECTED_SCORING;
    return null;
  }
  try {
    const answer = await ollamaService.scoreRelevance(text, topic, model, timeout, SCORING_CONTEXT);
    if (!current()) return STALE;
    const score: PostScore = { isSpam: answer.isSpam, relevance: answer.relevance };
    state.postScores.set(uri, score);
    scoreOrigins.set(uri, origin);
    if (score.isSpam) state.spamCount += 1;
    else if (score.relevance > 60) state.relevantCount += 1;
    state.totalRelevanceScore += score.relevance;
    return score;
  } catch (err) {
    if (!current()) return STALE;
    state.searchError = messageOf(err);
    return null;
  }
}

export async function scorePost(
  uri: string,
  text: string,
  topic: string,
  model: string,
  timeout = 300_000,
): Promise<PostScore | null> {
  const outcome = await scoreOnce(uri, text, topic, model, timeout, postsGeneration, postsGeneration, () => true);
  return outcome === STALE ? null : outcome;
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

function pendingPosts(skipped: Set<string>): Post[] {
  return state.posts.filter((p) => !state.postScores.has(p.uri) && !skipped.has(p.uri));
}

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
  // Scores a replaced run made for this list were asked against its older topic.
  for (const [uri, from] of scoreOrigins) if (from < origin) forgetScore(uri);
  try {
    const skipped = new Set<string>();
    let pending = pendingPosts(skipped);
    if (pending.length === 0) {
      state.searchError = 'All posts already scored';
      return;
    }
    while (pending.length > 0) {
      const slice = pending.slice(0, SLICE_SIZE);
      const generation = postsGeneration;
      for (const post of slice) {
        // The rest of a slice from a replaced list would only be thrown away.
        if (!live() || generation !== postsGeneration) break;
        let outcome: Outcome = null;
        for (let attempt = 1; attempt <= ATTEMPTS; attempt++) {
          outcome = await scoreOnce(post.uri, post.record?.text ?? '', topic, model, ATTEMPT_TIMEOUT_MS, generation, origin, live);
          if (outcome !== null || attempt === ATTEMPTS) break;
          await wait(1000 * 2 ** (attempt - 1));
          if (!live()) return;
        }
        if (outcome === null) {
          console.warn('Failed to score post ' + post.uri + ' after 3 attempts');
          skipped.add(post.uri);
        }
      }
      if (!live()) return;
      if (pendingPosts(skipped).length === 0) break;
      await wait(SLICE_PAUSE_MS);
      if (!live()) return;
      // A search answered during the pause has replaced the list: take from the new one.
      pending = pendingPosts(skipped);
    }
    state.searchError = null;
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
  try {
    return await ollamaService.generateReply(postText, voice, model);
  } catch (err) {
    state.searchError = messageOf(err);
    throw err;
  }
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
    const t = new Date(post.indexedAt).getTime();
    // An unreadable time must not break the history record of the whole search.
    if (Number.isFinite(t)) times.push(t);
  }
  times.sort((a, b) => a - b);
  const run: SearchRun = {
    runId: 'run_' + now,
    date: new Date(now).toISOString(),
    limit: 25,
    totalPosts: state.posts.length,
    relevantCount: state.relevantCount,
    spamCount: state.spamCount,
    totalRelevanceScore: state.totalRelevanceScore,
    postsScoredForRelevance: state.postScores.size,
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
