import { describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import PersonCard from './PersonCard.vue';
import { WEB_CLIENT_URL } from '../config';
import { personRecord } from '../stores/storeTestKit';
import type { Person } from '../types';

const cardOf = (over: Partial<Person> = {}) =>
  mount(PersonCard, { props: { person: personRecord('did:plc:alice', { handle: 'alice.example', displayName: 'Alice', ...over }) } });

describe('the person card', () => {
  it.each([
    // handle -> the profile page's last path segment: the handle, or the DID where the handle no longer verifies
    ['alice.example', 'alice.example'],
    ['handle.invalid', 'did:plc:alice'],
    ['handle.invalid.example', 'handle.invalid.example'],
  ])('links avatar, name and handle %j to the profile page of %j, each in a new browsing context', (handle, page) => {
    const card = cardOf({ handle });
    const links = card.findAll('a');
    expect(links.map((a) => a.attributes('href'))).toEqual(Array(3).fill(`${WEB_CLIENT_URL}/profile/${page}`));
    expect(links.map((a) => a.attributes('target'))).toEqual(['_blank', '_blank', '_blank']);
    expect(card.get('[data-testid="person-name"]').text()).toBe('Alice');
    expect(card.get('[data-testid="person-handle"]').text()).toBe(`@${handle}`);
  });

  it.each([
    // avatar, handle, display name -> image alt text or disc letter, name line
    ['https://cdn.example/a.jpg', 'alice.example', 'Alice', { alt: 'Alice' }, 'Alice'],
    ['https://cdn.example/a.jpg', 'alice.example', '', { alt: '' }, ''],
    [undefined, 'bob.example', 'Bob', { letter: 'B' }, 'Bob'],
    [undefined, '', '', { letter: 'U' }, ''],
  ])('avatar %j, handle %j, name %j', (avatar, handle, displayName, face, nameLine) => {
    const card = cardOf({ avatar, handle, displayName });
    const image = card.find('[data-testid="person-avatar-link"] img');
    if ('alt' in face) {
      expect([image.attributes('src'), image.attributes('alt')]).toEqual([avatar, face.alt]);
      expect(card.find('[data-testid="person-initial"]').exists()).toBe(false);
    } else {
      expect(image.exists()).toBe(false);
      expect(card.get('[data-testid="person-initial"]').text()).toBe(face.letter);
    }
    expect(card.get('[data-testid="person-name"]').text()).toBe(nameLine);
    expect(card.get('[data-testid="person-handle"]').text()).toBe(`@${handle}`);
  });

  it.each([
    [undefined, null],
    [0, '0%'],
    [37, '37%'],
    [100, '100%'],
  ])('compatibility %j shows the figure and a fill of %j', (compatibilityScore, shown) => {
    const card = cardOf({ compatibilityScore });
    const row = card.find('[data-testid="person-compatibility"]');
    expect(row.exists()).toBe(shown !== null);
    if (shown === null) return;
    expect(row.find('span').text()).toBe('Compatibility');
    expect(card.get('[data-testid="person-score"]').text()).toBe(shown);
    expect((card.get('[data-testid="person-score-bar"]').element as HTMLElement).style.width).toBe(shown);
  });

  it('shows a score that arrives, and drops it when cleared, while the card is on screen', async () => {
    const card = cardOf();
    await card.setProps({ person: { ...card.props('person'), compatibilityScore: 72 } });
    expect(card.get('[data-testid="person-score"]').text()).toBe('72%');
    await card.setProps({ person: { ...card.props('person'), compatibilityScore: undefined } });
    expect(card.find('[data-testid="person-compatibility"]').exists()).toBe(false);
  });

  it.each([
    ['', false],
    ['Builds solar roofs', true],
  ])('description %j shown: %s', (description, shown) => {
    const line = cardOf({ description }).find('[data-testid="person-description"]');
    expect(line.exists()).toBe(shown);
    if (shown) expect(line.text()).toBe(description);
  });

  it('writes the three counts in the count format over their labels', () => {
    const card = cardOf({ postsCount: 0, followersCount: 1_000_000, followsCount: 1_250 });
    const figures = ['person-posts', 'person-followers', 'person-follows'].map((id) => card.get(`[data-testid="${id}"]`));
    expect(figures.map((f) => f.text())).toEqual(['0', '1.0M', '1.3K']);
    expect(figures.map((f) => f.element.nextElementSibling?.textContent)).toEqual(['Posts', 'Followers', 'Following']);
  });
});
