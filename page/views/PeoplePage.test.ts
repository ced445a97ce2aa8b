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
    opened.people.people.value = ['did:plc:a', 'did:plc:b'].slice(0, count).map(person);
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
