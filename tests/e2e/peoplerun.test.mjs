// A people scoring run in the real engine: what the People page shows while
// the scores land, frame by frame.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp } from './harness.mjs';
import { makeAuthors, makePosts } from '../fakes/accountServer.mjs';
import { openTab, scrolledPeople, seedAndRestart, settingsRecord, signIn, submitSearch } from './pageActions.mjs';

const MODEL = 'llama3.2:latest';
const PEOPLE = 25;

describe('People page during a scoring run', () => {
  let app;
  before(async () => {
    app = await launchApp({ fakes: { account: true, model: true } });
    const authors = makeAuthors(PEOPLE, { prefix: 'runner' }).map((a) => ({ ...a, avatar: undefined }));
    app.fakes.account.addProfiles(authors);
    app.fakes.account.setPosts(makePosts(PEOPLE, PEOPLE, { authors, text: (i) => `compost heap ${i}` }));
    app.fakes.model.setAnswer((req) => String(((Number(/runner(\d+)/.exec(req.prompt)?.[1]) || 0) * 37) % 101));
    await seedAndRestart(app, settingsRecord({ selectedModel: MODEL, authorBio: 'Gardener who writes about soil.' }));
    await signIn(app);
    await submitSearch(app, 'compost');
    await app.driver.wait(async () => !(await app.pageText()).includes('Searching...'), 15000, 'the search did not end');
  });
  after(async () => {
    await app?.quit();
  });

  test('"Scored" and the progress figures agree at every frame, a second Score All during the run included', async () => {
    await openTab(app, 'People');
    await app.driver.wait(async () => (await scrolledPeople(app)).length === PEOPLE, 15000, 'every author is in the list');
    await app.run(() => window.scrollTo(0, 0));
    await app.click('[data-testid=people-analyze-toggle]');
    await app.waitFor('[data-testid=people-score-all]');
    // Sampled on every animation frame, and after every change of the page, which
    // is every state a frame could show.
    await app.run(() => {
      const read = () => {
        const figures = document.querySelector('[data-testid=people-progress-figures]')?.textContent.trim();
        const counts = document.querySelector('[data-testid=people-counts]')?.textContent.trim();
        return figures ? [counts, figures] : null;
      };
      const samples = { frames: [], changes: [] };
      window.__runSamples = samples;
      const onFrame = () => {
        const seen = read();
        if (seen) samples.frames.push(seen);
        requestAnimationFrame(onFrame);
      };
      requestAnimationFrame(onFrame);
      new MutationObserver(() => {
        const seen = read();
        if (seen) samples.changes.push(seen);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    app.fakes.model.clearRequests();
    await app.click('[data-testid=people-score-all]');
    // The run pauses between its slices of five, so it is still going after the first slice.
    await app.driver.wait(
      async () =>
        await app.run(() => {
          const scored = Number(/Scored: (\d+)/.exec(document.querySelector('[data-testid=people-counts]')?.textContent)?.[1]);
          return scored >= 5 && scored < 20 && !!document.querySelector('[data-testid=people-progress]');
        }),
      30000,
      'the run never passed its first slice',
    );
    await app.click('[data-testid=people-score-all]');
    await app.driver.wait(
      async () =>
        (await app.run(() => document.querySelector('[data-testid=people-counts]')?.textContent.trim())) ===
          `People: ${PEOPLE} | Scored: ${PEOPLE}` && (await app.run(() => !document.querySelector('[data-testid=people-progress]'))),
      60000,
      'the run did not end',
    );
    const { frames, changes } = await app.run(() => window.__runSamples);
    const apart = (samples) =>
      samples.filter(([counts, figures]) => {
        const scored = Number(/Scored: (\d+)/.exec(counts)?.[1]);
        const [processed, total] = figures.split(' / ').map(Number);
        return total !== PEOPLE || scored !== processed;
      });
    assert.deepEqual(apart(frames), [], 'frames that showed the two figures apart');
    assert.deepEqual(apart(changes), [], 'page states that showed the two figures apart');
    // The samples cover the run, so the check above had something to see.
    const processed = (samples) => new Set(samples.map(([, figures]) => Number(figures.split(' / ')[0])));
    assert.ok(frames.length >= 10, `only ${frames.length} frames sampled`);
    assert.ok(processed(frames).size >= 5, `frames saw only ${[...processed(frames)]}`);
    for (let n = 0; n < PEOPLE; n++) assert.ok(processed(changes).has(n), `never showed ${n} / ${PEOPLE}`);
    assert.equal(app.fakes.model.generateRequests().length, PEOPLE, 'one request a person: the second click scored nobody again');
  });
});
