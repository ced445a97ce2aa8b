import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { defineComponent, h } from 'vue';
import { useOffline } from './useOffline';

const Probe = defineComponent({
  setup() {
    const { isOffline } = useOffline();
    return () => h('span', isOffline.value ? 'offline' : 'online');
  },
});

function withHostNetwork(addListener: (name: string, cb: (s: { connected: boolean }) => void) => unknown) {
  (globalThis as { Capacitor?: unknown }).Capacitor = { Plugins: { Network: { addListener } } };
}

afterEach(() => {
  delete (globalThis as { Capacitor?: unknown }).Capacitor;
  vi.restoreAllMocks();
});

describe('useOffline', () => {
  it("follows the host's network status besides the window events", async () => {
    let report: (s: { connected: boolean }) => void = () => {};
    withHostNetwork((name, cb) => {
      if (name === 'networkStatusChange') report = cb;
    });
    const wrapper = mount(Probe);
    expect(wrapper.text()).toBe('online');
    report({ connected: false });
    await wrapper.vm.$nextTick();
    expect(wrapper.text()).toBe('offline');
    window.dispatchEvent(new Event('online'));
    await wrapper.vm.$nextTick();
    expect(wrapper.text()).toBe('online');
    wrapper.unmount();
  });

  it.each([
    [
      'throws',
      () => {
        throw new Error('no plugin');
      },
    ],
    ['refuses later', () => Promise.reject(new Error('no plugin'))],
  ])('keeps the window events when attaching to the host %s', async (_name, attach) => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    withHostNetwork(attach);
    const wrapper = mount(Probe);
    await flushPromises();
    expect(log).toHaveBeenCalledWith('Capacitor Network plugin not available');
    window.dispatchEvent(new Event('offline'));
    await wrapper.vm.$nextTick();
    expect(wrapper.text()).toBe('offline');
    wrapper.unmount();
  });

  it('drops its own window listeners on unmount', () => {
    const add = vi.spyOn(window, 'addEventListener');
    const remove = vi.spyOn(window, 'removeEventListener');
    mount(Probe).unmount();
    const attached = new Map(
      add.mock.calls.filter(([name]) => name === 'online' || name === 'offline').map(([name, listener]) => [name, listener]),
    );
    expect([...attached.keys()].sort()).toEqual(['offline', 'online']);
    expect(remove.mock.calls.map(([name]) => name).sort()).toEqual(['offline', 'online']);
    for (const [name, listener] of remove.mock.calls) expect(listener).toBe(attached.get(name));
  });
});
