// The Search page's road: the search, the author harvest, the history run and the
// scoring, plus the re-run hand-off from the History page. Call it from a component's
// setup (or an effect scope): it watches the scores for its progress record.
import { computed, ref, watch } from 'vue';
import { formatTimeRemaining, progressFrom } from '../format';
import { blueskyService } from '../services/BlueskyService';
import { useAuth } from '../stores/useAuth';
import { addHistoryRun, updateRunFigures } from '../stores/useHistory';
import { upsertPeople } from '../stores/usePeople';
import { currentList, useSearch, type RunFigures } from '../stores/useSearch';
import { useSettings } from '../stores/useSettings';
import type { Profile, ScoringProgress } from '../types';
import { chunk, distinctAuthorDids } from './searchHelpers';

const PROFILE_CHUNK = 25;
const RERUN_COUNT = 25;
// A run's figures are stored at most this far behind its scores.
const FIGURES_EVERY_MS = 1000;

/**
 * Calls `store` after the figures change, at most once every FIGURES_EVERY_MS and
 * never while an earlier call is still on its way, until stopped.
 */
function followFigures(figures: () => RunFigures, store: () => Promise<void>): { stop: () => void } {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let storing = false;
  let changedMeanwhile = false;
  let stopped = false;
  const later = () => {
    if (stopped || timer !== null) return;
    if (storing) {
      changedMeanwhile = true;
      return;
    }
    timer = setTimeout(async () => {
      timer = null;
      storing = true;
      try {
        await store();
      } finally {
        storing = false;
      }
      if (changedMeanwhile) {
        changedMeanwhile = false;
        later();
      }
    }, FIGURES_EVERY_MS);
  };
  const unwatch = watch(() => Object.values(figures()).join(' '), later);
  return {
    stop: () => {
      stopped = true;
      unwatch();
      if (timer !== null) clearTimeout(timer);
    },
  };
}

export function useSearchRoad() {
  const { query, topicText, posts, postScores, isScoring, searchError, runSearch, scoreAllPosts, buildRunRecord, clearSearchError } =
    useSearch();
  const { getModelForTask } = useSettings();
  const { sessionRestoreEnded } = useAuth();

  const scoringStartTime = ref<number | null>(null);
  const progress = ref<ScoringProgress | null>(null);

  watch(
    () => postScores.value.size,
    (scored) => {
      // While no posts are listed the record stays as it was.
      const next = progressFrom(scored, posts.value.length);
      if (next) progress.value = next;
    },
  );

  // Recomputed only when a score lands or the run changes; there is deliberately no ticking timer.
  const timeEstimate = computed(() => {
    const scored = postScores.value.size;
    const total = posts.value.length;
    const started = scoringStartTime.value;
    if (!isScoring.value || total === 0 || started === null) return '';
    return formatTimeRemaining(total, scored, Date.now() - started);
  });

  async function harvestAuthors(): Promise<void> {
    const dids = distinctAuthorDids(posts.value);
    if (dids.length === 0) return;
    const chunks = chunk(dids, PROFILE_CHUNK);
    const profiles: Profile[] = [];
    for (let i = 0; i < chunks.length; i++) {
      if (chunks.length > 1) searchError.value = `Loading author profiles ${i + 1}/${chunks.length}...`;
      try {
        profiles.push(...(await blueskyService.getProfiles(chunks[i])));
      } catch (error) {
        // A chunk that cannot be looked up just adds none of its authors.
        console.error('Failed to fetch author profiles:', error);
      }
    }
    await upsertPeople(profiles);
    clearSearchError();
  }

  async function runRoad(count: number): Promise<void> {
    // Until start-up has restored the sign-in, a search would go out without its token.
    const answered = await runSearch(query.value, count, sessionRestoreEnded());
    // A search that failed found nothing: no authors, and no run that would read as one.
    if (!answered) return;

    await harvestAuthors();

    // Filed now, so that a search whose scoring never ends still has its run.
    const keywords = query.value;
    const run = buildRunRecord();
    const list = currentList();
    try {
      await addHistoryRun(keywords, topicText.value, run);
    } catch (error) {
      console.error('Failed to auto-save history:', error);
    }

    if (posts.value.length === 0 || topicText.value.trim() === '') return;
    const model = getModelForTask('scoring');
    if (!model) return;
    scoringStartTime.value = Date.now();
    progress.value = null;
    const storeFigures = async () => {
      try {
        await updateRunFigures(keywords, run.runId, list.figures());
      } catch (error) {
        console.error('Failed to auto-save history:', error);
      }
    };
    // Stored as the scores land, so that a reload or a closed window keeps what was scored by then.
    const following = followFigures(list.figures, storeFigures);
    const scoring = scoreAllPosts(topicText.value, model);
    // The run's figures are final once its scoring ends or a new search replaces its posts.
    await Promise.race([scoring, list.replaced]);
    following.stop();
    await storeFigures();
    await scoring;
  }

  /** On entering the page: a re-run handed over by the History page runs the road. */
  async function enter(): Promise<void> {
    clearSearchError();
    const rerunQuery = sessionStorage.getItem('rerun_query');
    if (!rerunQuery) return;
    query.value = rerunQuery;
    topicText.value = sessionStorage.getItem('rerun_summary') ?? '';
    sessionStorage.removeItem('rerun_query');
    sessionStorage.removeItem('rerun_summary');
    await runRoad(RERUN_COUNT);
  }

  return { progress, timeEstimate, runRoad, enter };
}
