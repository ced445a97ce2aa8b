import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { avatarInitial, postUrl, scoreBadge, stripWrappingQuotes } from './postCardHelpers';
import PostCard from './PostCard.vue';
import { freshStorage } from '../stores/storeTestKit';
import { connectModelServer, useDrivenClock } from '../stores/scoringTestKit';
import { until } from './screenTestKit';
import { start as startModelServer } from '../../tests/fakes/modelServer.mjs';
import { isOllamaConnected } from '../services/OllamaService';
import * as settings from '../stores/useSettings';
import * as search from '../stores/useSearch';
import type { Post } from '../types';

describe('relevance badge', () => {
  it.each([
    [{ isSpam: false, relevance: 100 }, '100% Relevant', 'badge badge-success'],
    [{ isSpam: false, relevance: 80 }, '80% Relevant', 'badge badge-success'],
    [{ isSpam: false, relevance: 79 }, '79% Relevant', 'badge badge-warning'],
    [{ isSpam: false, relevance: 60 }, '60% Relevant', 'badge badge-warning'],
    [{ isSpam: false, relevance: 59 }, '59% Relevant', 'badge badge-danger'],
    [{ isSpam: false, relevance: 30 }, '30% Relevant', 'badge badge-danger'],
    [{ isSpam: true, relevance: 12 }, 'SPAM', 'badge badge-danger'],
    [{ isSpam: true, relevance: 0 }, 'SPAM', 'badge badge-danger'],
  ])('%o', (score, text, classes) => {
    expect(scoreBadge(score)).toEqual({ text, classes });
  });

  it('shows nothing for an unscored post', () => {
    expect(scoreBadge(undefined)).toBeNull();
  });
});

describe('reply draft quotes', () => {
  it.each([
    ['"Great point!\'', 'Great point!'],
    ['"Great point!', 'Great point!'],
    ["Great point!'", 'Great point!'],
    ["'Great point!'", 'Great point!'],
    ['""Great point!""', '"Great point!"'],
    ['"', ''],
    ["'", ''],
    ['It\'s "fine" here', 'It\'s "fine" here'],
    ['', ''],
  ])('%j -> %j', (answer, draft) => {
    expect(stripWrappingQuotes(answer)).toBe(draft);
  });
});

describe('links and avatar disc', () => {
  const post = {
    uri: 'at://did:plc:abc123/app.bsky.feed.post/3kxyzrkey',
    author: { did: 'did:plc:abc123', handle: 'alice.example' },
    record: { text: 'hi' },
    indexedAt: '2026-01-01T00:00:00.000Z',
  } as Post;

  it('points the post link at the author did and the record key', () => {
    expect(postUrl(post)).toBe('https://bsky.app/profile/did:plc:abc123/post/3kxyzrkey');
  });

  it.each([
    ['alice.example', 'A'],
    ['zed', 'Z'],
    ['', 'U'],
  ])('initial of %j is %s', (handle, initial) => {
    expect(avatarInitial(handle)).toBe(initial);
  });
});

describe('the card against a loopback model server', () => {
  type ModelServer = Awaited<ReturnType<typeof startModelServer>>;
  let model: ModelServer;

  const post = {
    uri: 'at://did:plc:abc123/app.bsky.feed.post/3kxyzrkey',
    author: { did: 'did:plc:abc123', handle: 'alice.example', displayName: '' },
    record: { text: 'Home batteries are getting cheaper' },
    indexedAt: new Date().toISOString(),
    likeCount: 1250,
    repostCount: 0,
    replyCount: 999,
  } as Post;

  const mountCard = () => mount(PostCard, { props: { post }, attachTo: document.body });
  const buttonNamed = (wrapper: ReturnType<typeof mountCard>, name: string) => wrapper.findAll('button').find((b) => b.text() === name);

  // The answer streams in over loopback while fake time moves.
  const settle = (wrapper: ReturnType<typeof mountCard>) =>
    until(() => !wrapper.text().includes('Generating...'), 'the reply draft never ended');
  let clock: { restore: () => void };

  beforeAll(async () => {
    model = await startModelServer({ port: 0 });
  });
  afterAll(() => model.close());
  beforeEach(async () => {
    clock = useDrivenClock();
    freshStorage();
    model.clearRequests();
    await connectModelServer(model.port);
    settings.useSettings().selectedModel.value = 'llama3.2:latest';
    settings.useSettings().brandVoice.value = 'Warm and brief';
    search.clearSearchError();
  });
  afterEach(() => clock.restore());

  it('shows the author, counts and no score row for an unscored post', async () => {
    const wrapper = mountCard();
    expect(wrapper.classes()).toEqual(expect.arrayContaining(['card', 'post-card']));
    expect(wrapper.find('[data-testid="author-name"]').text()).toBe('alice.example');
    expect(wrapper.find('img').exists()).toBe(false);
    expect(wrapper.find('.rounded-full').text()).toBe('A');
    expect(wrapper.findAll('[data-testid="post-counts"] span').map((s) => s.text())).toEqual(['❤ 1.3K', '↻ 0', '💬 999']);
    expect(wrapper.find('[data-testid="score-row"]').exists()).toBe(false);
    await wrapper.setProps({ score: { isSpam: false, relevance: 85 } });
    expect(wrapper.find('[data-testid="score-row"] .badge').classes()).toContain('badge-success');
    wrapper.unmount();
  });

  // Members of other types than the network's own show as none, and the card still draws.
  it.each<[string, Record<string, unknown>, { name?: string; avatar?: string | null; text?: string; time?: string; counts?: string[] }]>([
    [
      'a number as display name and an object as avatar: the handle and the disc',
      { author: { ...post.author, displayName: 5, avatar: {} } },
      { name: 'alice.example', avatar: null },
    ],
    [
      'null as display name and a number as avatar: the handle and the disc',
      { author: { ...post.author, displayName: null, avatar: 7 } },
      { name: 'alice.example', avatar: null },
    ],
    [
      'texts as display name and avatar: both',
      { author: { ...post.author, displayName: 'Alice', avatar: 'https://cdn.test/a.jpg' } },
      { name: 'Alice', avatar: 'https://cdn.test/a.jpg' },
    ],
    ['a number as text: none', { record: { text: 42 } }, { text: '' }],
    ['an object as text: none', { record: { text: { a: 1 } } }, { text: '' }],
    ['a record without text: none', { record: {} }, { text: '' }],
    ['an unreadable time: none', { indexedAt: 'yesterday-ish' }, { time: '' }],
    ['null as time: none', { indexedAt: null }, { time: '' }],
    ['a number as time: none', { indexedAt: 5 }, { time: '' }],
    ['counts of other types: 0', { likeCount: '12', repostCount: null, replyCount: { n: 3 } }, { counts: ['❤ 0', '↻ 0', '💬 0'] }],
    ['no counts: 0', { likeCount: undefined, repostCount: undefined, replyCount: undefined }, { counts: ['❤ 0', '↻ 0', '💬 0'] }],
  ])('%s', async (_name, over, shown) => {
    const wrapper = mount(PostCard, { props: { post: { ...post, ...over } as Post }, attachTo: document.body });
    const img = wrapper.find('img');
    const seen = {
      name: wrapper.get('[data-testid="author-name"]').text(),
      avatar: img.exists() ? img.attributes('src') : null,
      text: wrapper.get('[data-testid="post-text"]').text(),
      time: wrapper.get('[data-testid="post-time"]').text(),
      counts: wrapper.findAll('[data-testid="post-counts"] span').map((x) => x.text()),
    };
    expect(seen).toMatchObject(shown);
    expect(wrapper.find('[data-testid="author-handle"]').text()).toBe('@alice.example');
    expect(wrapper.text()).not.toMatch(/\[object|undefined|null|Invalid Date|NaN/);
    wrapper.unmount();
  });

  it('drafts a reply from a text of another type as from no text', async () => {
    model.setAnswer(() => 'A draft');
    const wrapper = mount(PostCard, {
      props: { post: { ...post, record: { text: { a: 1 } } } as unknown as Post },
      attachTo: document.body,
    });
    await buttonNamed(wrapper, 'Generate Reply')!.trigger('click');
    await settle(wrapper);
    expect(model.generateRequests().at(-1)!.json.prompt).toContain('A user posted:\n""\n');
    wrapper.unmount();
  });

  it('drafts a reply without wrapping quotes, and Copy follows the text area', async () => {
    model.setAnswer(() => '"Cheaper every year!\'');
    const wrapper = mountCard();
    await buttonNamed(wrapper, 'Generate Reply')!.trigger('click');
    await settle(wrapper);
    const area = wrapper.find('textarea');
    expect((area.element as HTMLTextAreaElement).value).toBe('Cheaper every year!');
    expect(model.generateRequests().at(-1)!.json.prompt).toContain('"Warm and brief"');

    await area.setValue('');
    expect(buttonNamed(wrapper, 'Copy')).toBeUndefined();
    await area.setValue('My own words');
    await buttonNamed(wrapper, 'Copy')!.trigger('click');
    await flushPromises();
    expect(await navigator.clipboard.readText()).toBe('My own words');
    wrapper.unmount();
  });

  it.each([
    // handle -> the profile page's last path segment: the handle, or the DID where the handle no longer verifies
    ['alice.example', 'alice.example'],
    ['handle.invalid', 'did:plc:abc123'],
  ])('opens every link in a new browsing context: the profile of %j at %j three times, then the post', (handle, page) => {
    const wrapper = mount(PostCard, { props: { post: { ...post, author: { ...post.author, handle } } } });
    const links = wrapper.findAll('a').map((a) => [a.attributes('href'), a.attributes('target')]);
    const profile = `https://bsky.app/profile/${page}`;
    expect(links).toEqual([
      [profile, '_blank'],
      [profile, '_blank'],
      [profile, '_blank'],
      ['https://bsky.app/profile/did:plc:abc123/post/3kxyzrkey', '_blank'],
    ]);
    expect(wrapper.findAll('a').at(-1)!.text()).toBe('View on Bluesky →');
    expect(wrapper.text()).toContain(`@${handle}`);
    wrapper.unmount();
  });

  it('sends one request for a double click: Generate is disabled while its draft runs', async () => {
    model.setDelay(1000);
    try {
      model.setAnswer(() => 'One draft');
      const wrapper = mountCard();
      await buttonNamed(wrapper, 'Generate Reply')!.trigger('click');
      await flushPromises();
      const busy = buttonNamed(wrapper, 'Generating...')!;
      expect((busy.element as HTMLButtonElement).disabled).toBe(true);
      (busy.element as HTMLButtonElement).click();
      (busy.element as HTMLButtonElement).click();
      await settle(wrapper);
      expect(model.generateRequests()).toHaveLength(1);
      const again = buttonNamed(wrapper, 'Generate Reply')!;
      expect((again.element as HTMLButtonElement).disabled).toBe(false);
      // Pressed twice in one turn, before the card has redrawn the button as disabled.
      (again.element as HTMLButtonElement).click();
      (again.element as HTMLButtonElement).click();
      await flushPromises();
      await settle(wrapper);
      expect(model.generateRequests()).toHaveLength(2);
      wrapper.unmount();
    } finally {
      model.setDelay(0);
    }
  });

  it('a new draft clears an earlier refusal', async () => {
    model.setAnswer(() => 'A fresh draft');
    settings.useSettings().brandVoice.value = '';
    const wrapper = mountCard();
    await buttonNamed(wrapper, 'Generate Reply')!.trigger('click');
    await settle(wrapper);
    expect(wrapper.get('[data-testid="reply-message"]').text()).toBe('Please configure AI model and brand voice in settings');
    settings.useSettings().brandVoice.value = 'Warm and brief';
    await buttonNamed(wrapper, 'Generate Reply')!.trigger('click');
    // Gone as soon as the new draft starts, not only when it ends.
    expect(wrapper.find('[data-testid="reply-message"]').exists()).toBe(false);
    await settle(wrapper);
    expect(wrapper.find('[data-testid="reply-message"]').exists()).toBe(false);
    expect((wrapper.get('textarea').element as HTMLTextAreaElement).value).toBe('A fresh draft');
    wrapper.unmount();
  });

  it.each([
    [
      'no tone-and-style text',
      () => (settings.useSettings().brandVoice.value = ''),
      'Please configure AI model and brand voice in settings',
      null,
    ],
    [
      'no default model',
      () => (settings.useSettings().selectedModel.value = ''),
      'Please configure AI model and brand voice in settings',
      null,
    ],
    ['a server that is not connected', () => (isOllamaConnected.value = false), 'Ollama is not available', null],
    [
      'a failing model',
      () => model.setAnswer(() => ({ status: 500, statusText: 'Internal Server Error', body: { error: 'boom' } })),
      /^Reply generation failed: /,
      /^Reply generation failed: /,
    ],
  ])('refuses or fails with %s, keeping the draft', async (_label, arrange, message, banner) => {
    model.setAnswer(() => 'A first draft');
    const wrapper = mountCard();
    await buttonNamed(wrapper, 'Generate Reply')!.trigger('click');
    await settle(wrapper);
    const area = wrapper.find('textarea');
    expect((area.element as HTMLTextAreaElement).value).toBe('A first draft');
    await area.setValue('A first draft, edited');

    arrange();
    await buttonNamed(wrapper, 'Generate Reply')!.trigger('click');
    await settle(wrapper);
    const shown = wrapper.find('[data-testid="reply-message"]').text();
    if (typeof message === 'string') expect(shown).toBe(message);
    else expect(shown).toMatch(message);
    expect((area.element as HTMLTextAreaElement).value).toBe('A first draft, edited');
    expect(buttonNamed(wrapper, 'Copy')).toBeDefined();
    const error = search.useSearch().searchError.value;
    if (banner) expect(error).toMatch(banner);
    else expect(error).toBeNull();
    wrapper.unmount();
  });
});
