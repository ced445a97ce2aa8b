import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createMemoryHistory, createRouter, type Router } from 'vue-router';
import { defineComponent, h } from 'vue';
import App from './App.vue';

const KEY = 'lumeno_eula_accepted_v1';
const created: string[] = [];

function screen(name: string) {
  return defineComponent({
    setup() {
      created.push(name);
      return () => h('div', { 'data-screen': name }, name);
    },
  });
}

function makeRouter(): Router {
  return createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', redirect: '/search' },
      { path: '/search', name: 'search', component: screen('search') },
      { path: '/history', name: 'history', component: screen('history') },
      { path: '/people', name: 'people', component: screen('people') },
      { path: '/settings', name: 'settings', component: screen('settings') },
    ],
  });
}

let wrapper: VueWrapper | null = null;
const handled: unknown[] = [];

async function mountApp() {
  const router = makeRouter();
  router.push('/');
  await router.isReady();
  wrapper = mount(App, {
    attachTo: document.body,
    global: { plugins: [router], config: { errorHandler: (err) => void handled.push(err) } },
  });
  await flushPromises();
  return { wrapper, router };
}

const modal = () => document.querySelector('[data-terms-modal]');

beforeEach(() => {
  localStorage.clear();
  created.length = 0;
  handled.length = 0;
  document.body.innerHTML = '';
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('terms gate', () => {
  it.each([
    ['absent', null, true],
    ['empty', '', true],
    ['"false"', 'false', false],
    ['"true"', 'true', false],
  ])('key %s', async (_name, stored, shows) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    await mountApp();
    expect(modal() !== null).toBe(shows);
    expect(document.querySelector('[data-screen="search"]')).not.toBeNull();
  });

  it('shows the terms texts and, on accept, stores "true" and goes', async () => {
    await mountApp();
    const text = modal()?.textContent ?? '';
    expect(text).toContain('End User License Agreement');
    expect(text).toContain(`Last Updated: ${new Date().toLocaleDateString()}`);
    expect(text).toContain('1. Purpose & Scope');
    expect(text).toContain("Bluesky PBC's Terms of Service");
    expect(modal()?.querySelector('strong')?.textContent).toBe('IMPORTANT: READ CAREFULLY');
    const buttons = [...modal()!.querySelectorAll('button')].map((b) => b.textContent?.trim());
    expect(buttons).toEqual(['DECLINE', 'ACCEPT & CONTINUE']);

    await wrapper!.find('[data-terms-modal] button:last-child').trigger('click');
    expect(localStorage.getItem(KEY)).toBe('true');
    expect(modal()).toBeNull();
  });

  it('keeps the modal when the key cannot be written', async () => {
    await mountApp();
    const write = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    await wrapper!.find('[data-terms-modal] button:last-child').trigger('click');
    write.mockRestore();
    expect(handled).toHaveLength(1);
    expect(modal()).not.toBeNull();
  });

  // This shell publishes no scripting object; one that fails must not stop the decline either.
  it.each([
    ['without a shell object', undefined],
    [
      'with a shell object whose close fails',
      vi.fn(() => {
        throw new Error('refused');
      }),
    ],
  ])('replaces the body on decline and stores nothing, %s', async (_name, closeWindow) => {
    if (closeWindow) vi.stubGlobal('__kestrovaLumeno', { closeWindow });
    const close = vi.spyOn(window, 'close').mockImplementation(() => {});
    await mountApp();
    await wrapper!.find('[data-terms-modal] button:first-child').trigger('click');
    if (closeWindow) expect(closeWindow).toHaveBeenCalledTimes(1);
    expect(close).toHaveBeenCalledTimes(1);
    expect(document.body.innerHTML).toBe(
      '<div style="color:#ff5555;text-align:center;padding:40px;font-family:sans-serif;">' +
        '<h1>Access Denied</h1><p>You must accept the EULA to use Kestrova Lumeno.</p></div>',
    );
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(handled).toEqual([]);
  });
});

describe('frame', () => {
  beforeEach(() => localStorage.setItem(KEY, 'true'));

  it('shows the title and the footer line, marks the current entry in both bars and scrolls to the top on every route change', async () => {
    const scroll = vi.spyOn(window, 'scrollTo').mockImplementation(() => {});
    const { router } = await mountApp();
    expect(wrapper!.find('header h1').text()).toBe('Kestrova Lumeno');
    expect(wrapper!.find('footer').text()).toBe('Kestrova Lumeno v1.0 | Built with Vue 3, Capacitor, and Bluesky API');
    const headerLinks = () => wrapper!.findAll('header a');
    expect(headerLinks().map((a) => a.text())).toEqual(['Search', 'History', 'People', 'Settings']);
    expect(headerLinks().map((a) => a.classes('btn-primary'))).toEqual([true, false, false, false]);

    await headerLinks()[1].trigger('click');
    await flushPromises();
    expect(router.currentRoute.value.path).toBe('/history');
    expect(headerLinks().map((a) => a.classes('btn-primary'))).toEqual([false, true, false, false]);
    const tab = wrapper!.findAll('[data-bottom-nav] a')[1];
    expect(tab.attributes('aria-current')).toBe('page');
    expect(tab.classes()).toContain('bg-primary-50');
    expect(scroll).toHaveBeenCalledTimes(1);

    // The link of the screen already shown changes nothing.
    await headerLinks()[1].trigger('click');
    await flushPromises();
    expect(scroll).toHaveBeenCalledTimes(1);
    expect(created).toEqual(['search', 'history']);
  });

  it('shows the offline banner while the device is offline', async () => {
    vi.spyOn(navigator, 'onLine', 'get').mockReturnValue(false);
    await mountApp();
    const banner = () => document.querySelector('[data-offline-banner]');
    expect(banner()?.textContent).toContain('🌐 No internet connection. Some features are limited.');
    window.dispatchEvent(new Event('online'));
    await flushPromises();
    expect(banner()).toBeNull();
    window.dispatchEvent(new Event('offline'));
    await flushPromises();
    expect(banner()).not.toBeNull();
  });

  it('hides the tab bar while an on-screen keyboard is up', async () => {
    await mountApp();
    const nav = document.querySelector('[data-bottom-nav]')!;
    for (const [event, hidden] of [
      ['keyboardWillShow', true],
      ['keyboardWillHide', false],
      ['keyboardDidShow', true],
      ['keyboardDidHide', false],
    ] as const) {
      window.dispatchEvent(new Event(event));
      expect(nav.classList.contains('hidden')).toBe(hidden);
    }
  });
});
