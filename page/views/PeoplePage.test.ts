import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { freshStorage, newerDatabase } from '../stores/storeTestKit';
import type { Person } from '../types';

function person(did: string): Person {
  return {
    did,
    handle: `${did.slice(4)}.test`,
    displayName: did,
    description: '',
    followersCount: 0,
    followsCount: 0,
    postsCount: 0,
    firstSeenAt: '2026-12-01T00:00:00.000Z',
    lastUpdatedAt: '2026-12-01T00:00:00.000Z',
  };
}

// A fresh page, stores and storage service for each case, as after a page load.
async function enter() {
  vi.resetModules();
  const { default: PeoplePage } = await import('./PeoplePage.vue');
  const { storageService } = await import('../services/StorageService');
  const { usePeople } = await import('../stores/usePeople');
  return { PeoplePage, storageService, people: usePeople() };
}

beforeEach(() => {
  freshStorage();
  vi.restoreAllMocks();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

describe('entering the People page', () => {
  it('with an empty list it loads the people, so a database it cannot read shows its failure', async () => {
    await newerDatabase();
    const { PeoplePage } = await enter();
    const page = mount(PeoplePage);
    await flushPromises();
    expect(page.get('[data-testid="people-error"]').text()).toMatch(/^Storage initialization failed\s*✕$/);
    expect(page.find('[data-testid="people-empty"]').exists()).toBe(true);
  });

  it('with an empty list it shows the stored people', async () => {
    const { PeoplePage, storageService } = await enter();
    await storageService.savePerson(person('did:stored'));
    const page = mount(PeoplePage);
    await flushPromises();
    expect(page.findAll('[data-testid="people-cell"]').map((c) => c.attributes('data-did'))).toEqual(['did:stored']);
    expect(page.find('[data-testid="people-error"]').exists()).toBe(false);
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
