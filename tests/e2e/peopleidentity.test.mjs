// People follow the network's identity, in the real engine: an author who changes handle between
// two searches, and authors whose handle no longer verifies ("handle.invalid" in the search answer),
// whose post cards and person cards link their profile pages by DID.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, PORTS } from './harness.mjs';
import { INVALID_HANDLE, didFor, makePosts } from '../fakes/accountServer.mjs';
import { historyGroup, openTab, readStore, seedAndRestart, settingsRecord, signIn, submitSearch, textOf } from './pageActions.mjs';

const MODEL = 'llama3.2:latest';
const BIO = 'Market gardener writing about compost and cover crops.';
const PROFILE = `http://127.0.0.1:${PORTS.webClient}/profile/`;

const OLD_HANDLE = 'fern-okafor.bsky.social';
const NEW_HANDLE = 'fern.okafor.garden';
const author = (name, handle) => ({
  did: didFor(name),
  handle,
  displayName: name,
  description: `${name} grows vegetables.`,
  followersCount: 40,
  followsCount: 30,
  postsCount: 200,
});
const fern = author('Fern Okafor', OLD_HANDLE);
const basil = author('Basil Tanaka', 'basil.bsky.social');
const ghosts = [author('Ghost One', INVALID_HANDLE), author('Ghost Two', INVALID_HANDLE)];

describe("people follow the network's identity", () => {
  let app;
  let account;
  let model;

  before(async () => {
    app = await launchApp({ fakes: { account: true, model: true } });
    ({ account, model } = app.fakes);
    model.setAnswer(() => '60');
    await seedAndRestart(app, settingsRecord({ selectedModel: MODEL, authorBio: BIO }));
    await signIn(app);
  });
  after(async () => {
    await app?.quit();
  });

  /** Searches from the Search page; resolves once the road has filed its run, after its harvest. */
  async function search(query, authors) {
    account.setPosts(makePosts(authors.length + 1, authors.length, { authors, text: (i) => `${query} note ${i}` }));
    const runs = (await historyGroup(app, query))?.runs.length ?? 0;
    await submitSearch(app, query);
    await app.driver.wait(
      async () => ((await historyGroup(app, query))?.runs.length ?? 0) > runs,
      15000,
      `${query}: the road filed no run`,
    );
  }

  /** What a person's card shows as its handle, and the address of each of its links. */
  const card = async (did) => ({
    handle: await textOf(app, `[data-did="${did}"] [data-testid=person-handle]`),
    links: await app.run((d) => [...document.querySelectorAll(`[data-did="${d}"] a`)].map((a) => a.getAttribute('href')), did),
  });
  const linkedBy = (handle, address) => ({ handle: `@${handle}`, links: Array(3).fill(PROFILE + address) });

  /** Scores everyone on the People page from scratch; resolves to the handle of each prompt the model got. */
  async function scoreEveryone() {
    await openTab(app, 'People');
    await app.click('[data-testid=people-analyze-toggle]');
    if (await (await app.waitFor('[data-testid=people-reset]')).isEnabled()) {
      await app.click('[data-testid=people-reset]');
      await app.waitForText('| Scored: 0');
    }
    const asked = model.generateRequests().length;
    await app.click('[data-testid=people-score-all]');
    await app.waitForText('People: 4 | Scored: 4');
    return model
      .generateRequests()
      .slice(asked)
      .map((r) => /Handle: @(\S+)/.exec(r.json.prompt)?.[1]);
  }

  test('a first search takes the author in under the handle of that day', async () => {
    await search('compost', [fern, basil]);
    await openTab(app, 'People');
    await app.waitFor(`[data-did="${fern.did}"]`);
    assert.deepEqual(await card(fern.did), linkedBy(OLD_HANDLE, OLD_HANDLE));
  });

  test('after a handle change the next search gives the card, its three links and the compatibility prompt the new handle', async () => {
    account.addProfiles([{ ...fern, handle: NEW_HANDLE }]);
    const lookups = account.requestsTo('app.bsky.actor.getProfiles').length;
    // Posts by fern, ghost one, basil, ghost two, then fern again.
    await search('cover crops', [{ ...fern, handle: NEW_HANDLE }, ghosts[0], basil, ghosts[1]]);

    // The post cards, too, link an unverified author's profile page by DID.
    const postProfiles = await app.run(() =>
      [...document.querySelectorAll('[data-testid="results"] .post-card')].map((c) => c.querySelector('a')?.getAttribute('href')),
    );
    assert.deepEqual(
      postProfiles,
      [NEW_HANDLE, ghosts[0].did, basil.handle, ghosts[1].did, NEW_HANDLE].map((page) => PROFILE + page),
      'the post cards link the profile pages',
    );

    const asked = account.requestsTo('app.bsky.actor.getProfiles').slice(lookups);
    assert.deepEqual(
      asked.map((r) => r.query.getAll('actors')),
      [[fern.did, ghosts[0].did, basil.did, ghosts[1].did]],
      'one lookup of the distinct authors by DID, in the order they first appear',
    );
    await openTab(app, 'People');
    for (const ghost of ghosts) await app.waitFor(`[data-did="${ghost.did}"]`);
    assert.deepEqual(await card(fern.did), linkedBy(NEW_HANDLE, NEW_HANDLE), 'the card of the author who changed handle');
    for (const ghost of ghosts) {
      assert.deepEqual(await card(ghost.did), linkedBy(INVALID_HANDLE, ghost.did), `the card of ${ghost.displayName}`);
    }

    const handles = await scoreEveryone();
    assert.deepEqual(handles.toSorted(), [NEW_HANDLE, basil.handle, INVALID_HANDLE, INVALID_HANDLE].toSorted());
  });

  test('after a restart the stored person keeps the new handle: card, links and prompt', async () => {
    await app.restart();
    await openTab(app, 'People');
    await app.waitFor(`[data-did="${fern.did}"]`);
    assert.deepEqual(await card(fern.did), linkedBy(NEW_HANDLE, NEW_HANDLE));
    assert.deepEqual(await card(ghosts[1].did), linkedBy(INVALID_HANDLE, ghosts[1].did));
    const stored = new Map((await readStore(app, 'people')).map((p) => [p.did, p.handle]));
    assert.equal(stored.get(fern.did), NEW_HANDLE);

    const handles = await scoreEveryone();
    assert.ok(handles.includes(NEW_HANDLE) && !handles.includes(OLD_HANDLE), handles.join(' '));
  });
});
