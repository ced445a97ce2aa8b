import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { start as startProxy, type FetchProxy } from '../../tests/fakes/fetchProxy.mjs';
import { start as startModelServer } from '../../tests/fakes/modelServer.mjs';
import { freshStorage } from '../stores/storeTestKit';
import { connectModelServer, useDrivenClock } from '../stores/scoringTestKit';
import { until } from './screenTestKit';
import ContextWizard from './ContextWizard.vue';
import { useSearch } from '../stores/useSearch';
import { useSettings } from '../stores/useSettings';

const proxyBase = vi.hoisted(() => ({ url: '' }));
vi.mock('../config', async (original) => ({
  ...(await original<typeof import('../config')>()),
  get FETCH_PROXY_URL() {
    return proxyBase.url;
  },
}));

type ModelServer = Awaited<ReturnType<typeof startModelServer>>;
let proxy: FetchProxy;
let model: ModelServer;
let clock: { restore: () => void };
const search = useSearch();
const settings = useSettings();

beforeAll(async () => {
  proxy = await startProxy({ port: 0 });
  proxyBase.url = proxy.url;
  model = await startModelServer({ port: 0, answer: () => 'solar, wind' });
});
afterAll(async () => {
  await proxy.close();
  await model.close();
});
beforeEach(async () => {
  clock = useDrivenClock();
  freshStorage();
  await connectModelServer(model.port);
  model.clearRequests();
  search.topicText.value = '';
  search.suggestedKeywords.value = [];
  search.clearSearchError();
  settings.selectedModel.value = 'llama3.2:latest';
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  clock.restore();
  proxy.restore();
  proxy.clearRequests();
  vi.restoreAllMocks();
});

const buttonNamed = (wrapper: VueWrapper, name: string) => wrapper.findAll('button').find((b) => b.text() === name)!;
const stepNote = (wrapper: VueWrapper) => wrapper.get('h2 + span').text();
const addressField = (wrapper: VueWrapper) => wrapper.find('input[type="url"]');

async function openStep2(mode: 'Paste Text' | 'Load from URL') {
  const wrapper = mount(ContextWizard);
  await buttonNamed(wrapper, mode).trigger('click');
  return wrapper;
}

// The proxy and the model server answer over loopback while fake time moves. The button
// reads "Loading..." until the load and any keyword extraction after it have ended.
async function settle(wrapper: VueWrapper) {
  await flushPromises();
  // Above the loader's own 10 s limit, so a stalled proxy shows the page's time-out instead.
  await until(() => !wrapper.text().includes('Loading...'), 'the page load never ended', 15_000);
}

describe('extracting keywords from pasted text', () => {
  it.each([
    ['', 'llama3.2:latest', false],
    ['   ', 'llama3.2:latest', false],
    ['solar roofs', '', false],
    ['solar roofs', 'llama3.2:latest', true],
  ])('topic %j with default model %j: Extract Keywords enabled %s', async (topic, chosen, enabled) => {
    search.topicText.value = topic;
    settings.selectedModel.value = chosen;
    const wrapper = await openStep2('Paste Text');
    expect((buttonNamed(wrapper, 'Extract Keywords').element as HTMLButtonElement).disabled).toBe(!enabled);
    expect(wrapper.text().includes('⚠ Configure an AI model in Settings first')).toBe(chosen === '');
    wrapper.unmount();
  });
});

describe('loading a web page by its address', () => {
  it.each([
    ['a scheme other than HTTP(S)', 'ftp://example.com/notes.txt', 0, 'Failed to load from URL: Only HTTP(S) URLs are allowed'],
    ['a page the proxy cannot fetch', 'https://example.com/missing', 1, 'Failed to load from URL: Could not fetch page contents'],
  ])('%s: the banner says why; the address and the topic stay', async (_label, address, requests, banner) => {
    // A target the proxy cannot reach comes back without contents.
    proxy.fail({
      status: 200,
      body: { contents: null, status: { url: address, error: { code: 'ENOTFOUND' } } },
      contentType: 'application/json',
    });
    search.topicText.value = 'earlier topic';
    const wrapper = await openStep2('Load from URL');
    await addressField(wrapper).setValue(address);
    await buttonNamed(wrapper, 'Load Content').trigger('click');
    await settle(wrapper);
    expect(search.searchError.value).toBe(banner);
    expect(proxy.requestsTo('/get')).toHaveLength(requests);
    expect((addressField(wrapper).element as HTMLInputElement).value).toBe(address);
    expect(search.topicText.value).toBe('earlier topic');
    expect(stepNote(wrapper)).toBe('Step 2 of 3');
    expect(buttonNamed(wrapper, 'Load Content').exists()).toBe(true);
    wrapper.unmount();
  });

  it.each([
    // default model, banner, step shown after the load, keyword requests
    ['', 'Please select an AI model in Settings', 'Step 2 of 3', 0],
    ['llama3.2:latest', null, 'Step 3 of 3', 1],
  ])('with default model %j the loaded text becomes the topic: banner %j, then %s', async (chosen, banner, step, asked) => {
    settings.selectedModel.value = chosen;
    search.topicText.value = 'earlier topic';
    proxy.setPage('https://example.com/solar', '<html><body><p>Solar panels on every roof</p></body></html>');
    const wrapper = await openStep2('Load from URL');
    await addressField(wrapper).setValue('https://example.com/solar');
    await buttonNamed(wrapper, 'Load Content').trigger('click');
    await settle(wrapper);
    expect(search.searchError.value).toBe(banner);
    expect(search.topicText.value).toBe('Solar panels on every roof');
    expect(stepNote(wrapper)).toBe(step);
    expect(model.generateRequests()).toHaveLength(asked);
    if (asked) {
      expect(wrapper.findAll('[data-testid="keyword-pills"] button').map((b) => b.text())).toEqual(['+ solar', '+ wind']);
    } else {
      expect((addressField(wrapper).element as HTMLInputElement).value).toBe('');
    }
    wrapper.unmount();
  });
});
