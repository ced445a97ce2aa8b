import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { freshStorage, newerDatabase, personRecord } from '../stores/storeTestKit';
import { connectModelServer, useDrivenClock } from '../stores/scoringTestKit';
import { helpShown } from '../components/helpTestKit';
import { until } from '../components/screenTestKit';
import { start as startModelServer } from '../../tests/fakes/modelServer.mjs';

const person = (did: string) => personRecord(did, { displayName: did });

type PeopleStore = ReturnType<typeof import('../stores/usePeople').usePeople>;

// A fresh page, stores and storage service for each case, as after a page load.
async function enter() {
  vi.resetModules();
  const { default: PeoplePage } = await import('./PeoplePage.vue');
  const { storageService } = await import('../services/StorageService');
  const { usePeople } = await import('../stores/usePeople');
  return { PeoplePage, storageService, people: usePeople() };
}

// Storage answers after a few turns of the event loop; the bound keeps a broken case from hanging.
async function settled(done: () => boolean): Promise<void> {
  for (let i = 0; i < 50 && !done(); i++) await flushPromises();
}

beforeEach(() => {
  freshStorage();
  vi.restoreAllMocks();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
});

describe('entering the People page', () => {
  it('with an empty list it loads the people, so a database it cannot read shows its failure', async () => {
    await newerDatabase();
    const { PeoplePage } = await enter();
    const page = mount(PeoplePage);
    await settled(() => page.find('[data-testid="people-error"]').exists());
    expect(page.get('[data-testid="people-error"]').text()).toBe('Storage initialization failed ✕');
    expect(page.find('[data-testid="people-empty"]').exists()).toBe(true);
    await page.get('[data-testid="people-error"] [aria-label="Dismiss"]').trigger('click');
    expect(page.find('[data-testid="people-error"]').exists()).toBe(false);
  });

  it('with an empty list it shows the stored people', async () => {
    const { PeoplePage, storageService } = await enter();
    await storageService.savePerson(person('did:stored'));
    const page = mount(PeoplePage);
    await flushPromises();
    expect(page.findAll('[data-testid="people-cell"]').map((c) => c.attributes('data-did'))).toEqual(['did:stored']);
    expect(page.find('[data-testid="people-error"]').exists()).toBe(false);
  });

  it('as a search starts merging its authors loses nobody, in memory, on the cards or in storage', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.parse('2026-12-16T08:00:00.000Z'));
    const { PeoplePage, storageService, people } = await enter();
    const dids = ['p0', 'p1', 'p2', 'p3', 'p4'].map((n) => `did:plc:${n}`);
    const profiles = dids.map((did) => ({ did, handle: `${did.slice(8)}.test` }));
    const harvest = people.upsertPeople(profiles);
    const page = mount(PeoplePage);
    await harvest;
    await settled(() => page.findAll('[data-testid="people-cell"]').length === dids.length);

    const cells = () => page.findAll('[data-testid="people-cell"]').map((c) => c.attributes('data-did'));
    expect(people.people.value.map((p) => p.did)).toEqual(dids);
    expect(cells()).toEqual(dids);
    expect((await storageService.getAllPeople()).map((p) => p.did).sort()).toEqual(dids);

    // The next sighting of the first author updates its record instead of starting a fresh one.
    vi.setSystemTime(Date.parse('2026-12-16T09:00:00.000Z'));
    await people.upsertPerson(profiles[0]);
    const stored = (await storageService.getAllPeople()).find((p) => p.did === dids[0]);
    expect([stored?.firstSeenAt, stored?.lastUpdatedAt]).toEqual(['2026-12-16T08:00:00.000Z', '2026-12-16T09:00:00.000Z']);
  });

  it('with people shown it reads nothing and keeps the list as it is', async () => {
    const { PeoplePage, storageService, people } = await enter();
    await storageService.savePerson(person('did:stored'));
    people.people.value = [person('did:shown')];
    const reads = vi.spyOn(storageService, 'getAllPeople');
    const page = mount(PeoplePage);
    await flushPromises();
    expect(reads).not.toHaveBeenCalled();
    expect(page.findAll('[data-testid="people-cell"]').map((c) => c.attributes('data-did'))).toEqual(['did:shown']);
  });
});

describe('Score All for Compatibility', () => {
  type ModelServer = Awaited<ReturnType<typeof startModelServer>>;
  let model: ModelServer;
  let clock: { restore: () => void };
  beforeAll(async () => {
    model = await startModelServer({ port: 0, answer: () => '70' });
  });
  afterAll(() => model.close());
  beforeEach(() => {
    clock = useDrivenClock();
  });
  afterEach(() => clock.restore());

  // The page with two people and the Analyze panel open, on a connected loopback model server.
  async function openAnalyze(defaultModel: string, scoringModel: string, count = 2) {
    const opened = await enter();
    await connectModelServer(model.port);
    const { useSettings } = await import('../stores/useSettings');
    const settings = useSettings();
    settings.selectedModel.value = defaultModel;
    settings.scoringModel.value = scoringModel;
    settings.authorBio.value = 'Builds solar roofs';
    opened.people.people.value = ['did:plc:a', 'did:plc:b', 'did:plc:c'].slice(0, count).map(person);
    const page = mount(opened.PeoplePage);
    await page.get('[data-testid="people-analyze-toggle"]').trigger('click');
    return { ...opened, page };
  }

  // The answers come over loopback while fake time moves.
  const runEnded = (people: PeopleStore) => until(() => !people.isScoringPeople.value, 'the scoring run never ended');

  it.each([
    // people, default model, scoring model, enabled
    [0, 'llama3.2:latest', 'phi3:mini', false],
    [2, '', '', false],
    [2, 'llama3.2:latest', '', true],
    [2, '', 'phi3:mini', true],
  ])('with %i people, default model %j and scoring model %j: enabled %s', async (count, general, scoring, enabled) => {
    const { page } = await openAnalyze(general, scoring, count);
    await flushPromises();
    expect(page.get('[data-testid="people-score-all"]').attributes('disabled')).toBe(enabled ? undefined : '');
  });

  it.each([
    // what differs from a scorable list -> the banner, and whether a run went to the model
    ['an empty bio', { bio: '' }, 'Please set your Author Bio in Settings first', false],
    ['a bio of blanks only, which counts as set', { bio: '   ' }, null, true],
    ['everybody scored already', { scored: true }, 'No people to score', false],
    ['a model server that is not connected', { offline: true }, 'Ollama is not available. Cannot score compatibility.', false],
  ])('with %s', async (_label, change: { bio?: string; scored?: boolean; offline?: boolean }, message, scored) => {
    const { page, people } = await openAnalyze('llama3.2:latest', '');
    const { useSettings } = await import('../stores/useSettings');
    const { isOllamaConnected } = await import('../services/OllamaService');
    if (change.bio !== undefined) useSettings().authorBio.value = change.bio;
    if (change.scored) for (const p of people.people.value) p.compatibilityScore = 50;
    if (change.offline) isOllamaConnected.value = false;
    model.clearRequests();
    await page.get('[data-testid="people-score-all"]').trigger('click');
    await runEnded(people);
    await flushPromises();
    expect(people.peopleError.value).toBe(message);
    expect(page.find('[data-testid="people-error"]').exists()).toBe(message !== null);
    expect(model.generateRequests().length > 0).toBe(scored);
    if (!scored) expect(page.find('[data-testid="people-progress"]').exists()).toBe(false);
  });

  it('a second click while a run goes changes nothing on screen and asks the model nothing', async () => {
    let release!: () => void;
    const held = new Promise<string>((resolve) => (release = () => resolve('40')));
    model.setAnswer(() => (model.generateRequests().length === 1 ? '70' : held));
    try {
      const { page, people } = await openAnalyze('llama3.2:latest', '', 3);
      model.clearRequests();
      const shown = () => ({
        figures: page.get('[data-testid="people-progress-figures"]').text(),
        bar: page.get('[data-testid="people-progress-bar"]').attributes('style'),
        counts: page.get('[data-testid="people-counts"]').text(),
        banner: page.find('[data-testid="people-error"]').exists(),
      });
      await page.get('[data-testid="people-score-all"]').trigger('click');
      await until(() => people.scoredSoFar.value === 1 && model.generateRequests().length === 2, 'the first person was never scored');
      await flushPromises();
      const before = shown();
      expect(before).toEqual({ figures: '1 / 3', bar: 'width: 33%;', counts: 'People: 3 | Scored: 1', banner: false });

      await page.get('[data-testid="people-score-all"]').trigger('click');
      await flushPromises();
      expect(shown()).toEqual(before);
      expect(model.generateRequests().length).toBe(2);

      release();
      await runEnded(people);
      expect(people.scoredPeopleCount.value).toBe(3);
      expect(model.generateRequests().length).toBe(3);
    } finally {
      release();
      model.setAnswer(() => '70');
    }
  });

  it('after a finished run and a reset, the next run starts at 0 of its own total', async () => {
    const { page, people } = await openAnalyze('llama3.2:latest', '');
    await page.get('[data-testid="people-score-all"]').trigger('click');
    await runEnded(people);
    expect(people.scoredPeopleCount.value).toBe(2);

    await page.get('[data-testid="people-reset"]').trigger('click');
    await flushPromises();
    expect(people.scoredPeopleCount.value).toBe(0);
    await page.get('[data-testid="people-score-all"]').trigger('click');
    // No answer can have arrived yet: that takes turns of the event loop.
    expect(page.get('[data-testid="people-progress-figures"]').text()).toBe('0 / 2');
    await runEnded(people);
    expect(people.scoredPeopleCount.value).toBe(2);
  });
});

describe('the help panel', () => {
  it('opens and closes by the Help button and closes by its ✕, with these texts', async () => {
    const { PeoplePage } = await enter();
    const page = mount(PeoplePage);
    const toggle = page.get('[data-testid="people-help-toggle"]');
    const panel = () => page.find('[data-testid="people-help"]');
    expect(toggle.attributes('title')).toBe('Help');
    expect(panel().exists()).toBe(false);
    await toggle.trigger('click');
    expect(helpShown(panel().element)).toEqual([
      {
        icon: 'users 24',
        heading: 'Discovering People',
        items: [
          'People appear here when discovered during search',
          'Each person card shows key profile information',
          'Click the remove button (✕) to delete a person from your list',
        ],
      },
      {
        icon: 'zap 24',
        heading: 'Analyzing Compatibility',
        items: [
          'Click **Analyze** to access scoring controls',
          '**Score All for Compatibility** - evaluates people against your Author Bio',
          '**Reset Scores** - clears all scores to start fresh',
          'Sort by **Score** to see your highest compatibility matches',
          'Scoring requires an AI model and your Author Bio configured in Settings',
        ],
      },
    ]);
    await toggle.trigger('click');
    expect(panel().exists()).toBe(false);
    await toggle.trigger('click');
    await page.get('[aria-label="Close help"]').trigger('click');
    expect(panel().exists()).toBe(false);
  });
});

describe('removing a person', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    [false, ['did:plc:a', 'did:plc:b']],
    [true, ['did:plc:b']],
  ])('the "Remove person" button asks first; answered %s, the cards left are %j', async (answer, left) => {
    const { PeoplePage, storageService, people } = await enter();
    for (const did of ['did:plc:a', 'did:plc:b']) await storageService.savePerson(person(did));
    people.people.value = ['did:plc:a', 'did:plc:b'].map(person);
    const asked: string[] = [];
    vi.stubGlobal('confirm', (message?: string) => (asked.push(String(message)), answer));
    const page = mount(PeoplePage);
    const remove = page.get('[data-did="did:plc:a"] [data-testid="person-remove"]');
    expect([remove.attributes('aria-label'), remove.attributes('title'), remove.text()]).toEqual(['Remove person', 'Remove person', '✕']);
    await remove.trigger('click');
    const cells = () => page.findAll('[data-testid="people-cell"]').map((c) => c.attributes('data-did'));
    await settled(() => cells().length === left.length);
    expect(asked).toEqual(['Remove this person?']);
    expect(cells()).toEqual(left);
    expect((await storageService.getAllPeople()).map((p) => p.did).sort()).toEqual(left);
  });
});

describe('what the page shows', () => {
  it('its header, the Analyze toggle and panel, and the counts line', async () => {
    const { PeoplePage, people } = await enter();
    people.people.value = [personRecord('did:plc:a', { compatibilityScore: 40 }), personRecord('did:plc:b')];
    const page = mount(PeoplePage);
    expect(page.get('h1').text()).toBe('People');
    expect(page.get('header p').text()).toBe('Discover community members and track compatibility');
    expect(page.findAll('[data-testid="people-sort"] button').map((b) => [b.text(), b.attributes('aria-pressed')])).toEqual([
      ['Score', 'true'],
      ['Popular', 'false'],
      ['Posts', 'false'],
      ['New', 'false'],
    ]);
    const toggle = page.get('[data-testid="people-analyze-toggle"]');
    expect(toggle.text()).toBe('Analyze');
    expect(page.find('[data-testid="people-analyze"]').exists()).toBe(false);
    await toggle.trigger('click');
    const panel = page.get('[data-testid="people-analyze"]');
    expect(panel.findAll('button').map((b) => b.text())).toEqual(['Score All for Compatibility', 'Reset Scores']);
    expect(page.get('[data-testid="people-counts"]').text()).toBe('People: 2 | Scored: 1');
    await toggle.trigger('click');
    await flushPromises();
    expect(page.find('[data-testid="people-analyze"]').exists()).toBe(false);
  });

  it('with nobody: the empty card, both Analyze buttons disabled and zero counts', async () => {
    const { PeoplePage } = await enter();
    const page = mount(PeoplePage);
    await flushPromises();
    expect(
      page
        .get('[data-testid="people-empty"]')
        .findAll('p')
        .map((p) => p.text()),
    ).toEqual(['No people yet', 'People discovered during search will appear here']);
    await page.get('[data-testid="people-analyze-toggle"]').trigger('click');
    expect(['people-score-all', 'people-reset'].map((id) => page.get(`[data-testid="${id}"]`).attributes('disabled'))).toEqual(['', '']);
    expect(page.get('[data-testid="people-counts"]').text()).toBe('People: 0 | Scored: 0');
  });

  it("clears an earlier visit's message on entry, also with people shown", async () => {
    const { PeoplePage, people } = await enter();
    people.people.value = [person('did:plc:a')];
    people.peopleError.value = 'Person not found';
    const page = mount(PeoplePage);
    await flushPromises();
    expect(people.peopleError.value).toBeNull();
    expect(page.find('[data-testid="people-error"]').exists()).toBe(false);
  });
});

describe('sorting', () => {
  // did, compatibility score, followers, posts, first seen
  const CROWD: [string, number | undefined, number, number, string][] = [
    ['did:plc:zero', 0, 500, 1, '2026-12-03T00:00:00.000Z'],
    ['did:plc:none', undefined, 10, 300, '2026-12-05T00:00:00.000Z'],
    ['did:plc:mid', 55, 500, 20, '2026-12-01T00:00:00.000Z'],
    ['did:plc:top', 90, 40, 20, '2026-12-04T00:00:00.000Z'],
    ['did:plc:low', 1, 7, 0, '2026-12-02T00:00:00.000Z'],
  ];

  it.each([
    // pill -> order; equal keys keep the order they had
    ['Popular', ['did:plc:zero', 'did:plc:mid', 'did:plc:top', 'did:plc:none', 'did:plc:low']],
    ['Posts', ['did:plc:none', 'did:plc:mid', 'did:plc:top', 'did:plc:zero', 'did:plc:low']],
    ['New', ['did:plc:none', 'did:plc:top', 'did:plc:zero', 'did:plc:low', 'did:plc:mid']],
    // unscored and 0 both count as -1, after every score of 1 or more
    ['Score', ['did:plc:top', 'did:plc:mid', 'did:plc:low', 'did:plc:zero', 'did:plc:none']],
  ])('"%s" orders the cards and the store, and is marked', async (pill, order) => {
    const { PeoplePage, people } = await enter();
    people.people.value = CROWD.map(([did, compatibilityScore, followersCount, postsCount, firstSeenAt]) =>
      personRecord(did, { compatibilityScore, followersCount, postsCount, firstSeenAt }),
    );
    const page = mount(PeoplePage);
    await page
      .findAll('[data-testid="people-sort"] button')
      .find((b) => b.text() === pill)!
      .trigger('click');
    expect(page.findAll('[data-testid="people-cell"]').map((c) => c.attributes('data-did'))).toEqual(order);
    expect(people.people.value.map((p) => p.did)).toEqual(order);
    expect(page.findAll('[data-testid="people-sort"] [aria-pressed="true"]').map((b) => b.text())).toEqual([pill]);
  });

  it('does not sort on opening, and marks "Score" again on the next visit', async () => {
    const { PeoplePage, people } = await enter();
    people.people.value = [personRecord('did:plc:few', { followersCount: 1 }), personRecord('did:plc:many', { followersCount: 9 })];
    const first = mount(PeoplePage);
    await first
      .findAll('[data-testid="people-sort"] button')
      .find((b) => b.text() === 'Popular')!
      .trigger('click');
    first.unmount();
    const again = mount(PeoplePage);
    expect(again.findAll('[data-testid="people-sort"] [aria-pressed="true"]').map((b) => b.text())).toEqual(['Score']);
    expect(again.findAll('[data-testid="people-cell"]').map((c) => c.attributes('data-did'))).toEqual(['did:plc:many', 'did:plc:few']);
  });
});

describe('Reset Scores', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('is enabled only while someone is scored, asks nothing, clears every score and keeps the order', async () => {
    const { PeoplePage, storageService, people } = await enter();
    const dids = ['did:plc:b', 'did:plc:a', 'did:plc:c'];
    const scores = [30, undefined, 80];
    people.people.value = dids.map((did, i) => personRecord(did, { compatibilityScore: scores[i] }));
    for (const p of people.people.value) await storageService.savePerson(p);
    const asked: string[] = [];
    vi.stubGlobal('confirm', (message?: string) => (asked.push(String(message)), true));
    const page = mount(PeoplePage);
    await page.get('[data-testid="people-analyze-toggle"]').trigger('click');
    const reset = page.get('[data-testid="people-reset"]');
    expect(reset.attributes('disabled')).toBeUndefined();
    expect(page.findAll('[data-testid="person-compatibility"]')).toHaveLength(2);

    await reset.trigger('click');
    await settled(() => people.scoredPeopleCount.value === 0);
    await flushPromises();
    expect(asked).toEqual([]);
    expect(page.findAll('[data-testid="people-cell"]').map((c) => c.attributes('data-did'))).toEqual(dids);
    expect(page.findAll('[data-testid="person-compatibility"]')).toHaveLength(0);
    expect(page.get('[data-testid="people-counts"]').text()).toBe('People: 3 | Scored: 0');
    expect(reset.attributes('disabled')).toBe('');
    await settled(() => false);
    expect((await storageService.getAllPeople()).map((p) => p.compatibilityScore)).toEqual([undefined, undefined, undefined]);
  });
});
